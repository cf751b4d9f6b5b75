// Record decomposition: both forms, as tables of text in, entries out (in list order).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dax_audit_utils.h"
#include "dax_test.h"
#include "handles.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

entries decompose(const char *text, int (*parser)(char *, audit_kv_list *))
{
    audit_kv kv(text);
    EXPECT_EQ(parser(kv.text, &kv.list), 0);
    entries out;
    for (const audit_kv_entry &e : kv.list) {
        // Keys and values live in the record's own copy of the text.
        EXPECT_TRUE(e.key >= kv.text && e.key < kv.text + strlen(text) + 1);
        EXPECT_TRUE(e.value >= kv.text && e.value <= kv.text + strlen(text));
        out.emplace_back(e.key, e.value);
    }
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

// A line packed with keys keeps the rules of a short one: first places kept, later values win.
TEST(DecomposeRecord, LongListKeepsFirstPlacesAndLastValues)
{
    std::string text = "E|{";
    entries want;
    for (int i = 0; i < 60; i++) {
        std::string key = "K" + std::to_string(i);
        text += "[" + key + "=" + std::to_string(i) + "]";
        want.emplace_back(key, std::to_string(i));
    }
    for (int i : {3, 59, 20}) {
        text += "[K" + std::to_string(i) + "=again" + std::to_string(i) + "]";
        want[static_cast<size_t>(i)].second = "again" + std::to_string(i);
    }
    text += "}";
    EXPECT_EQ(decompose(text.c_str(), decompose_record), want);

    audit_kv kv(text.c_str());
    decompose_record(kv.text, &kv.list);
    EXPECT_STREQ(kv.get("K20"), "again20");
    EXPECT_STREQ(kv.get("K0"), "0");
    EXPECT_EQ(kv.get("K60"), nullptr);
    EXPECT_EQ(kv.get("k0"), nullptr);
    // Decomposed again into the same list: nothing of the first text is left.
    char again[] = "[B=1]";
    decompose_record(again, &kv.list);
    EXPECT_EQ(kv.list.size(), 1u);
    EXPECT_EQ(kv.get("K0"), nullptr);
}

// Keys are not kept for the life of the process: a sender that invents keys costs memory only
// while its record is read.
TEST(DecomposeRecord, KeysAreNotInternedProcessWide)
{
    std::string key = "NeverSeenKey" + std::to_string(getpid());
    for (auto parser : {decompose_record, decompose_record_params}) {
        std::string text = parser == decompose_record ? "E|{[" + key + "=v]}" : key + "#v";
        entries got = decompose(text.c_str(), parser);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, key);
        EXPECT_EQ(g_quark_try_string(key.c_str()), 0u);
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
