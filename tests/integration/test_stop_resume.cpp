// Every started report finished, against the real daemon: an orderly stop while workers run and
// task ends wait, and the next start that makes and delivers what is left; a worker killed at
// the stop's deadline; the attempt file that keeps a report that kills its worker from looping;
// the sweep of temporaries at start-up; sign requests that can never hold up a task end; and
// daxaudit report delivering to the destinations written down beside a trecord.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dax_audit_status.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

const char *const kSuffixes[] = {".html", ".pdf", "_sign.xml", ".xml"};

class StopResume : public ::testing::Test {
protected:
    dax_test::temp_root root;
    std::string reports = root.path("/var/log/dax_audit");
    std::string staging = root.path("/var/run/dax_audit");
    std::string mnt = root.dir + "/mnt";

    void SetUp() override
    {
        fs::create_directories(mnt + "/a");
        fs::create_directories(mnt + "/b");
    }
    void TearDown() override { unsetenv("DAXAUDIT_STOP_WAIT_MS"); }

    void replay(const std::string &script, int status = 0)
    {
        dax_test::run_result r = dax_test::daxaudit(root, {"replay", "-"}, script);
        ASSERT_EQ(r.status, status) << r.err;
    }
    // A file-information side file of n entries: enough to keep a worker busy for a while.
    std::string side_file(const std::string &name, int n) const
    {
        return dax_test::write_file_info(root.dir + "/" + name, n);
    }
    // A whole task: start, a drive, two destinations, n lines, a side file of files entries.
    std::string task(int t, const std::string &name, int n, int files) const
    {
        std::string s = std::to_string(t);
        std::string out = s + " 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=" + name +
                          "]}\n" + s + " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WD]}\n" +
                          s + " 13 AUDIT_EVNT_TASK_DEST|{[Path=" + mnt + "/a/" + name + "]}\n" +
                          s + " 13 AUDIT_EVNT_TASK_DEST|{[Path=" + mnt + "/b/" + name + "]}\n";
        for (int i = 0; i < n; i++)
            out += s + " 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[Seq=" + std::to_string(i) + "]}\n";
        if (files)
            out += s + " 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" +
                   side_file(name + "-files.xml", files) + "]}\n";
        return out;
    }
    static std::string end(int t)
    {
        return std::to_string(t) + " 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n";
    }
    std::vector<std::string> trecords() const
    {
        std::vector<std::string> out;
        for (const std::string &e : dax_test::dir_entries(staging))
            if (e[0] != '.' && e != "status.json" && e.find('.') == std::string::npos)
                out.push_back(e);
        return out;
    }
    // The report's four files at both destinations, each equal to the report area's, and the
    // delivered report verifying with the unit's key.
    void expect_delivered(const std::string &name)
    {
        SCOPED_TRACE(name);
        const std::string src[] = {reports + "/html/" + name + ".html",
                                   reports + "/pdf/" + name + ".pdf",
                                   reports + "/" + name + "_sign.xml", reports + "/" + name + ".xml"};
        for (const char *d : {"/a/", "/b/"}) {
            std::string dst = mnt + d + name;
            for (size_t i = 0; i < 4; i++) {
                SCOPED_TRACE(dst + kSuffixes[i]);
                ASSERT_TRUE(exists(dst + kSuffixes[i]));
                EXPECT_EQ(read_file(dst + kSuffixes[i]), read_file(src[i]));
            }
            dax_test::run_result v = dax_test::daxaudit(
                root, {"verify", dst + ".xml", dst + "_sign.xml", "--pubkey", root.pubkey_file});
            EXPECT_EQ(v.status, 0) << v.out << v.err;
        }
    }
    // No temporary file anywhere the daemon writes.
    void expect_no_temporaries()
    {
        for (const std::string &dir : {staging, reports, reports + "/html", reports + "/pdf",
                                       mnt + "/a", mnt + "/b"})
            for (const std::string &e : dax_test::dir_entries(dir))
                EXPECT_FALSE(e.starts_with(".dax.")) << dir << "/" << e;
    }
    // The log's level-4 and level-5 lines, and the worker lines: what a failure message shows.
    std::string failures() const
    {
        std::string out;
        for (const char *needle : {"] 4 ", "] 5 ", "audit_worker"})
            for (const std::string &l : dax_test::log_lines(root, needle)) out += l + "\n";
        return out;
    }
    audit_json status()
    {
        audit_json s;
        dax_test::run_result r = dax_test::daxaudit(root, {"status", "--json"});
        if (r.status == 0) audit_json_parse(r.out, &s);
        return s;
    }
};

// SIGTERM with two workers running and four task ends queued: the stop lets the running ones
// finish, the next start makes and delivers the rest; every report whole and verifying.
TEST_F(StopResume, StopWithWorkersBusyAndEndsQueuedLosesNoReport)
{
    const std::vector<std::string> names = {"S1", "S2", "S3", "S4", "S5", "S6"};
    std::string script;
    for (int t = 1; t <= 6; t++) script += task(t, names[t - 1], 200, 30000);
    for (int t = 1; t <= 6; t++) script += end(t);
    {
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start()) << failures();
        replay(script);
        // All six ended: two in workers, four waiting.
        ASSERT_TRUE(dax_test::wait_for_log(root, "worker ")) << failures();
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
    EXPECT_TRUE(dax_test::log_lines(root, "stopped with the daemon").empty()) << failures();
    EXPECT_FALSE(dax_test::log_lines(root, "waits for the next start").empty()) << failures();
    {
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start()) << failures();
        ASSERT_TRUE(dax_test::wait_until([&] { return trecords().empty(); },
                                         std::chrono::seconds(120)))
            << failures();
        ASSERT_TRUE(dax_test::wait_until([&] {
            audit_json s = status();
            return s["task_ends"]["running"].number == 0 && s["task_ends"]["queued"].number == 0;
        })) << failures();
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
    for (const std::string &n : names) expect_delivered(n);
    expect_no_temporaries();
    EXPECT_TRUE(dax_test::log_lines(root, "] 5 ").empty()) << failures();
    EXPECT_EQ(dax_test::dir_entries(staging), std::vector<std::string>{});
}

// A worker still running at the stop's deadline is killed; its temporaries go, its attempt is
// given back, and the next start makes its report as a first attempt.
TEST_F(StopResume, WorkerKilledAtTheStopDeadlineIsMadeAtTheNextStart)
{
    setenv("DAXAUDIT_STOP_WAIT_MS", "0", 1);
    {
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start()) << failures();
        replay(task(3, "Big", 10, 400000) + end(3));
        ASSERT_TRUE(dax_test::wait_for_log(root, "Processing audit report for task<3>"))
            << failures();
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
    if (!dax_test::log_lines(root, "Processed task finish <3>").empty())
        GTEST_SKIP() << "the report was finished before the stop";
    ASSERT_EQ(dax_test::log_lines(root, "stopped with the daemon").size(), 1u) << failures();
    EXPECT_EQ(trecords(), std::vector<std::string>{"Big-3"});
    EXPECT_FALSE(exists(staging + "/Big-3.tries")) << "the stop's attempt is given back";
    expect_no_temporaries();
    unsetenv("DAXAUDIT_STOP_WAIT_MS");

    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << failures();
    ASSERT_TRUE(dax_test::wait_until([&] { return trecords().empty(); }, std::chrono::seconds(120)))
        << failures();
    EXPECT_TRUE(dax_test::log_lines(root, "attempt 2 of 2").empty()) << failures();
    EXPECT_EQ(daemon.stop(), 0);
    expect_delivered("Big");
    std::string xml = read_file(reports + "/Big.xml");
    EXPECT_NE(xml.find("dir/file399999.dat"), std::string::npos) << "the side file was merged";
}

// What the attempt file says decides what the start does with an ended trecord.
TEST_F(StopResume, AttemptFileDecidesWhetherAnEndedTrecordIsMadeAgain)
{
    const std::string start =
        "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=RVQ][Time=10:00:00 (UTC "
        "+0000)][UTC=10:00:00][Date=Dec 16, 2026]}\n";
    const std::string end_line = "19 - AUDIT_EVNT_TASK_END|{[Result=Done]}\n";
    struct Case {
        const char *trecord;
        const char *tries; // the attempt file's content; nullptr: none
        bool made;
        const char *log;   // a line the start logs about it
        int level;
    };
    const Case cases[] = {
        {"None-1", nullptr, true, "is made again and delivered to 2 destinations", 4},
        {"Once-2", "1\n", true, "is made again and delivered to 2 destinations", 4},
        {"Twice-3", "2\n", false, "was started 2 times and never finished; not tried again", 5},
        {"Told-4", "given up\n", false, "holds an ended task whose report was not finished", 4},
        {"Garbage-5", "77\n", false, "never finished; not tried again", 5},
    };
    fs::create_directories(staging);
    fs::create_directories(reports);
    for (const Case &c : cases) {
        std::string path = staging + "/" + c.trecord;
        write_file(path, start + end_line);
        std::string name = std::string(c.trecord).substr(0, std::string(c.trecord).rfind('-'));
        write_file(reports + "/" + name + ".xml", "");
        write_file(path + ".dst", mnt + "/a/" + name + "\n" + mnt + "/b/" + name + "\n");
        if (c.tries) write_file(path + ".tries", c.tries);
    }
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << failures();
    ASSERT_TRUE(dax_test::wait_until([&] { return trecords().size() == 3; },
                                     std::chrono::seconds(60)))
        << failures();
    ASSERT_TRUE(dax_test::wait_until([&] {
        return status()["task_ends"]["running"].number == 0;
    })) << failures();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trecord);
        std::string path = staging + "/" + c.trecord;
        std::string name = std::string(c.trecord).substr(0, std::string(c.trecord).rfind('-'));
        std::vector<std::string> lines = dax_test::log_lines(root, "<" + path + ">");
        bool found = false;
        for (const std::string &l : lines)
            if (l.find(c.log) != std::string::npos) {
                found = true;
                EXPECT_NE(l.find("] " + std::to_string(c.level) + " "), std::string::npos) << l;
            }
        EXPECT_TRUE(found) << failures();
        EXPECT_EQ(exists(path), !c.made);
        if (c.made) {
            expect_delivered(name);
            EXPECT_FALSE(exists(path + ".tries"));
            EXPECT_FALSE(exists(path + ".dst"));
        } else {
            EXPECT_FALSE(exists(mnt + "/a/" + name + ".xml"));
            EXPECT_EQ(read_file(path + ".tries"), "given up\n") << "told once, never again";
        }
    }
    EXPECT_EQ(daemon.stop(), 0);
}

// A report that kills its worker (here by its CPU-time limit) is made once more, then left with
// one level-5 line; a restart does not try it again.
TEST_F(StopResume, ReportThatKillsItsWorkerTwiceIsLeftAfterOneCriticalLine)
{
    {
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start({"--worker-cpu", "1"})) << failures();
        replay(task(6, "Heavy", 1, 300000) + end(6));
        ASSERT_TRUE(dax_test::wait_for_log(root, "not tried again", std::chrono::seconds(120)))
            << failures();
        // Said when it is made again, when it starts, and in the level-5 line.
        EXPECT_EQ(dax_test::log_lines(root, "attempt 2 of 2").size(), 3u) << failures();
        EXPECT_EQ(daemon.stop(), 0);
    }
    std::string trecord = staging + "/Heavy-6";
    std::vector<std::string> critical = dax_test::log_lines(root, "] 5 ");
    ASSERT_EQ(critical.size(), 1u) << failures();
    EXPECT_NE(critical[0].find("CPU-time limit"), std::string::npos) << critical[0];
    EXPECT_NE(critical[0].find("recover it with: daxaudit report " + trecord), std::string::npos);
    EXPECT_TRUE(exists(trecord));
    EXPECT_TRUE(exists(root.dir + "/Heavy-files.xml")) << "the side file stays for recovery";
    expect_no_temporaries();

    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << failures();
    ASSERT_TRUE(dax_test::wait_for_log(root, "trecord <" + trecord + "> holds an ended task"))
        << failures();
    EXPECT_EQ(dax_test::log_lines(root, "makes task 6's report").size(), 2u) << failures();
    EXPECT_EQ(dax_test::log_lines(root, "] 5 ").size(), 1u) << failures();
    EXPECT_EQ(daemon.stop(), 0);

    // The operator's recovery delivers to the written-down destinations.
    // --force: the report's name, whatever an attempt left under it.
    dax_test::run_result r = dax_test::daxaudit(root, {"report", trecord, "--remove", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_delivered("Heavy");
}

// Temporary files left by a killed process are removed at start-up, one level-4 line each;
// nothing else is touched.
TEST_F(StopResume, StartUpSweepsTemporariesAndNothingElse)
{
    for (const std::string &d : {staging, reports, reports + "/html", reports + "/pdf"})
        fs::create_directories(d);
    struct Case {
        std::string path;
        bool removed;
        bool link;
    };
    const Case cases[] = {
        {reports + "/.dax.Ab12Cd", true, false},
        {reports + "/html/.dax.Zz99yy", true, false},
        {reports + "/pdf/.dax.000000", true, false},
        {staging + "/.dax.qwerty", true, false},
        {reports + "/.dax.toolongname", false, false},
        {reports + "/dax.Ab12Cd", false, false},
        {reports + "/.dax.Link00", false, true},
        {staging + "/Gone-3.tries", true, false},
    };
    const std::string target = root.dir + "/kept";
    write_file(target, "kept");
    for (const Case &c : cases) {
        if (c.link)
            fs::create_symlink(target, c.path);
        else
            write_file(c.path, "partial");
    }
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << failures();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed);
        EXPECT_EQ(dax_test::log_lines(root, "'" + c.path + "' removed").size(), c.removed ? 1u : 0u)
            << failures();
    }
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_EQ(daemon.stop(), 0);
}

// Sign requests from one sender: four running and queued, the rest refused (the sender is
// told, the log has two lines for the whole flood), and a task end sent meanwhile is made at
// once in the place kept for task ends.
TEST_F(StopResume, SignRequestFloodNeitherDelaysATaskEndNorFloodsTheLog)
{
    setenv("DAXAUDIT_STOP_WAIT_MS", "0", 1);
    const std::string media = root.dir + "/media";
    fs::create_directories(media);
    const std::string image = media + "/image.E01";
    {
        int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 20LL << 30), 0);
        close(fd);
    }
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << failures();
    std::string flood;
    for (int i = 0; i < 40; i++)
        flood += "30 20 AUDIT_EVNT_SIGN_FILE|{[Path=" + media + "][Report=image.E01][Sign=s" +
                 std::to_string(i) + "_sign.xml]}\n";
    // Some are refused, so the replay says that not all were accepted.
    replay(flood, 1);
    audit_json s = status();
    EXPECT_EQ(s["sign_requests"]["running"].number, 1) << failures();
    EXPECT_EQ(s["sign_requests"]["queued"].number, 3) << failures();
    EXPECT_EQ(dax_test::log_lines(root, "refused: too many sign requests").size(), 1u)
        << failures();
    // Only the requests taken are recorded as asked for.
    EXPECT_EQ(dax_test::log_lines(root, "process_audit_sign_file: sign request from uid").size(), 4u)
        << failures();

    replay(task(2, "Urgent", 5, 0) + end(2));
    ASSERT_TRUE(dax_test::wait_until([&] { return trecords().empty(); }, std::chrono::seconds(60)))
        << failures();
    // The task end went past the queued sign requests: they are all still there.
    s = status();
    EXPECT_EQ(s["sign_requests"]["running"].number + s["sign_requests"]["queued"].number, 4)
        << failures();
    expect_delivered("Urgent");
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(dax_test::log_lines(root, "not made, the daemon stopped").size(), 3u) << failures();
    EXPECT_EQ(dax_test::log_lines(root, "35 more sign requests from uid").size(), 1u)
        << failures();
    expect_no_temporaries();
}

// daxaudit report delivers to the destinations written down beside the trecord, unless told
// not to, or unless others could have changed that file.
TEST_F(StopResume, ReportCommandDeliversToTheWrittenDownDestinations)
{
    const std::string text =
        "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=RVQ][Time=10:00:00 (UTC "
        "+0000)][UTC=10:00:00][Date=Dec 16, 2026]}\n19 - AUDIT_EVNT_TASK_END|{[Result=Done]}\n";
    root.make_working_areas();
    for (const char *name : {"Deliver", "Keep"}) {
        std::string t = staging + "/" + name + "-1";
        write_file(t, text);
        write_file(t + ".dst", mnt + "/a/" + name + "\n" + mnt + "/b/" + name + "\n");
    }
    dax_test::run_result r = dax_test::daxaudit(root, {"report", staging + "/Deliver-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_delivered("Deliver");
    // A destination file that others may change is not believed.
    std::string open_dst = staging + "/Open-1";
    write_file(open_dst, text);
    write_file(open_dst + ".dst", mnt + "/a/Open\n", 0666);
    chmod((open_dst + ".dst").c_str(), 0666);
    r = dax_test::daxaudit(root, {"report", open_dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("its destinations are not used"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(mnt + "/a/Open.xml"));
    r = dax_test::daxaudit(root, {"report", staging + "/Keep-1", "--no-deliver"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(reports + "/Keep.xml"));
    for (const char *d : {"/a", "/b"})
        for (const std::string &e : dax_test::dir_entries(mnt + d))
            EXPECT_FALSE(e.starts_with("Keep")) << e << " delivered despite --no-deliver";
}

} // namespace
