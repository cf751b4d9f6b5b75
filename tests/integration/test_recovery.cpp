// Recovery through the real daemon: a task whose daemon was killed goes on after a restart to
// one whole report delivered everywhere; a task that never ended is finished as an incomplete
// report when its slot starts again; start-up lists every trecord it does not take up; and
// delivery reaches a destination with a name near the length limit and counts what failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_test.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

const std::vector<std::string> &kSuffixes = dax_test::delivered_suffixes();

class Recovery : public dax_test::daemon_test {
protected:
    void SetUp() override
    {
        for (const char *d : {"/mnt/a", "/mnt/b"}) fs::create_directories(root.dir + d);
    }
    void wait_log(const std::string &needle)
    {
        ASSERT_TRUE(dax_test::wait_for_log(root, needle)) << needle << "\n" << root.log();
    }
    // The four report files of name, as the destination prefix dst must hold them.
    void expect_delivered(const std::string &name, const std::string &dst)
    {
        const std::vector<std::string> src = report_files(name);
        for (size_t i = 0; i < src.size(); i++) {
            SCOPED_TRACE(dst + kSuffixes[i]);
            ASSERT_TRUE(exists(src[i]));
            ASSERT_TRUE(exists(dst + kSuffixes[i]));
            EXPECT_EQ(read_file(dst + kSuffixes[i]), read_file(src[i]));
        }
        dax_test::run_result v = dax_test::daxaudit(
            root, {"verify", dst + ".xml", dst + "_sign.xml", "--pubkey", root.pubkey_file});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
    std::string drive(int task, const std::string &model)
    {
        return std::to_string(task) + " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=" + model +
               "]}\n";
    }
    std::string dest(int task, const std::string &path)
    {
        return std::to_string(task) + " 13 AUDIT_EVNT_TASK_DEST|{[Path=" + path + "]}\n";
    }
};

TEST_F(Recovery, KillNineMidTaskThenRestartGoesOnToOneWholeReport)
{
    const std::string a = root.dir + "/mnt/a/img", b = root.dir + "/mnt/b/img";
    {
        dax_test::daemon_proc first{root};
        ASSERT_TRUE(first.start()) << root.log();
        replay("3 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=K-1]}\n" + drive(3, "FIRST-1") +
               dest(3, a) + drive(3, "FIRST-2"));
        ASSERT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
    }
    // The destination was written down beside the trecord.
    EXPECT_EQ(read_file(staging + "/K-1-3.dst"), a + "\n");

    dax_test::daemon_proc second{root};
    ASSERT_TRUE(second.start()) << root.log();
    wait_log("audit_recover_tasks: task 3 adopted after a restart: trecord <" + staging +
             "/K-1-3>, 3 lines, 1 destinations");
    replay(drive(3, "SECOND-1") + dest(3, b) + drive(3, "SECOND-2") +
           "3 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
    wait_log("Processed task finish <3>: result=0");

    // One report under the reserved name, with every line of both halves and the end.
    EXPECT_FALSE(exists(reports + "/K-1-1.xml"));
    std::string xml = read_file(reports + "/K-1.xml");
    for (const char *marker : {"FIRST-1", "FIRST-2", "SECOND-1", "SECOND-2", "Completed"})
        EXPECT_NE(xml.find(marker), std::string::npos) << marker;
    // The duration counts from the task's own start, not from the restart.
    EXPECT_NE(xml.find("Duration"), std::string::npos);
    expect_delivered("K-1", a);
    expect_delivered("K-1", b);
    EXPECT_FALSE(exists(staging + "/K-1-3"));
    EXPECT_FALSE(exists(staging + "/K-1-3.dst"));
    EXPECT_TRUE(dax_test::log_lines(root, "incomplete report").empty()) << root.log();
    EXPECT_EQ(second.stop(), 0);
}

TEST_F(Recovery, NewStartOnAnUnendedSlotFinishesTheOldTaskAsIncomplete)
{
    struct Case {
        const char *label;
        bool restart_between; // the old task was adopted after a kill -9
    };
    static const Case cases[] = {{"same daemon", false}, {"after a restart", true}};
    int task = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string t = std::to_string(task);
        const std::string old_name = "OLD-" + t, new_name = "NEW-" + t;
        const std::string a = root.dir + "/mnt/a/" + old_name, b = root.dir + "/mnt/b/" + new_name;
        auto daemon = std::make_unique<dax_test::daemon_proc>(root);
        ASSERT_TRUE(daemon->start()) << root.log();
        replay(t + " 0 AUDIT_EVNT_TASK_START|{[Method=Wipe][CaseNumber=" + old_name + "]}\n" +
               drive(task, "OLD-DRIVE") + dest(task, a));
        if (c.restart_between) {
            ASSERT_EQ(daemon->stop(SIGKILL), 128 + SIGKILL);
            daemon = std::make_unique<dax_test::daemon_proc>(root);
            ASSERT_TRUE(daemon->start()) << root.log();
            wait_log("audit_recover_tasks: task " + t + " adopted after a restart");
        }
        replay(t + " 0 AUDIT_EVNT_TASK_START|{[Method=Wipe][CaseNumber=" + new_name + "]}\n" +
               drive(task, "NEW-DRIVE") + dest(task, b) + t +
               " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
        // The old and the new task's reports, made by workers side by side.
        EXPECT_TRUE(dax_test::wait_until([&] {
            return dax_test::log_lines(root, "Processed task finish <" + t + ">: result=0")
                       .size() == 2u;
        }, std::chrono::seconds(60)))
            << root.log();
        EXPECT_EQ(dax_test::log_lines(root, "process_audit_start: task " + t +
                                                " started again; trecord <" + staging + "/" +
                                                old_name + "-" + t + "> never ended")
                      .size(),
                  1u)
            << root.log();

        // The old task: its lines, no end, signed and delivered to its own destination only.
        std::string old_xml = read_file(reports + "/" + old_name + ".xml");
        EXPECT_NE(old_xml.find("OLD-DRIVE"), std::string::npos);
        EXPECT_EQ(old_xml.find("Completed"), std::string::npos);
        EXPECT_EQ(old_xml.find("NEW-DRIVE"), std::string::npos);
        expect_delivered(old_name, a);
        EXPECT_FALSE(exists(root.dir + "/mnt/a/" + new_name + ".xml"));
        // The new task goes its own way.
        std::string new_xml = read_file(reports + "/" + new_name + ".xml");
        EXPECT_NE(new_xml.find("Completed"), std::string::npos);
        EXPECT_EQ(new_xml.find("OLD-DRIVE"), std::string::npos);
        expect_delivered(new_name, b);
        // Only the status files stay: what the daemon is doing, and its last report.
        for (const std::string &e : dax_test::dir_entries(staging))
            EXPECT_TRUE(e == "status.json" || e == "last-report.json") << e;
        EXPECT_EQ(daemon->stop(), 0);
        task++;
    }
}

// A trecord kept after its report was made whole needs nothing; one whose report lost a file
// is advised, and so is one whose report the ledger never entered.
TEST_F(Recovery, StartUpAdvisesOnlyTrecordsWhoseReportIsNotWhole)
{
    const std::string start =
        "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Time=10:00:00][Date=2026-12-16]}\n";
    struct Case {
        const char *trecord;
        const char *lose; // a report file removed afterwards; "": none
        bool ledgered;    // made by daxaudit report; else a report the ledger never entered
        bool advised;
    };
    const Case cases[] = {
        {"Whole-3", "", true, false},
        {"Unsigned-4", "/Unsigned_sign.xml", true, true},
        {"Unlisted-5", "", false, true},
    };
    fs::create_directories(staging);
    fs::create_directories(reports);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trecord);
        const std::string path = staging + "/" + c.trecord;
        write_file(path, start);
        if (!c.ledgered) {
            write_file(reports + "/Unlisted.xml", "<AuditReport/>");
            continue;
        }
        dax_test::run_result r = dax_test::daxaudit(root, {"report", path, "--no-deliver"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (*c.lose) fs::remove(reports + c.lose);
    }
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    ASSERT_EQ(daemon.stop(), 0); // the start-up scan is over, and its lines are in the log
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trecord);
        const std::string log = root.log();
        EXPECT_EQ(log.find("recover it with 'daxaudit report " + staging + "/" + c.trecord + "'") !=
                      std::string::npos,
                  c.advised)
            << log;
        EXPECT_TRUE(exists(staging + "/" + c.trecord)) << "left as it is";
    }
}

TEST_F(Recovery, StartUpAdoptsTheNewestPerSlotAndListsEveryOtherTrecord)
{
    const std::string start =
        "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=RVQ][Time=10:00:00 (UTC "
        "+0000)][UTC=10:00:00][Date=Dec 16, 2026]}\n";
    const std::string end = "19 - AUDIT_EVNT_TASK_END|{[Result=Done]}\n";
    struct Case {
        const char *trecord;
        std::string text;
        const char *report; // content of NAME.xml; nullptr: none
        long age_s;         // how long ago the trecord was last written
        const char *why;    // the reason it is listed; nullptr: adopted; "": its report made
    };
    const Case cases[] = {
        {"Ended-6", start + end, "", 60, ""},
        {"Old-7", start + "2 - AUDIT_EVNT_TASK_INFO_DRIVE|{[Model=OLD]}\n", "", 120,
         "is older than the trecord adopted for its task"},
        {"New-7", start + "2 - AUDIT_EVNT_TASK_INFO_DRIVE|{[Model=NEW]}", "", 60, nullptr},
        {"Done-8", start, "<AuditReport/>", 60, "has no empty reserved report name"},
        {"Lost-9", start, nullptr, 60, "has no empty reserved report name"},
    };
    fs::create_directories(staging);
    fs::create_directories(reports);
    for (const Case &c : cases) {
        std::string path = staging + "/" + c.trecord;
        write_file(path, c.text);
        std::string name = std::string(c.trecord).substr(0, std::string(c.trecord).rfind('-'));
        if (c.report) write_file(reports + "/" + name + ".xml", c.report);
        struct timespec times[2] = {{time(nullptr) - c.age_s, 0}, {time(nullptr) - c.age_s, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    write_file(staging + "/New-7.dst", root.dir + "/mnt/a/new\n" + root.dir + "/mnt/b/ne");

    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trecord);
        std::string path = staging + "/" + c.trecord;
        if (!c.why) {
            // The torn last line is ended, the destination whose line was torn is not taken.
            wait_log("audit_recover_tasks: task 7 adopted after a restart: trecord <" + path +
                     ">, 2 lines, 1 destinations");
            continue;
        }
        if (!*c.why) {
            wait_log("audit_recover_tasks: task 6 ended before its report was finished; the "
                     "report of trecord <" + path + "> is made again");
            EXPECT_TRUE(dax_test::wait_until([&] { return !exists(path); })) << root.log();
            continue;
        }
        wait_log("audit_recover_tasks: trecord <" + path + "> " + c.why +
                 "; recover it with 'daxaudit report " + path + "'");
        EXPECT_TRUE(exists(path)) << "a listed trecord is left as it is";
    }
    // The adopted task ends like any other.
    replay("7 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Model=AFTER]}\n7 19 AUDIT_EVNT_TASK_END|{[R=1]}\n");
    wait_log("Processed task finish <7>: result=0");
    std::string xml = read_file(reports + "/New.xml");
    EXPECT_NE(xml.find("NEW"), std::string::npos);
    EXPECT_NE(xml.find("AFTER"), std::string::npos);
    expect_delivered("New", root.dir + "/mnt/a/new");
    EXPECT_TRUE(exists(staging + "/Old-7"));
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(Recovery, LongDestinationNameDeliveredAndFailedCopiesCounted)
{
    // A short directory outside the root, so that the last component can reach 241 characters
    // within the 255 a destination holds.
    char tmpl[] = "/tmp/dxXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string long_dst = dir + "/" + std::string(255 - dir.size() - 1, 'L');
    ASSERT_GE(long_dst.size() - dir.size() - 1, 241u);
    const std::string missing = root.dir + "/mnt/missing/img", b = root.dir + "/mnt/b/img";

    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    replay("5 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=LONG]}\n" + drive(5, "X") +
           dest(5, long_dst) + dest(5, missing) + dest(5, b) +
           "5 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
    // The four copies to the missing directory failed: the task's result says so.
    wait_log("Processed task finish <5>: result=4");
    expect_delivered("LONG", long_dst);
    expect_delivered("LONG", b);

    struct Summary {
        std::string dst;
        int delivered;
    };
    // Six files a destination: the four copies, the manifest and its signature. A whole
    // delivery is progress (level 0), a short one is for the operator (level 4).
    const Summary summaries[] = {{long_dst, 6}, {missing, 0}, {b, 6}};
    for (const Summary &s : summaries) {
        std::vector<std::string> lines = dax_test::log_lines(
            root, "delivered " + std::to_string(s.delivered) + " of 6 files to " + s.dst);
        ASSERT_EQ(lines.size(), 1u) << s.dst << "\n" << root.log();
        EXPECT_NE(lines[0].find(s.delivered == 6 ? " 0 " : " 4 "), std::string::npos) << lines[0];
    }
    std::vector<std::string> failed = dax_test::log_lines(root, "failed to run 'cp ");
    ASSERT_EQ(failed.size(), 4u) << root.log();
    for (size_t i = 0; i < 4; i++) {
        EXPECT_NE(failed[i].find(" 4 "), std::string::npos) << failed[i];
        EXPECT_NE(failed[i].find(missing + kSuffixes[i] + ": "), std::string::npos) << failed[i];
    }
    // Nothing of a temporary file stays beside the long name: the four files, the manifest and
    // its signature.
    EXPECT_EQ(dax_test::dir_entries(dir).size(), 6u);
    EXPECT_EQ(daemon.stop(), 0);
    fs::remove_all(dir);
}

} // namespace
