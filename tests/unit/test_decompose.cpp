// Record decomposition: both forms, as tables of text in, entries out (in list order).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dax_audit_utils.h"
#include "dax_test.h"
#include "handles.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

entries decompose(const char *text, int (*parser)(char *, GData **))
{
    audit_kv kv(text);
    EXPECT_EQ(parser(kv.text, &kv.list), 0);
    entries out;
    g_datalist_foreach(
        &kv.list,
        [](GQuark key, gpointer value, gpointer user) {
            static_cast<entries *>(user)->emplace_back(g_quark_to_string(key),
                                                       static_cast<const char *>(value));
        },
        &out);
    return out;
}

struct Case {
    const char *text;
    entries want;
};

TEST(DecomposeRecord, BracketForm)
{
    static const Case cases[] = {
        {"", {}},
        {"#{}[]||{", {}},
        {" - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=01:02:05]}\n", {{"Duration", "01:02:05"}}},
        {"E|{[A=1][NoEquals][B=2]}", {{"A", "1"}, {"B", "2"}}},
        {"E|{[=v][k=]}", {{"", "v"}, {"k", ""}}},
        {"E|{[A=x=y]}", {{"A", "x=y"}}},
        {"E|{[A=x#B=y]}", {{"A", "x"}, {"B", "y"}}},
        {"E|{[A=1] C=3 [B=2]}", {{"A", "1"}, {" C", "3 "}, {"B", "2"}}},
        {"E|{[ A=1]}", {{" A", "1"}}},
        {"E|{[A=1][B=2][A=3]}", {{"A", "3"}, {"B", "2"}}},
        {"E|{[A=1]}\n", {{"A", "1"}}},
        {"E|{[A=1\n", {{"A", "1\n"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decompose(c.text, decompose_record), c.want);
    }
}

TEST(DecomposeRecord, ParameterForm)
{
    static const Case cases[] = {
        {"", {}},
        {";;;", {}},
        {";;A#1;;B#2;", {{"A", "1"}, {"B", "2"}}},
        {"A#1#2;nohash;B#[x]|{=}", {{"A", "1#2"}, {"B", "[x]|{=}"}}},
        {"#v;k#", {{"", "v"}, {"k", ""}}},
        {"A#1;B#2;A#3", {{"A", "3"}, {"B", "2"}}},
        {"A#1;B#2\n", {{"A", "1"}, {"B", "2\n"}}},
        {"12 - NumDst#2;DstIdx#1", {{"12 - NumDst", "2"}, {"DstIdx", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decompose(c.text, decompose_record_params), c.want);
    }
}

// The segment lines of the example task carry both syntaxes: staged as trecord lines, the
// parameter form must yield the destination identity and the bracket form only the segment's
// own fields.
TEST(DecomposeRecord, ExampleSegmentLinesReadByBothParsers)
{
    std::istringstream script(
        dax_test::read_file(dax_test::source_dir() + "/examples/verified-copy.events"));
    int seen = 0;
    for (std::string line; std::getline(script, line);) {
        if (line.rfind("2 12 ", 0) != 0) continue;
        seen++;
        std::string staged = "12 - " + line.substr(5) + "\n";
        SCOPED_TRACE(staged);
        entries params = decompose(staged.c_str(), decompose_record_params);
        std::vector<std::string> keys;
        for (const auto &[key, value] : params) {
            keys.push_back(key);
            EXPECT_EQ(value.find_first_of("[]{}|=\n"), std::string::npos) << key;
            EXPECT_FALSE(value.empty()) << key;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"NumDst", "DstIdx", "UniqueID", "Path",
                                                  "Filesystem", "SerialNo"}));
        EXPECT_EQ(params[0].second, "2");
        keys.clear();
        for (const auto &entry : decompose(staged.substr(2).c_str(), decompose_record))
            keys.push_back(entry.first);
        EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Size", "StartSector", "EndSector",
                                                  "MD5"}));
    }
    EXPECT_EQ(seen, 4);
}

TEST(EventWord, SplitsTaskAndType)
{
    struct W {
        int word, task, type;
    };
    static const W cases[] = {
        {(3 << 16) | 5, 3, 5},
        {(19 << 16) | 13, 19, 13},
        {static_cast<int>(0xffff0014u), -1, 20},
        {static_cast<int>(0x8000ffffu), -32768, 65535},
        {0, 0, 0},
    };
    for (const W &c : cases) {
        SCOPED_TRACE(c.word);
        int task = 99, type = 99;
        EXPECT_EQ(audit_get_task_and_event_id(c.word, &task, &type), c.type);
        EXPECT_EQ(task, c.task);
        EXPECT_EQ(type, c.type);
    }
}

} // namespace
