// Record decomposition: both forms, as tables of text in, entries out (in list order).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dax_audit_utils.h"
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
