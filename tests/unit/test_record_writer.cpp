// Record element writer and the name/text repair under it: trecord lines in, the XML they
// become (parsed back) out, and the log lines of refused writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggregation_support.h"
#include "audit_xml.h"
#include "dax_audit_report_gen.h"

using namespace agg_test;

namespace {

TEST(AuditXml, NamesAndTexts)
{
    struct Case {
        const char *in;
        const char *name;
        const char *text;
    };
    static const Case cases[] = {
        {"Bay", "Bay", "Bay"},
        {"", "", ""},
        {"a b", "a_b", "a b"},
        {"1x", "_1x", "1x"},
        {"-y", "_-y", "-y"},
        {".z", "_.z", ".z"},
        {"ns:k", "ns_k", "ns:k"},
        {"a<b>&\"'", "a_b____", "a<b>&\"'"},
        {"Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
        {"\xC2\xB7x", "_\xC2\xB7x", "\xC2\xB7x"},          // U+00B7: inside a name only
        {"a\xC3(", "a__", "a\xEF\xBF\xBD("},                 // cut sequence
        {"\xC0\xAF", "__", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong "/"
        {"\xED\xA0\x80", "___", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"x\xEF\xBF\xBE", "x_", "x\xEF\xBF\xBD"},          // U+FFFE
        {"t\tn\nr\r", "t_n_r_", "t\tn\nr\r"},
        {"c\x01\x1F\x7F", "c___", "c\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},
        {"\xC3\x97", "_", "\xC3\x97"},                     // U+00D7: text, not a name
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "____", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string nbuf, tbuf;
        EXPECT_EQ(std::string(audit_xml_name(c.in, nbuf)), c.name);
        EXPECT_EQ(std::string(audit_xml_text(c.in, tbuf)), c.text);
        if (*c.name) {
            std::string doc = std::string("<") + c.name + "/>";
            EXPECT_TRUE(parsed(doc).ok) << doc;
        }
    }
}

TEST(AuditXml, CleanInputIsNotCopied)
{
    const char *name = "Model";
    const char *text = "WDC WD10EZEX-08 \xC3\xA9\t1";
    std::string nbuf, tbuf;
    EXPECT_EQ(audit_xml_name(name, nbuf), name);
    EXPECT_EQ(audit_xml_text(text, tbuf), text);
}

TEST(ProcessAuditRecord, Shapes)
{
    struct Case {
        std::vector<const char *> lines;
        const char *xml;
    };
    static const Case cases[] = {
        {{"2 - AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=1][Model=X]}\n"}, "<Drive Bay=\"1\" Model=\"X\"/>"},
        {{"3 - P|{[Num=2]}\n"}, "<Partitions Num=\"2\"/>"},
        {{"4 - U|{[A=1]}\n"}, "<Drive A=\"1\"/>"},
        {{"5 - V|{[A=1]}\n"}, "<Drive A=\"1\"/>"},
        {{"6 - W|{[Pass=1]}\n"}, "<Pass Pass=\"1\"/>"},
        {{"9 - S|{[A=1]}\n"}, "<Drive A=\"1\"/>"},
        {{"10 - F|{[A=1]}\n"}, "<Drive A=\"1\"/>"},
        {{"12 - S|{[Size=9]}\n"}, "<Segment Size=\"9\"/>"},
        {{"17 - T|{[A=1]}\n"}, "<Drive A=\"1\"/>"},
        {{"18 - R|{[A=1]}\n"}, "<Drive A=\"1\"/>"},
        {{"11 - C|{[CaseNumber=7][Examiner=Al]}\n"},
         "<CaseNumber>7</CaseNumber><Examiner>Al</Examiner>"},
        {{"15 - H|{[MD5=ab]}\n"}, "<MD5>ab</MD5>"},
        {{"1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=01:02:05]}\n"}, "<Duration>01:02:05</Duration>"},
        {{"25 - X|{[A=1]}\n"}, "<A>1</A>"},
        // Numbers beyond the int range are outside the catalogue, whatever their low bits.
        {{"4294967298 - X|{[A=1]}\n"}, "<A>1</A>"},
        {{"-4294967284 - X|{[A=1]}\n"}, "<A>1</A>"},
        {{"E|{[A=1]}\n"}, "<A>1</A>"},
        {{"7|{[BadSects=12-15]}"}, "<BadSects>12-15</BadSects>"},
        {{"6 - W|{}\n"}, "<Pass/>"},
        {{"0 - S\n"}, ""},
        {{"2 - D|{[A=1][B=2][A=3]}\n"}, "<Drive A=\"3\" B=\"2\"/>"},
        {{"1 - O|{[K=a]}\n", "1 - O|{[K=b]}\n"}, "<K>a</K><K>b</K>"},
        {{"2 - D|{[A=<&>\"']}\n"}, "<Drive A=\"&lt;&amp;&gt;&quot;'\"/>"},
        {{"1 - O|{[A=<&>]}\n"}, "<A>&lt;&amp;&gt;</A>"},
        // Keys that are not names are repaired; colliding repairs stay distinct.
        {{"2 - D|{[a b=1][1x=2][ns:k=3]}\n"}, "<Drive a_b=\"1\" _1x=\"2\" ns_k=\"3\"/>"},
        {{"2 - D|{[a b=1][a_b=2][a<b=3]}\n"}, "<Drive a_b=\"1\" a_b_=\"2\" a_b__=\"3\"/>"},
        {{"2 - D|{[a_b=1][a b=2]}\n"}, "<Drive a_b=\"1\" a_b_=\"2\"/>"},
        {{"1 - O|{[a b=1][a_b=2]}\n"}, "<a_b>1</a_b><a_b>2</a_b>"},
        // Characters XML cannot carry become U+FFFD.
        {{"1 - O|{[A=x\x01y\xC3(]}\n"}, "<A>x\xEF\xBF\xBDy\xEF\xBF\xBD(</A>"},
        {{"2 - D|{[A=x\x02y]}\n"}, "<Drive A=\"x\xEF\xBF\xBDy\"/>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        mem_report r;
        for (const char *l : c.lines) process_audit_record(const_cast<char *>(l), r.writer);
        std::string xml = r.finish();
        parsed p(xml);
        EXPECT_TRUE(p.ok) << xml;
        std::string want = std::string("<Root>") + c.xml + "</Root>";
        if (!*c.xml) want = "<Root/>";
        EXPECT_NE(xml.find(want), std::string::npos) << xml;
    }
}

TEST(ProcessAuditRecord, ValuesRoundTrip)
{
    // Line ends and tabs inside a value survive as the same characters after parsing.
    mem_report r;
    process_audit_record(const_cast<char *>("2 - D|{[A=one\ntwo\tthree]}\n"), r.writer);
    process_audit_record(const_cast<char *>("1 - O|{[B=one\ntwo\r]}"), r.writer);
    parsed p(r.finish());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.str("/Root/Drive/@A"), "one\ntwo\tthree");
    EXPECT_EQ(p.str("/Root/B"), "one\ntwo\r");
}

TEST(ProcessAuditRecord, EmptyKeyIsRefusedAndLogged)
{
    struct Case {
        const char *line;
        const char *xml;
        const char *log;
    };
    static const Case cases[] = {
        {"2 - D|{[=v][k=w]}\n", "<Root><Drive k=\"w\"/></Root>",
         "write_audit_record: Failed to write attrib <v>"},
        {"1 - O|{[=v][k=w]}\n", "<Root><k>w</k></Root>",
         "write_audit_record: Failed to write element <v>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log_capture logs;
        mem_report r;
        process_audit_record(const_cast<char *>(c.line), r.writer);
        std::string xml = r.finish();
        EXPECT_TRUE(parsed(xml).ok) << xml;
        EXPECT_NE(xml.find(c.xml), std::string::npos) << xml;
        EXPECT_EQ(logs.level_of(c.log), 4) << logs.messages();
    }
}

TEST(ProcessAuditRecord, WriterRefusals)
{
    struct Case {
        const char *line;
        const char *log;
    };
    static const Case cases[] = {
        {"2 - D|{[A=1]}\n", "process_audit_record: Error writing start element tag <Drive>"},
        {"1 - O|{[A=1][B=2]}\n", "write_audit_record: Failed to write element <1>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log_capture logs;
        failing_writer w;
        process_audit_record(const_cast<char *>(c.line), w.writer);
        EXPECT_EQ(logs.level_of(c.log), 4) << logs.messages();
    }
    // Every pair is tried even when the first is refused.
    log_capture logs;
    failing_writer w;
    process_audit_record(const_cast<char *>("1 - O|{[A=1][B=2]}\n"), w.writer);
    EXPECT_EQ(logs.level_of("write_audit_record: Failed to write element <2>"), 4);
}

TEST(WriteAuditRecord, UnknownModeWritesNothing)
{
    mem_report r;
    audit_record_ctx ctx{r.writer, 2};
    write_audit_record("A", "1", &ctx);
    EXPECT_NE(r.finish().find("<Root/>"), std::string::npos);
}

} // namespace
