// The JSON string writer in both of its line-feed forms, read back by the JSON reader: every
// text comes back as written (invalid UTF-8 as U+FFFD), and texts that are no JSON are refused.
#include <gtest/gtest.h>

#include <string>

#include "audit_json.h"

namespace {

TEST(Json, StringsInBothFormsReadBackAsTheirText)
{
    struct Case {
        std::string text, unicode, short_form, read_back;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "\"plain\"", "plain"},
        {"a\nb", "\"a\\u000ab\"", "\"a\\nb\"", "a\nb"},
        {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\"", "q\"b\\"},
        {"\t\x7f", "\"\\u0009\\u007f\"", "\"\\u0009\\u007f\"", "\t\x7f"},
        {"\xff", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unicode);
        EXPECT_EQ(audit_json_string(c.text), c.unicode);
        EXPECT_EQ(audit_json_string(c.text, AUDIT_JSON_LF_SHORT), c.short_form);
        for (const std::string &form : {c.unicode, c.short_form}) {
            audit_json v;
            ASSERT_EQ(audit_json_parse(form, &v), 0);
            EXPECT_EQ(v.kind, audit_json::STRING);
            EXPECT_EQ(v.text, c.read_back);
        }
    }
    for (const char *bad : {"\"open", "{\"a\" 1}", "[1,]", "\"\\x\"", "1 2", ""}) {
        SCOPED_TRACE(bad);
        audit_json v;
        std::string why;
        EXPECT_EQ(audit_json_parse(bad, &v, &why), -1);
        EXPECT_FALSE(why.empty());
    }
}

} // namespace
