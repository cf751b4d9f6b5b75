// Report generation end to end in-process: trecords in, the AuditReport parsed back with
// libxml2 and checked with XPath (groups, order, exclusions, records, joined and cut lines),
// the abort paths, and finishing (signature, renderings, trecord removal).
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dax_audit.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_task_end.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"
#include "evmclient.h"
#include "render_support.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;
using strings = std::vector<std::string>;

namespace {

// The report parsed back. dump(xpath): one text per matched node, "Name=content" for an
// element, "@Name=value" for an attribute.
struct report_doc {
    xmlDocPtr doc = nullptr;
    explicit report_doc(const std::string &path)
        : doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET))
    {
    }
    ~report_doc() { xmlFreeDoc(doc); }
    report_doc(const report_doc &) = delete;
    report_doc &operator=(const report_doc &) = delete;

    template <typename F> void each(const std::string &xpath, F f) const
    {
        if (!doc) {
            ADD_FAILURE() << "report did not parse";
            return;
        }
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
        if (obj && obj->nodesetval)
            for (int i = 0; i < obj->nodesetval->nodeNr; i++) f(obj->nodesetval->nodeTab[i]);
        xmlXPathFreeObject(obj);
        xmlXPathFreeContext(ctx);
    }
    strings dump(const std::string &xpath) const
    {
        strings out;
        each(xpath, [&](xmlNodePtr n) {
            xmlChar *content = xmlNodeGetContent(n);
            std::string prefix = n->type == XML_ATTRIBUTE_NODE ? "@" : "";
            out.push_back(prefix + reinterpret_cast<const char *>(n->name) + "=" +
                          (content ? reinterpret_cast<const char *>(content) : ""));
            xmlFree(content);
        });
        return out;
    }
    // Names of the matched nodes joined by blanks.
    std::string names(const std::string &xpath) const
    {
        std::string out;
        each(xpath, [&](xmlNodePtr n) {
            if (!out.empty()) out += ' ';
            out += reinterpret_cast<const char *>(n->name);
        });
        return out;
    }
};

class ReportGen : public ::testing::Test {
protected:
    dax_test::temp_root root;
    audit_rec rec{};
    audit_report_outcome outcome;
    std::string out; // what the call printed on standard output
    std::string trecord;

    void SetUp() override
    {
        root.use_in_process();
        root.make_working_areas();
        evm_set_log_sink(root.log_file().c_str(), 0);
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
        audit_copy_text(rec.name, "CASE-01");
        trecord = root.path(AUDIT_STAGING_DIR) + "/CASE-01-3";
    }
    void TearDown() override
    {
        evm_set_log_sink(nullptr, 1);
        audit_passphrase_wipe();
    }

    int generate(const std::string &text, bool remove_trecord = true)
    {
        write_file(trecord, text);
        audit_copy_text(rec.path, trecord.c_str());
        testing::internal::CaptureStdout();
        int r = run_job(remove_trecord);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    // The task end's job without delivery.
    int run_job(bool remove_trecord)
    {
        return audit_task_end_job(&rec, audit_report_paths_of(rec.name),
                                  remove_trecord ? AUDIT_END_REMOVE_TRECORD : 0u, &outcome);
    }
    std::string report() const { return root.path(AUDIT_REPORT_DIR) + "/CASE-01.xml"; }
    void expect_well_formed() const
    {
        auto r = dax_test::run({"/usr/bin/xmllint", "--noout", report()});
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

const char kStart[] = "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=RVQ]"
                      "[SWVersion=4.1][UnitSerial=RVQ01][Time=10:00:00]}\n";
const char kEnd[] = "19 - AUDIT_EVNT_TASK_END|{[Result=Completed]}\n"
                    "1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=01:02:05]}\n";

TEST_F(ReportGen, EmptyTrecordGivesOnlyTheRoot)
{
    ASSERT_EQ(generate(""), 0);
    EXPECT_STREQ(rec.path, trecord.c_str());
    EXPECT_EQ(read_file(report()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditReport/>\n");
    EXPECT_TRUE(outcome.written);
}

// Which group elements the report holds, in which order, with no table present.
TEST_F(ReportGen, GroupsInOrderWithTheirExclusions)
{
    struct Case {
        const char *label;
        std::string trecord;
        const char *groups;
    };
    const Case cases[] = {
        {"start, end and duration", std::string(kStart) + kEnd, "General Operation"},
        {"every plain group, fed in reverse order",
         "18 - R|{[Bay=S1]}\n17 - T|{[Bay=S1]}\n15 - H|{[MD5=00]}\n12 - S|{[Size=1]}\n"
         "11 - C|{[CaseNumber=7]}\n10 - F|{[Bay=S1]}\n9 - W|{[Bay=S1]}\n7 - E|{[Bay=S1]}\n"
         "6 - P|{[Pass=1]}\n5 - V|{[Bay=S1]}\n4 - U|{[Bay=S1]}\n3 - P|{[Index=1]}\n"
         "2 - D|{[Bay=S1]}\n1 - O|{[Method=Copy]}\n" +
             std::string(kStart),
         "General Operation DriveInfo PartitionInfo DriveUnlock VerifyInfo WipeInfo ErrorInfo "
         "SecureWipeInfo WipeFormatInfo CaseInfo SegmentInfo Hash DriveTrimInfo ResizeInfo"},
        {"side-file groups after the plain ones, push without an element",
         "21 - AUDIT_EVNT_TASK_INFO_ACCESS_ERR|{[Count=0]}\n"
         "16 - AUDIT_EVNT_TASK_INFO_PUSH|{[Count=0]}\n"
         "14 - AUDIT_EVNT_TASK_INFO_FILE|{[Count=0]}\n1 - O|{[Method=Copy]}\n",
         "Operation FileInfo AccessErrors"},
        {"only lines of no group", "hello\n8 - X|{[A=1]}\n20 - Y|{[A=1]}\n-1 - Z\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(generate(c.trecord), 0);
        report_doc doc(report());
        EXPECT_EQ(doc.names("/AuditReport/*"), c.groups);
        expect_well_formed();
    }
}

TEST_F(ReportGen, StartEndAndDurationRecords)
{
    ASSERT_EQ(generate(std::string(kStart) + kEnd), 0);
    report_doc doc(report());
    EXPECT_EQ(doc.dump("/AuditReport/General/*"),
              (strings{"Vendor=Norvalis", "Product=RVQ", "SWVersion=4.1", "UnitSerial=RVQ01",
                       "Time=10:00:00", "Result=Completed"}));
    EXPECT_EQ(doc.dump("/AuditReport/Operation/*"), strings{"Duration=01:02:05"});
}

// Classification of lines and joining of continuations.
TEST_F(ReportGen, ContinuationsJoinTheGroupOfTheLastEvent)
{
    struct Case {
        const char *label;
        const char *trecord;
        const char *groups;
        const char *xpath;
        strings want;
    };
    const Case cases[] = {
        {"start line", "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis]}\n", "General",
         "/AuditReport/General/*", {"Vendor=Norvalis"}},
        {"two zeros are no start line", "1 - O|{[A=x]}\n00 - O|{[A=y]}\n", "Operation",
         "/AuditReport/Operation/*", {"A=y"}},
        {"a blank before the zero", "1 - O|{[A=x]}\n 0 - O|{[A=y]}\n", "Operation",
         "/AuditReport/Operation/*", {"A=y"}},
        {"a first line without number is dropped", "hello|{[A=x]}\n1 - O|{[B=y]}\n",
         "Operation", "/AuditReport/Operation/*", {"B=y"}},
        {"20 and 25 join and leave the last event", "2 - D|{[Model=a]}\n20 - E|{[X=1]}\n"
                                                    "25 - F|{[Y=2]}\n",
         "DriveInfo", "/AuditReport/DriveInfo/Drive/@*", {"@Model=a", "@X=1", "@Y=2"}},
        {"negative and huge numbers join", "2 - D|{[Model=a]}\n-4 - E|{[X=1]}\n"
                                           "99999999999 - F|{[Y=2]}\n",
         "DriveInfo", "/AuditReport/DriveInfo/Drive/@*", {"@Model=a", "@X=1", "@Y=2"}},
        {"a line end inside a drive event", "2 - D|{[Model=a\nb]}\n", "DriveInfo",
         "/AuditReport/DriveInfo/Drive/@*", {"@Model=a\nb"}},
        {"type 21 leaves the last event",
         "1 - O|{[A=x]}\n21 - AUDIT_EVNT_TASK_INFO_ACCESS_ERR|{[Count=1]}\nmore|{[A=z]}\n",
         "Operation AccessErrors", "/AuditReport/Operation/*", {"A=z"}},
        {"an 8 line and what follows it are dropped", "1 - O|{[A=x]}\n8 - E|{[A=y]}\nz|{[A=z]}\n",
         "Operation", "/AuditReport/Operation/*", {"A=x"}},
        {"a destination line and what follows it are dropped",
         "1 - O|{[A=x]}\n13 - /mnt/d1/img\nz|{[A=z]}\n", "Operation", "/AuditReport/Operation/*",
         {"A=x"}},
        {"last line without line end", "1 - O|{[A=x]}\n1 - O|{[A=y]}", "Operation",
         "/AuditReport/Operation/*", {"A=x", "A=y"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(generate(c.trecord), 0);
        report_doc doc(report());
        EXPECT_EQ(doc.names("/AuditReport/*"), c.groups);
        EXPECT_EQ(doc.dump(c.xpath), c.want);
    }
}

TEST_F(ReportGen, LinesAndJoinsAreCutAt1023Characters)
{
    const std::string head = "1 - O|{[A="; // 10 characters before the value
    struct Case {
        const char *label;
        std::string trecord;
        strings want;
        long cut; // trecord lines that lost text
    };
    const Case cases[] = {
        {"an over-long line, and its continuation adds nothing",
         head + std::string(2000, 'x') + "]}\n|{[B=1]}\n", {"A=" + std::string(1013, 'x')}, 2},
        // 1003 characters with the line end; the join keeps 20 more: "|{[B=" and 15 y.
        {"a join that reaches the limit", head + std::string(990, 'x') + "]}\n|{[B=" +
                                              std::string(100, 'y') + "]}\n",
         {"A=" + std::string(990, 'x'), "B=" + std::string(15, 'y')}, 1},
        // 1023 characters of text: only the line end goes.
        {"a line that just fits", head + std::string(1011, 'x') + "]}\n",
         {"A=" + std::string(1011, 'x')}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(generate(c.trecord), 0);
        report_doc doc(report());
        EXPECT_EQ(doc.dump("/AuditReport/Operation/*"), c.want);
        EXPECT_EQ(outcome.lines_cut, c.cut);
    }
}

TEST_F(ReportGen, WellFormedWhateverTheEventsHeld)
{
    ASSERT_EQ(generate(std::string(kStart) +
                       "1 - O|{[Note=a&b<c>d\"e'f]}\n"
                       "1 - O|{[Ctl=\x01\x1f\x7f][Bad=\xff\xfe\xc3][Key With Blank=1][9Lives=2]}\n"
                       "2 - D|{[Model=\"<&>\"][Bay No=3][Serial=\xed\xa0\x80]}\n"
                       "11 - C|{[=orphan][Examiner=J. Doe]}\n" +
                       kEnd),
              0);
    expect_well_formed();
    report_doc doc(report());
    EXPECT_EQ(doc.dump("/AuditReport/Operation/Note"), strings{"Note=a&b<c>d\"e'f"});
    EXPECT_EQ(doc.dump("/AuditReport/DriveInfo/Drive/@Model"), strings{"@Model=\"<&>\""});
    EXPECT_EQ(doc.dump("/AuditReport/CaseInfo/Examiner"), strings{"Examiner=J. Doe"});
}

TEST_F(ReportGen, TrecordThatCannotBeReadAborts)
{
    struct Case {
        const char *label;
        bool directory; // opens, but reading fails
        const char *log;
    };
    static const Case cases[] = {
        {"missing", false, "process_audit_report: failed to open '%s' - 2"},
        {"unreadable", true, "process_audit_report: failed to read '%s' - 21"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(trecord);
        if (c.directory) fs::create_directories(trecord);
        audit_copy_text(rec.path, trecord.c_str());
        EXPECT_EQ(run_job(true), -1);
        EXPECT_STREQ(rec.path, trecord.c_str());
        EXPECT_FALSE(exists(report()));
        char want[512];
        snprintf(want, sizeof want, c.log, trecord.c_str());
        EXPECT_EQ(dax_test::log_lines(root, want).size(), 1u) << root.log();
    }
}

TEST_F(ReportGen, ReportDirectoryNotWritable)
{
    fs::remove_all(root.path(AUDIT_REPORT_DIR));
    write_file(root.path(AUDIT_REPORT_DIR), "not a directory");
    ASSERT_EQ(generate(std::string(kStart) + kEnd), 0);
    // No report, so nothing is digested, signed or rendered; the trecord stays for recovery.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(outcome.written);
    EXPECT_FALSE(outcome.signed_ok);
    EXPECT_FALSE(outcome.html);
    EXPECT_EQ(dax_test::log_lines(root, "generate_report: Failed to create the xmlTextWriterPtr")
                  .size(),
              1u)
        << root.log();
    EXPECT_TRUE(dax_test::log_lines(root, "failed to generate MD5").empty());
    EXPECT_TRUE(exists(trecord));
    EXPECT_EQ(dax_test::log_lines(root, "recover it with: daxaudit report " + trecord).size(), 1u)
        << root.log();
}

TEST_F(ReportGen, FinishingLeavesSignedRenderedReportAndNoTrecord)
{
    ASSERT_EQ(generate(std::string(kStart) + "2 - D|{[Bay=S1][Model=WD40]}\n" + kEnd), 0);
    EXPECT_TRUE(outcome.written);
    EXPECT_FALSE(exists(trecord));
    expect_well_formed();
    std::string sign = root.path(AUDIT_REPORT_DIR) + "/CASE-01_sign.xml";
    std::string html = root.path(AUDIT_HTML_DIR) + "/CASE-01.html";
    std::string pdf = root.path(AUDIT_PDF_DIR) + "/CASE-01.pdf";
    EXPECT_EQ(out, "");
    EXPECT_TRUE(outcome.signed_ok);
    EXPECT_STREQ(rec.sign_path, sign.c_str());
    auto verify = dax_test::run({"/usr/bin/xmllint", "--noout", sign});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(exists(html));
    EXPECT_TRUE(exists(pdf));
    ASSERT_TRUE(outcome.html);
    ASSERT_TRUE(outcome.pdf);
    EXPECT_NE(read_file(html).find("WD40"), std::string::npos);
    // The PDF is laid out from the HTML file.
    auto text = dax_test::run({"/usr/bin/pdftotext", pdf, "-"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("WD40"), std::string::npos) << text.out;
}

// Each file of a report appears by rename: a rendering that fails leaves nothing, and no
// temporary file stays in any of the directories.
TEST_F(ReportGen, ReportFilesAppearWholeAndNothingElseStays)
{
    std::string html = root.path(AUDIT_HTML_DIR), pdf = root.path(AUDIT_PDF_DIR);
    std::string link = root.path(AUDIT_XSLT_LINK);
    struct Case {
        const char *label;
        bool stylesheet;
        strings html_dir, pdf_dir;
    };
    const Case cases[] = {
        {"no stylesheet: no rendering", false, {}, {}},
        {"rendered", true, {"CASE-01.html"}, {"CASE-01.pdf"}},
    };
    std::string target = fs::read_symlink(link);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(link);
        if (c.stylesheet) fs::create_symlink(target, link);
        ASSERT_EQ(generate(std::string(kStart) + kEnd), 0);
        EXPECT_EQ(outcome.html, c.stylesheet);
        EXPECT_EQ(outcome.pdf, c.stylesheet);
        EXPECT_EQ(dax_test::dir_entries(root.path(AUDIT_REPORT_DIR)),
                  (strings{"CASE-01.sha256", "CASE-01.sha256.sig", "CASE-01.xml",
                           "CASE-01_sign.xml", "html", "ledger", "ledger.sig", "pdf"}));
        EXPECT_EQ(dax_test::dir_entries(html), c.html_dir);
        EXPECT_EQ(dax_test::dir_entries(pdf), c.pdf_dir);
    }
}

TEST_F(ReportGen, TrecordKeptWhenAsked)
{
    ASSERT_EQ(generate(std::string(kStart) + kEnd, false), 0);
    EXPECT_TRUE(exists(trecord));
    EXPECT_TRUE(exists(report()));
}

// With a destination table and a bay table, their sections take their places; of the plain
// groups only the unfiled error lines are written, just before the bay table.
TEST_F(ReportGen, SectionsReplaceTheirPlainGroups)
{
    ASSERT_EQ(
        generate(std::string(kStart) +
                 "7 - E|{[BadBaysNo=2][BadBayIndex=0][BadBayLinesNo=1][BadSectsNo=3][Bay=S1]"
                 "[BadType=Read][Completed=Yes][BadSects=10-12]}\n"
                 "7 - E|{[BadBaysNo=2][BadBayLinesNo=1][BadSectsNo=3]}\n"
                 "cont|{[Lost=1]}\n"
                 "12 - S|{[Size=1]};NumDst#1;DstIdx#1;UniqueID#u1;Path#/d1;Filesystem#ext4;"
                 "SerialNo#s1\n"
                 "12 - S|{[Size=2]};NumDst#1;DstIdx#0;UniqueID#u2;Path#/d2;Filesystem#ext4;"
                 "SerialNo#s2\n"
                 "18 - R|{[Bay=S1]}\n14 - F|{[Count=0]}\n21 - A|{[Count=0]}\n16 - P|{[Count=0]}\n" +
                 kEnd),
        0);
    expect_well_formed();
    report_doc doc(report());
    EXPECT_EQ(doc.names("/AuditReport/*"),
              "General Operation ResizeInfo SegmentInfo FileInfo AccessErrors ErrorInfo ErrorInfo");
    EXPECT_EQ(doc.names("/AuditReport/SegmentInfo/*"), "Destination");
    EXPECT_EQ(doc.names("/AuditReport/ErrorInfo[2]/*"), "Drive Drive");
    // The unfiled error line, joined with its continuation, names no bay: it stays a line.
    EXPECT_EQ(doc.names("/AuditReport/ErrorInfo[1]/*"), "BadBaysNo BadBayLinesNo BadSectsNo Lost");
}

} // namespace

namespace {

// A realistic verified copy: every section of the report, with attributes in line order.
TEST_F(ReportGen, VerifiedCopyFixture)
{
    ASSERT_EQ(generate(read_file(dax_test::source_dir() + "/tests/fixtures/trecords/2026-0142-2")),
              0);
    expect_well_formed();
    report_doc doc(report());
    EXPECT_EQ(doc.names("/AuditReport/*"), "General Operation DriveInfo PartitionInfo VerifyInfo "
                                           "CaseInfo Hash SegmentInfo ErrorInfo");
    EXPECT_EQ(doc.names("/AuditReport/General/*"),
              "Vendor Product SWVersion BuildDate UnitSerial Time UTC Date Result");
    EXPECT_EQ(doc.names("/AuditReport/Operation/*"),
              "Operation Mode ImageFormat Compression HashAlgorithms ReadErrors Duration");
    EXPECT_EQ(doc.names("/AuditReport/DriveInfo/*"), "Drive Drive Drive");
    EXPECT_EQ(doc.dump("/AuditReport/DriveInfo/Drive[1]/@*"),
              (strings{"@Role=Source", "@Bay=S1", "@Model=SAMSUNG MZ7LN512HAJQ",
                       "@SerialNo=S3TVNX0K612345", "@Capacity=64023257088", "@SectorSize=512",
                       "@HPA=No", "@DCO=No", "@WriteBlocked=Yes"}));
    EXPECT_EQ(doc.names("/AuditReport/PartitionInfo/*"), "Partitions Partitions");
    EXPECT_EQ(doc.dump("/AuditReport/Hash/Note"),
              strings{"Note=Read errors skipped:\nskipped 3 sectors at 1000-1002, 1 at 77001"});
    EXPECT_EQ(doc.dump("/AuditReport/SegmentInfo/Destination[2]/@*"),
              (strings{"@UID=8a17e4d2-3f60", "@Path=/mnt/dest2/2026-0142", "@Filesystem=ext4",
                       "@Serial=ZFL1A2B3"}));
    EXPECT_EQ(doc.names("/AuditReport/SegmentInfo/Destination/*"), "Segment Segment Segment");
    EXPECT_EQ(doc.dump("/AuditReport/SegmentInfo/Destination[1]/Segment/@Name"),
              (strings{"@Name=2026-0142.E01", "@Name=2026-0142.E02"}));
    EXPECT_EQ(doc.dump("/AuditReport/ErrorInfo/Drive/@*"),
              (strings{"@Bay=S1", "@ErrorType=Read", "@NumBadSects=4", "@Completed=Yes"}));
    EXPECT_EQ(doc.dump("/AuditReport/ErrorInfo/Drive/*"),
              (strings{"BadSects=1000-1002", "BadSects=77001"}));
}

// Error lines that cannot be gathered while a bay table exists: each bay keeps its own sectors,
// those of a line that names no bay are written just before the table, every other line stays
// where it was, and each such line is logged as a failed step.
TEST_F(ReportGen, NoBadSectorIsLost)
{
    ASSERT_EQ(generate(read_file(dax_test::source_dir() + "/tests/fixtures/trecords/2026-0160-4")),
              0);
    expect_well_formed();
    report_doc doc(report());
    EXPECT_EQ(doc.names("/AuditReport/*"),
              "General Operation DriveInfo CaseInfo ErrorInfo ErrorInfo");
    EXPECT_EQ(doc.dump("/AuditReport/ErrorInfo[2]/Drive/@NumBadSects"),
              (strings{"@NumBadSects=5", "@NumBadSects=5"}));
    // S1's second line lacks Completed, S2's second line has no slot left.
    EXPECT_EQ(doc.dump("/AuditReport/ErrorInfo[2]/Drive[@Bay='S1']/*"),
              (strings{"BadSects=100,101,102", "BadSects=500,501"}));
    EXPECT_EQ(doc.dump("/AuditReport/ErrorInfo[2]/Drive[@Bay='S2']/*"),
              (strings{"BadSects=7000,7001,7002,9000", "BadSects=9100"}));
    // No BadBayIndex, and S3 is no bay of the table: the line is written whole.
    EXPECT_EQ(doc.dump("/AuditReport/ErrorInfo[1]/*"),
              (strings{"BadBaysNo=2", "BadBayLinesNo=1", "BadSectsNo=1", "Bay=S3",
                       "BadType=ReadError", "Completed=Yes", "BadSects=42"}));
    EXPECT_EQ(doc.names("/AuditReport/Operation/*"),
              "Operation Mode OnReadError Status ReadErrors Result Duration");
    std::string log = read_file(root.log_file());
    for (const char *line :
         {" 4 dax_audit_bad_sects.cpp:", "bad-sector line of bay S1 that could not be gathered",
          "bad-sector line of bay S2 that could not be gathered",
          "written in the ErrorInfo group before the bay table"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

} // namespace

namespace {

// The kinds of line of a large task, each line carrying a token of its kind and its index
// among the lines of that kind ("drv0000042"), so that any one line can be found in the XML,
// the page and the PDF's text. Bad sectors are found by their LBA instead, single sectors far
// apart, so that no two lines make one run.
struct line_kind {
    const char *prefix; // of the token; "" for the bad sectors
    const char *format; // the line, with %s for the token (or %ld for the LBA)
};
const line_kind kKinds[] = {
    {"drv", "2 - AUDIT_EVNT_TASK_INFO_DRIVE|{[Role=Destination][Bay=D1][Model=WD20][SerialNo=%s]}\n"},
    {"par", "3 - AUDIT_EVNT_TASK_INFO_PARTITION|{[Bay=S1][Type=%s][Sectors=2048]}\n"},
    {"unl", "4 - AUDIT_EVNT_TASK_INFO_UNLOCK|{[Bay=S1][Method=%s][Result=Unlocked]}\n"},
    {"ver", "5 - AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=D1][Result=Match][Tag=%s]}\n"},
    {"wip", "6 - AUDIT_EVNT_TASK_INFO_WIPE|{[Bay=D1][Result=Verified][Tag=%s]}\n"},
    {"", "7 - AUDIT_EVNT_TASK_INFO_ERR|{[BadBaysNo=1][BadBayIndex=0][BadBayLinesNo=%ld]"
         "[BadSectsNo=1][Bay=S1][BadType=Read][Completed=Yes][BadSects=%ld]}\n"},
    {"sec", "9 - AUDIT_EVNT_TASK_INFO_SECURE_WIPE|{[Bay=D2][Result=Completed][Tag=%s]}\n"},
    {"fmt", "10 - AUDIT_EVNT_TASK_INFO_WIPE_FORMAT|{[Bay=D2][Result=Completed][Tag=%s]}\n"},
    {"cas", "11 - AUDIT_EVNT_TASK_INFO_CASE|{[Note=%s]}\n"},
    {"seg", "12 - AUDIT_EVNT_TASK_INFO_SEGMENT|{[;NumDst#1;DstIdx#1;UniqueID#u1;Path#/mnt/dest1/c;"
            "Filesystem#ext4;SerialNo#SN1;][Name=%s][Size=1000]}\n"},
    {"has", "15 - AUDIT_EVNT_TASK_INFO_HASH|{[Bay=S1][Tag=%s][Note=read back\nand compared]}\n"},
    {"trm", "17 - AUDIT_EVNT_TASK_INFO_TRIM|{[Bay=D1][Result=Completed][Tag=%s]}\n"},
    {"rsz", "18 - AUDIT_EVNT_TASK_INFO_RESIZE|{[Bay=D1][Result=Completed][Tag=%s]}\n"},
};
constexpr long kFirstLba = 900000000;

std::string line_token(const line_kind &k, long index)
{
    char token[32];
    if (*k.prefix)
        snprintf(token, sizeof token, "%s%07ld", k.prefix, index);
    else
        snprintf(token, sizeof token, "%ld", kFirstLba + 10 * index);
    return token;
}

// Writes a task of `per_kind` lines of every kind, in turn.
void write_large_task(const std::string &path, long per_kind)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kStart, f);
    for (long i = 0; i < per_kind; i++)
        for (const line_kind &k : kKinds) {
            if (*k.prefix)
                fprintf(f, k.format, line_token(k, i).c_str());
            else
                fprintf(f, k.format, per_kind, kFirstLba + 10 * i);
        }
    fputs(kEnd, f);
    ASSERT_EQ(fclose(f), 0);
}

// The needles that a file does not hold, read a block at a time (the files are too large to
// be held whole by the test).
strings missing_from(const std::string &path, const strings &needles)
{
    std::vector<bool> found(needles.size());
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return needles;
    std::string window;
    char block[1 << 20];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0) {
        window.append(block, got);
        for (size_t i = 0; i < needles.size(); i++)
            if (!found[i] && window.find(needles[i]) != std::string::npos) found[i] = true;
        window.erase(0, window.size() > 256 ? window.size() - 256 : 0);
    }
    fclose(f);
    strings missing;
    for (size_t i = 0; i < needles.size(); i++)
        if (!found[i]) missing.push_back(needles[i]);
    return missing;
}

} // namespace

// A million lines of every kind make the whole report, the page and the PDF in a worker under
// an address-space limit; the first, a middle and the last line of each group are in all three.
TEST_F(ReportGen, MillionLinesOfEveryKindUnderAnAddressSpaceLimit)
{
    constexpr long per_kind = 1000000 / 14; // 13 kinds, the hash taking two lines
    // A small unit's worker: neither the report nor its renderings hold a group whole.
    constexpr unsigned limit_mb = 256;
    write_large_task(trecord, per_kind);
    audit_copy_text(rec.path, trecord.c_str());
    ASSERT_EQ(render_test::run_in_address_space(limit_mb, [&] { return run_job(true); }), "ok");
    strings tokens;
    for (const line_kind &k : kKinds)
        for (long i : {0L, per_kind / 2, per_kind - 1}) tokens.push_back(line_token(k, i));
    std::string html = root.path(AUDIT_HTML_DIR) + "/CASE-01.html";
    std::string pdf = root.path(AUDIT_PDF_DIR) + "/CASE-01.pdf";
    std::string text = root.dir + "/CASE-01.txt";
    ASSERT_EQ(dax_test::run({"/usr/bin/pdftotext", "-q", pdf, text}).status, 0);
    for (const std::string &file : {report(), html, text}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(missing_from(file, tokens), strings{});
    }
    expect_well_formed();
}
