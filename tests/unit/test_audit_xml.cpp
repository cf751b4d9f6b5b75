// The library's messages in the log: bounded per document and per report, with the count of
// what was held back said once, and the names the library quotes from the input masked.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "aggregation_support.h"
#include "audit_xml.h"

using agg_test::log_capture;

namespace {

// One error as the reader reports it, quoting a prefix from the input.
void raise()
{
    xmlError err{};
    err.domain = XML_FROM_NAMESPACE;
    err.level = XML_ERR_ERROR;
    err.message = const_cast<char *>("Namespace prefix SecretPfx on e is not defined\n");
    err.str1 = const_cast<char *>("SecretPfx");
    err.file = const_cast<char *>("side.xml");
    err.line = 1;
    audit_xml_log_error(const_cast<char *>("merge"), &err);
}

std::string times(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

TEST(XmlMessages, BoundedPerSideFileAndPerReport)
{
    static const char *const files[] = {"f0", "f1", "f2"};
    struct Case {
        const char *what;
        unsigned report_shown; // 0: no report around the side files
        unsigned file_shown;   // 0: no scope per side file
        int nfiles;            // side files, ten messages each
        std::string want;
    };
    const std::string line = "merge: side.xml:1: Namespace prefix ... on e is not defined\n";
    const Case cases[] = {
        {"outside any document: every message", 0, 0, 1, times(line, 10)},
        {"one side file: the first three, then the count", 0, 3, 1,
         times(line, 3) + "f0: 7 more libxml2 messages about 'side-f0' suppressed\n"},
        // The report lets five lines through in all, a side file's count among them; what it
        // holds back, counts of side files included, it says at its end.
        {"three side files in a report", 5, 2, 3,
         times(line, 2) + "f0: 8 more libxml2 messages about 'side-f0' suppressed\n" +
             times(line, 2) + "report: 18 more libxml2 messages about 'trecord' suppressed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture logs;
        {
            std::optional<audit_xml_scope> report;
            if (c.report_shown) report.emplace("report", "trecord", c.report_shown);
            for (int f = 0; f < c.nfiles; f++) {
                std::optional<audit_xml_scope> file;
                std::string what = std::string("side-") + files[f];
                if (c.file_shown) file.emplace(files[f], what.c_str(), c.file_shown);
                for (int i = 0; i < 10; i++) raise();
            }
        }
        EXPECT_EQ(logs.messages(), c.want);
    }
}

} // namespace
