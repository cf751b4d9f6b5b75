// Report generation against hostile trecords and side files: each case runs the task-end job in
// a child process (with an address-space limit in plain builds) and must finish, stay within a
// small memory peak, write a well-formed signed report no larger than its allowance, and print
// nothing on standard error or into the log that came from the input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audit_xml.h"
#include "dax_audit.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_task_end.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"
#include "evmclient.h"

using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true; // the sanitizer's shadow memory rules out an address limit
#else
constexpr bool SANITIZED = false;
#endif

constexpr long PEAK_RSS_KB = 200 * 1024;

const char kStart[] = "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][UnitSerial=RVQ01]}\n";
const char kEnd[] = "19 - AUDIT_EVNT_TASK_END|{[Result=Completed]}\n"
                    "1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=00:00:05]}\n";

std::string seg_line(const std::string &params)
{
    return "12 - AUDIT_EVNT_TASK_INFO_SEGMENT|{[Name=img.E01]};" + params +
           ";UniqueID#u;Path#/d;Filesystem#ext4;SerialNo#S;\n";
}

std::string err_line(const std::string &fields)
{
    return "7 - AUDIT_EVNT_TASK_INFO_ERR|{" + fields +
           "[Bay=S1][BadType=Read][Completed=Yes][BadSects=1-9]}\n";
}

std::string side_line(int event, const char *name, const std::string &path)
{
    return std::to_string(event) + " - " + name + "|{[FilePath=" + path + "]}\n";
}

long vm_size_kb()
{
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmSize:", 0) == 0) return std::stol(l.substr(7));
    return 0;
}

struct child_result {
    int status = -1;     // exit status, 128 + signal, or -1 when it did not finish
    long peak_rss_kb = 0;
};

// Runs the task-end job (without delivery) on the trecord in a child, with its standard error
// in err_file and its log in log_file.
child_result run_job_in_child(const std::string &trecord, const std::string &err_file,
                              const std::string &log_file)
{
    long limit_kb = vm_size_kb() + 768 * 1024;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_WRONLY);
        dup2(err, 2);
        dup2(null, 1); // the designed failure texts on standard output are not under test
        if (!SANITIZED) {
            rlimit rl{static_cast<rlim_t>(limit_kb) * 1024, static_cast<rlim_t>(limit_kb) * 1024};
            setrlimit(RLIMIT_AS, &rl);
        }
        evm_set_log_sink(log_file.c_str(), 0);
        audit_xml_log_errors();
        audit_rec rec{};
        audit_copy_text(rec.name, "CASE-01");
        audit_copy_text(rec.path, trecord.c_str());
        audit_report_outcome outcome;
        int r = audit_task_end_job(&rec, audit_report_paths_of(rec.name), 0u, &outcome);
        _exit(r == 0 && outcome.written && outcome.signed_ok ? 0 : 1);
    }
    child_result res;
    int status = 0;
    rusage ru{};
    bool done = dax_test::wait_until(
        [&] { return wait4(pid, &status, WNOHANG, &ru) == pid; }, std::chrono::minutes(10));
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return res;
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    res.peak_rss_kb = ru.ru_maxrss;
    return res;
}

// How many elements an XPath expression finds in the report; -1 when it does not parse.
int count_in(const std::string &report, const std::string &xpath)
{
    auto r = dax_test::run({"/usr/bin/xmllint", "--noout", "--xpath", "count(" + xpath + ")",
                            report});
    if (r.status != 0) return -1;
    return std::stoi(r.out);
}

class HostileInput : public ::testing::Test {
protected:
    dax_test::temp_root root;
    std::string trecord, side, report;

    void SetUp() override
    {
        root.use_in_process();
        root.make_working_areas();
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
        trecord = root.path(AUDIT_STAGING_DIR) + "/CASE-01-3";
        side = root.dir + "/side";
        ASSERT_EQ(mkdir(side.c_str(), 0755), 0);
        report = root.path(AUDIT_REPORT_DIR) + "/CASE-01.xml";
    }
    void TearDown() override { audit_passphrase_wipe(); }
};

TEST_F(HostileInput, ReportGenerationStaysBoundedAndWellFormed)
{
    struct Case {
        const char *what;
        std::string body;                          // between the start and end lines; @/ = side dir
        std::map<std::string, std::string> files;  // side files by name
        std::string xpath;                         // counted in the report
        int count;
        std::string log;                           // a log line that must appear ("" none)
        std::string never;                         // text that must appear nowhere
    };
    std::string lol = "<!DOCTYPE FileInfo [<!ENTITY a \"" + std::string(40, 'a') + "\">";
    for (char e = 'b'; e <= 'k'; e++) {
        lol += std::string("<!ENTITY ") + e + " \"";
        for (int i = 0; i < 10; i++) lol += std::string("&") + static_cast<char>(e - 1) + ";";
        lol += "\">";
    }
    lol += "]>";
    std::string deep;
    for (int i = 0; i < 10000; i++) deep += "<C>";
    const std::string ok_files = "<FileInfo><Destination Name=\"d\"><File Name=\"kept\"/>"
                                 "</Destination></FileInfo>";
    // The trecord of each count case has 5 lines: no table may be longer.
    const Case cases[] = {
        {"NumDst and DstIdx at INT_MAX",
         seg_line("NumDst#2147483647;DstIdx#2147483647") + seg_line("DstIdx#3"), {},
         "/AuditReport/SegmentInfo/Destination", 5,
         "process_audit_report: NumDst 2147483647 is more than the 5 lines of the trecord; "
         "taken as 5", ""},
        {"NumDst above 2^32 and a million",
         seg_line("NumDst#4294967296;DstIdx#1") + seg_line("NumDst#1000000;DstIdx#1"), {},
         "/AuditReport/SegmentInfo/Destination", 5, "taken as 5", ""},
        {"BadBaysNo, BadBayLinesNo and BadSectsNo at INT_MAX and above",
         err_line("[BadBaysNo=4294967296][BadBayIndex=4][BadBayLinesNo=2147483647]"
                  "[BadSectsNo=2147483647]") +
             err_line("[BadBayIndex=4][BadBayLinesNo=1000000][BadSectsNo=2147483647]"),
         {}, "/AuditReport/ErrorInfo/Drive", 5,
         "process_audit_report: BadBaysNo 2147483647 is more than the 5 lines of the trecord",
         ""},
        {"entities declared in a document type",
         side_line(14, "AUDIT_EVNT_TASK_INFO_FILE", "@/lol.xml"),
         {{"lol.xml", lol + "<FileInfo><Destination Name=\"&k;\"><File Name=\"&k;\"/>"
                            "</Destination></FileInfo>"}},
         "/AuditReport/FileInfo/*", 0, "afx_read_report_file: failed to parse", "aaaaaaaaaa"},
        {"10,000-deep nesting", side_line(16, "AUDIT_EVNT_TASK_INFO_PUSH", "@/deep.xml"),
         {{"deep.xml", "<P>" + deep}}, "/AuditReport/P", 1,
         "audit_pull_push_info_records: failed to parse", ""},
        {"a 50 MB attribute", side_line(14, "AUDIT_EVNT_TASK_INFO_FILE", "@/big.xml"),
         {{"big.xml", "<FileInfo><Destination Name=\"" + std::string(50 << 20, 'x') + "\"/>"
                      "</FileInfo>"}},
         "/AuditReport/FileInfo/*", 0, "afx_read_report_file: failed to parse", "xxxxxxxxxx"},
        {"a FIFO", side_line(21, "AUDIT_EVNT_TASK_INFO_ACCESS_ERR", "@/fifo"), {},
         "/AuditReport/AccessErrors/*", 0, "not a regular file", ""},
        {"a file that is not XML: none of its bytes reach the log",
         side_line(21, "AUDIT_EVNT_TASK_INFO_ACCESS_ERR", "@/notes.txt"),
         {{"notes.txt", "SECRET-FIRST-LINE <<<\nsecond line\n"}}, "/AuditReport/AccessErrors/*",
         0, "audit_pull_file_err_info_records: failed to parse", "SECRET-FIRST-LINE"},
        {"a prefixed attribute given twice: no part of its name reaches the log",
         side_line(14, "AUDIT_EVNT_TASK_INFO_FILE", "@/dup.xml"),
         {{"dup.xml", "<FileInfo xmlns:SecretPfx=\"urn:x\"><Destination "
                      "SecretPfx:SecretAttr=\"1\" SecretPfx:SecretAttr=\"2\"/></FileInfo>"}},
         "/AuditReport/FileInfo/*", 0, "Attribute ...:... redefined", "Secret"},
        {"an empty namespace for a prefix: the prefix does not reach the log",
         side_line(14, "AUDIT_EVNT_TASK_INFO_FILE", "@/empty_ns.xml"),
         {{"empty_ns.xml", "<FileInfo xmlns:SecretPfx=\"\"><Destination Name=\"d\"/>"
                           "</FileInfo>"}},
         "/AuditReport/FileInfo/*", 1, "xmlns:...: Empty XML namespace is not allowed", "Secret"},
        {"a side file named twice, and one naming another",
         side_line(14, "AUDIT_EVNT_TASK_INFO_FILE", "@/files.xml") +
             side_line(14, "AUDIT_EVNT_TASK_INFO_FILE", "@/files.xml") +
             side_line(21, "AUDIT_EVNT_TASK_INFO_ACCESS_ERR", "@/names.xml"),
         {{"files.xml", ok_files},
          {"names.xml", "<!DOCTYPE AccessErrors [<!ENTITY f SYSTEM \"@/files.xml\">]>"
                        "<AccessErrors><File Name=\"x\">&f;</File></AccessErrors>"}},
         "/AuditReport/FileInfo/Destination/File[@Name='kept']", 1,
         "afx_read_report_file: Unable to open", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[name, content] : c.files) {
            std::string text = content;
            for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at))
                text.replace(at, 2, side + "/");
            write_file(side + "/" + name, text);
        }
        std::string fifo = side + "/fifo";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::string body = c.body;
        for (size_t at = body.find("@/"); at != std::string::npos; at = body.find("@/", at))
            body.replace(at, 2, side + "/");
        std::string text = kStart + body + kEnd;
        write_file(trecord, text);
        uint64_t inputs = text.size();
        for (const auto &[name, content] : c.files) inputs += content.size();

        std::string err_file = root.dir + "/stderr", log_file = root.dir + "/case.log";
        unlink(log_file.c_str());
        child_result res = run_job_in_child(trecord, err_file, log_file);
        ASSERT_EQ(res.status, 0) << read_file(log_file).substr(0, 4000);
        if (!SANITIZED) {
            EXPECT_LT(res.peak_rss_kb, PEAK_RSS_KB);
        }
        std::string err = read_file(err_file);
        EXPECT_EQ(err, "");
        std::string log = read_file(log_file);
        if (!c.log.empty()) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log.substr(0, 4000);
        }
        if (!c.never.empty()) {
            EXPECT_EQ(log.find(c.never), std::string::npos);
            EXPECT_EQ(read_file(report).find(c.never), std::string::npos);
        }
        struct stat st;
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_LE(static_cast<uint64_t>(st.st_size), 64 * inputs + AUDIT_REPORT_BUDGET_FLOOR);
        EXPECT_EQ(count_in(report, c.xpath), c.count);
        EXPECT_TRUE(exists(root.path(AUDIT_REPORT_DIR) + "/CASE-01_sign.xml"));
    }
}

// A report whose side files would take it past its allowance ends the merge where it is:
// every element closed, one level-4 line, the next side file left unread in place.
TEST_F(HostileInput, OutputAllowanceEndsTheMergeCleanly)
{
    std::string many = "<FileInfo><Destination Name=\"d\">";
    for (int i = 0; i < 40000; i++)
        many += "<File Name=\"f" + std::to_string(i) + "\" Hash=\"" + std::string(32, '0') + "\"/>";
    many += "</Destination></FileInfo>";
    write_file(side + "/many.xml", many);
    write_file(side + "/later.xml", "<AccessErrors><File Name=\"a\"/></AccessErrors>");
    write_file(trecord, std::string(kStart) +
                            side_line(14, "AUDIT_EVNT_TASK_INFO_FILE", side + "/many.xml") +
                            side_line(21, "AUDIT_EVNT_TASK_INFO_ACCESS_ERR", side + "/later.xml") +
                            kEnd);
    // The floor alone: about 1 MiB of report, less than the side file's copy needs.
    uint64_t saved = AUDIT_REPORT_BUDGET_FACTOR;
    AUDIT_REPORT_BUDGET_FACTOR = 0;
    std::string err_file = root.dir + "/stderr", log_file = root.dir + "/case.log";
    child_result res = run_job_in_child(trecord, err_file, log_file);
    AUDIT_REPORT_BUDGET_FACTOR = saved;
    ASSERT_EQ(res.status, 0);
    std::string log = read_file(log_file);
    size_t at = log.find("audit_pull_file_info_records: the report has reached");
    ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
    std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at));
    EXPECT_NE(line.find(" 4 "), std::string::npos) << line;
    EXPECT_NE(log.find("'" + side + "/later.xml' is left unmerged"), std::string::npos);
    int files = count_in(report, "/AuditReport/FileInfo/Destination/File");
    EXPECT_GT(files, 1000);
    EXPECT_LT(files, 40000);
    EXPECT_EQ(count_in(report, "/AuditReport/AccessErrors/*"), 0);
    EXPECT_FALSE(exists(side + "/many.xml"));
    EXPECT_TRUE(exists(side + "/later.xml"));
    struct stat st;
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_size), AUDIT_REPORT_BUDGET_FLOOR + 64 * 1024);
    EXPECT_EQ(read_file(err_file), "");
}

} // namespace
