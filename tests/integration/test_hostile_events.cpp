// Hostile events against the real daemon: absurd counts, a side file with a document type and
// an event text that tries to forge a trecord line, all in one task, while another task runs
// beside it. The other task's report is complete, the hostile one is well-formed and signed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;

namespace {

int count_in(const std::string &report, const std::string &xpath)
{
    auto r = dax_test::run({"/usr/bin/xmllint", "--noout", "--xpath", "count(" + xpath + ")",
                            report});
    if (r.status != 0) return -1;
    return std::stoi(r.out);
}

TEST(HostileEvents, OneHostileTaskDoesNotCostAnotherItsReport)
{
    dax_test::temp_root root;
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    std::string side = root.dir + "/side.xml";
    std::string lol = "<!DOCTYPE FileInfo [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">";
    for (char e = 'b'; e <= 'i'; e++) {
        lol += std::string("<!ENTITY ") + e + " \"";
        for (int i = 0; i < 10; i++) lol += std::string("&") + static_cast<char>(e - 1) + ";";
        lol += "\">";
    }
    dax_test::write_file(side, lol + "]><FileInfo><Destination Name=\"&i;\"/></FileInfo>");

    std::string script = "1 0 AUDIT_EVNT_TASK_START|{[Method=Hostile]}\n"
                         "2 0 AUDIT_EVNT_TASK_START|{[Method=Other]}\n"
                         "2 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=first]}\n"
                         "1 12 AUDIT_EVNT_TASK_INFO_SEGMENT|{[Name=i.E01]};NumDst#2147483647;"
                         "DstIdx#2147483647;UniqueID#u;Path#/d;Filesystem#f;SerialNo#s;\n"
                         "1 7 AUDIT_EVNT_TASK_INFO_ERR|{[BadBaysNo=4294967296][BadBayIndex=3]"
                         "[BadBayLinesNo=2147483647][BadSectsNo=2147483647][Bay=S1][BadType=R]"
                         "[Completed=Y][BadSects=1]}\n"
                         "1 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + side + "]}\n"
                         "1 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Model=X]}\\n0 - AUDIT_EVNT_TASK_START|"
                         "{[UnitSerial=FORGED]}\\n\n";
    dax_test::run_result r = dax_test::daxaudit(root, {"replay", "-"}, script);
    ASSERT_EQ(r.status, 0) << r.err;
    // A carriage return alone would not start a line for getline, but it is no text either.
    r = dax_test::daxaudit(root, {"send", "1", "5", "AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=S1]}\r"});
    ASSERT_EQ(r.status, 0) << r.err;
    script = "1 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n";
    for (int i = 0; i < 20; i++)
        script += "2 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S" + std::to_string(i) + "][Model=m]}\n";
    script += "2 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n";
    r = dax_test::daxaudit(root, {"replay", "-"}, script);
    ASSERT_EQ(r.status, 0) << r.err;
    // The two ends run in workers side by side: either may finish first.
    for (const char *end : {"Processed task finish <1>", "Processed task finish <2>"})
        ASSERT_TRUE(dax_test::wait_for_log(root, end, std::chrono::minutes(5))) << root.log();
    EXPECT_TRUE(daemon.running());

    std::string reports = root.path("/var/log/dax_audit");
    std::string other = reports + "/Other.xml", hostile = reports + "/Hostile.xml";
    // The other task: every one of its 21 drive lines, signed.
    EXPECT_EQ(count_in(other, "/AuditReport/DriveInfo/*"), 21);
    EXPECT_TRUE(exists(reports + "/Other_sign.xml"));
    // The hostile task: well-formed, signed, its tables no longer than its trecord.
    EXPECT_EQ(count_in(hostile, "/AuditReport/General"), 1);
    EXPECT_EQ(count_in(hostile, "/AuditReport/General/UnitSerial[.='FORGED']"), 0);
    EXPECT_EQ(count_in(hostile, "/AuditReport/DriveInfo/*"), 1);
    EXPECT_LE(count_in(hostile, "/AuditReport/SegmentInfo/Destination"), 10);
    EXPECT_LE(count_in(hostile, "/AuditReport/ErrorInfo/Drive"), 10);
    EXPECT_EQ(count_in(hostile, "/AuditReport/FileInfo/*"), 0);
    EXPECT_TRUE(exists(reports + "/Hostile_sign.xml"));
    struct stat st;
    ASSERT_EQ(stat(hostile.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 64 * 1024);
    EXPECT_FALSE(exists(side));
    EXPECT_FALSE(dax_test::log_lines(root, "task 1 event 2: 2 line breaks in the text made spaces").empty());
    EXPECT_FALSE(dax_test::log_lines(root, "task 1 event 5: 1 line breaks in the text made spaces").empty());
    EXPECT_FALSE(dax_test::log_lines(root, "afx_read_report_file: failed to parse").empty());
}

} // namespace
