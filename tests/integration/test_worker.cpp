// Report workers against the real daemon: another task's events are staged and its report
// finished while a large task end or a sign request is under way; a full report area keeps the
// trecord and delivers nothing empty; kill -9 at random points of a task end leaves every final
// name absent, reserved or whole; a worker stopped by its limit is logged and its trecord kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;

namespace {

const std::vector<std::string> &kSuffixes = dax_test::delivered_suffixes();

class Worker : public dax_test::daemon_test {
protected:
    bool finished(int task) const
    {
        return !dax_test::log_lines(root, "Processed task finish <" + std::to_string(task) + ">")
                    .empty();
    }
    // A file-information side file of n entries, big enough to keep a task end busy.
    std::string side_file(const std::string &name, int n) const
    {
        return dax_test::write_file_info(root.dir + "/" + name, n);
    }
    // Start, a drive, destinations and n numbered verify lines of one task, without its end.
    static std::string task(int t, const std::string &method, int n,
                            const std::vector<std::string> &dsts = {})
    {
        std::string s = std::to_string(t);
        std::string out = s + " 0 AUDIT_EVNT_TASK_START|{[Method=" + method + "]}\n" + s +
                          " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WDC WD20EZAZ]}\n";
        for (const std::string &d : dsts) out += s + " 13 AUDIT_EVNT_TASK_DEST|{[Path=" + d + "]}\n";
        for (int i = 0; i < n; i++)
            out += s + " 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[Seq=" + std::to_string(i) + "]}\n";
        return out;
    }
    static std::string end(int t)
    {
        return std::to_string(t) + " 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n";
    }
    static size_t count(const std::string &text, const std::string &needle)
    {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
            n++;
        return n;
    }
    bool verifies(const std::string &xml) const
    {
        return dax_test::daxaudit(root, {"verify", xml, "--pubkey", root.pubkey_file}).status == 0;
    }
};

// While one long job is in a worker, a second task of 1,000 events is staged to its end and
// its report is finished before the long job is.
TEST_F(Worker, AnotherTasksEventsAndReportGoOnDuringALongJob)
{
    struct Case {
        const char *name;
        bool sign_request; // else a task end with a 200,000-entry side file
        const char *small; // the second task's report name
        int t;             // and its task number
    };
    static const Case cases[] = {{"task end", false, "SmallA", 3},
                                 {"sign request", true, "SmallB", 4}};
    // The stop at the end does not wait for the long job: it is killed and left for the next
    // start, which this test does not make.
    setenv("DAXAUDIT_STOP_WAIT_MS", "0", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start()) << root.log();
        std::string long_done; // a log line the long job writes when it is over
        if (c.sign_request) {
            std::string image = root.dir + "/images/disk.img";
            fs::create_directories(root.dir + "/images");
            {
                std::ofstream(image).put('\0');
            }
            fs::resize_file(image, 2ULL << 30);
            replay("1 20 AUDIT_EVNT_SIGN_FILE|{[Path=" + root.dir + "/images][Report=disk.img]"
                   "[Sign=disk_sign.xml]}\n");
            ASSERT_TRUE(dax_test::wait_for_log(root, "Signing file '" + image + "'")) << root.log();
            long_done = "disk_sign.xml";
        } else {
            replay(task(2, "Large", 1) + "2 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" +
                   side_file("files.xml", 200000) + "]}\n" + end(2));
            ASSERT_TRUE(dax_test::wait_for_log(root, "Processing audit report for task<2>"))
                << root.log();
        }
        auto long_over = [&] {
            return c.sign_request ? exists(root.dir + "/images/" + long_done) : finished(2);
        };

        // replay returns once the daemon handled every event of the connection.
        const std::string small = c.small;
        replay(task(c.t, small, 1000));
        EXPECT_FALSE(long_over()) << "the long job was over before the second task was staged";
        std::string trecord = read_file(staging + "/" + small + "-" + std::to_string(c.t));
        EXPECT_EQ(count(trecord, "\n5 - AUDIT_EVNT_TASK_INFO_VERIFY"), 1000u);
        replay(end(c.t));
        ASSERT_TRUE(dax_test::wait_until([&] { return finished(c.t); }, std::chrono::seconds(120)))
            << root.log();
        EXPECT_FALSE(long_over()) << "the long job finished before the second task's report";

        std::string report = read_file(reports + "/" + small + ".xml");
        EXPECT_EQ(count(report, "Seq=\""), 1000u) << report.substr(0, 1500);
        EXPECT_TRUE(verifies(reports + "/" + small + ".xml"));
        EXPECT_EQ(daemon.stop(), 0);
        // The long task end left by the stop is not the next case's.
        for (const char *left : {"/Large-2", "/Large-2.dst", "/Large-2.tries"})
            fs::remove(staging + left);
    }
    unsetenv("DAXAUDIT_STOP_WAIT_MS");
}

// The report area is full at the task end: no report, nothing delivered, the trecord kept with
// the recovery command, and `daxaudit report` recovers every line once space returns.
TEST_F(Worker, FullReportAreaKeepsTheTrecordAndDeliversNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    fs::create_directories(reports);
    if (mount("daxtest", reports.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } guard{reports};
    fs::create_directories(reports + "/html");
    fs::create_directories(reports + "/pdf");
    std::string dest = root.dir + "/mnt/d1/case";
    fs::create_directories(root.dir + "/mnt/d1");

    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    replay(task(4, "Full", 300, {dest}));
    // Whatever space is left is taken; the reservation made at the start stays.
    std::string filler = reports + "/.filler";
    {
        std::ofstream out(filler, std::ios::binary);
        std::string block(4096, 'x');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    replay(end(4));
    ASSERT_TRUE(dax_test::wait_until([&] { return finished(4); }, std::chrono::seconds(60)))
        << root.log();

    std::string trecord = staging + "/Full-4";
    ASSERT_TRUE(exists(trecord)) << root.log();
    auto kept = dax_test::log_lines(root, "recover it with: daxaudit report " + trecord);
    EXPECT_EQ(kept.size(), 1u) << root.log();
    if (!kept.empty()) {
        EXPECT_NE(kept[0].find(" 5 "), std::string::npos) << kept[0];
    }
    for (const std::string &suffix : kSuffixes)
        EXPECT_FALSE(exists(dest + suffix)) << suffix << " delivered from a report not written";
    EXPECT_FALSE(exists(reports + "/Full_sign.xml"));
    EXPECT_EQ(fs::file_size(reports + "/Full.xml"), 0u) << "the reservation stays";
    EXPECT_TRUE(daemon.running());

    fs::remove(filler);
    dax_test::run_result r = dax_test::daxaudit(root, {"report", trecord});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string report = read_file(reports + "/Full.xml");
    EXPECT_EQ(count(report, "Seq=\""), 300u);
    EXPECT_TRUE(verifies(reports + "/Full.xml"));
    EXPECT_EQ(daemon.stop(), 0);
}

// A process that ended (or is a zombie no one has reaped yet).
bool gone(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// What a final name may hold after a kill: nothing, the empty reservation (the XML report
// only), or a whole file of its kind.
void expect_absent_reserved_or_whole(const dax_test::temp_root &root, const std::string &path,
                                     bool may_be_reserved)
{
    SCOPED_TRACE(path);
    if (!exists(path)) return;
    auto size = fs::file_size(path);
    if (size == 0) {
        EXPECT_TRUE(may_be_reserved) << "an empty file under a final name";
        return;
    }
    std::string name = fs::path(path).filename();
    if (name.ends_with(".pdf")) {
        EXPECT_EQ(dax_test::run({"/usr/bin/pdfinfo", path}).status, 0);
    } else if (name.ends_with("_sign.xml")) {
        // A destination gets the report after its signature file: killed in between, the
        // signature file stands alone and must be whole by itself.
        std::string report = path.substr(0, path.size() - 9) + ".xml";
        if (exists(report)) {
            // Whole and matching; the destination's manifest, written after the four copies,
            // may not be there yet (then nothing proves the pair, but nothing fails).
            dax_test::run_result v =
                dax_test::daxaudit(root, {"verify", report, path, "--pubkey", root.pubkey_file});
            EXPECT_TRUE(v.status == 0 || v.status == 4) << v.out;
            EXPECT_NE(v.out.find("md5:       ok"), std::string::npos) << v.out;
            EXPECT_NE(v.out.find("signature: ok"), std::string::npos) << v.out;
        } else {
            EXPECT_EQ(dax_test::run({"/usr/bin/xmllint", "--noout", path}).status, 0);
            EXPECT_NE(read_file(path).find("</AuditSignature>"), std::string::npos);
        }
    } else if (name.ends_with(".xml")) {
        EXPECT_EQ(dax_test::run({"/usr/bin/xmllint", "--noout", path}).status, 0);
    } else {
        EXPECT_NE(read_file(path).find("</html>"), std::string::npos);
    }
}

TEST_F(Worker, KillNineAtRandomPointsOfATaskEndLeavesNoBrokenFinalName)
{
    std::random_device rd;
    unsigned seed = rd();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_ms(0, 4000);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string side = side_file("files-master.xml", 100000);
    std::string dest = root.dir + "/mnt/d1";
    fs::create_directories(dest);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string name = "Kill" + std::to_string(round);
        std::string copy = root.dir + "/files-" + std::to_string(round) + ".xml";
        fs::copy_file(side, copy);
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start()) << root.log();
        replay(task(2, name, 20, {dest + "/" + name}) +
               "2 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + copy + "]}\n" + end(2));
        int ms = delay_ms(rng);
        // The kill point is random; nothing is asserted on time.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ASSERT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
        // The worker goes with the daemon; wait until nothing writes any more.
        for (const std::string &line : dax_test::log_lines(root, "audit_worker: worker ")) {
            size_t at = line.find("audit_worker: worker ") + 21;
            pid_t pid = static_cast<pid_t>(std::stol(line.substr(at)));
            ASSERT_TRUE(dax_test::wait_until([&] { return gone(pid); })) << pid;
        }

        expect_absent_reserved_or_whole(root, reports + "/" + name + ".xml", true);
        expect_absent_reserved_or_whole(root, reports + "/" + name + "_sign.xml", false);
        expect_absent_reserved_or_whole(root, reports + "/html/" + name + ".html", false);
        expect_absent_reserved_or_whole(root, reports + "/pdf/" + name + ".pdf", false);
        for (const std::string &suffix : kSuffixes)
            expect_absent_reserved_or_whole(root, dest + "/" + name + suffix, false);
        // Unless the report and its signature are in place, the trecord is there to recover.
        std::string trecord = staging + "/" + name + "-2";
        bool safe = exists(reports + "/" + name + "_sign.xml") &&
                    fs::file_size(reports + "/" + name + ".xml") > 0;
        EXPECT_TRUE(safe || exists(trecord)) << "kill after " << ms << " ms";
    }
}

// A worker stopped by its CPU-time limit: a level-5 line with the task and the reason, the
// trecord kept, the daemon serving.
TEST_F(Worker, WorkerStoppedByItsLimitIsLoggedAndTheTrecordKept)
{
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start({"--worker-cpu", "1"})) << root.log();
    replay(task(6, "Limited", 1) + "6 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" +
           side_file("files.xml", 200000) + "]}\n" + end(6));
    std::string trecord = staging + "/Limited-6";
    ASSERT_TRUE(dax_test::wait_for_log(root, "recover it with: daxaudit report " + trecord,
                                       std::chrono::seconds(120)))
        << root.log();
    auto lines = dax_test::log_lines(root, "audit_worker: worker ");
    ASSERT_EQ(lines.size() >= 1, true) << root.log();
    std::string line = dax_test::log_lines(root, "recover it with")[0];
    EXPECT_NE(line.find(" 5 "), std::string::npos) << line;
    EXPECT_NE(line.find("task 6's report"), std::string::npos) << line;
    EXPECT_NE(line.find("CPU-time limit"), std::string::npos) << line;
    EXPECT_FALSE(finished(6));
    EXPECT_TRUE(exists(trecord));

    // Serving: a small task goes through whole.
    replay(task(7, "After", 3) + end(7));
    ASSERT_TRUE(dax_test::wait_until([&] { return finished(7); }, std::chrono::seconds(60)))
        << root.log();
    EXPECT_TRUE(verifies(reports + "/After.xml"));
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
