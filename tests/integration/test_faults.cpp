// Faults and hostile input against the real daemon: a full disk, kill -9 in the middle of a
// task and of a task end, a burst of senders during a task end, planted symlinks, the pass
// phrase kept out of every output, safe modes, and a long run with flat memory and descriptors.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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

class Faults : public dax_test::daemon_test {
protected:
    // Lines of a file, newline kept on each.
    static std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A file-information side file big enough to keep a task end busy for a while.
    std::string big_side_file(int entries)
    {
        return dax_test::write_file_info(root.dir + "/files.xml", entries);
    }
};

long proc_status_kb(pid_t pid, const std::string &field)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Sockets among a process's descriptors (its listener, and a sender's connection while open).
size_t open_sockets(pid_t pid)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) n++;
    }
    return n;
}

// True once the daemon has no report worker and no sender connected: its descriptors are then
// the ones it holds for good.
bool daemon_idle(pid_t pid, size_t listening_sockets)
{
    std::string children =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return children.find_first_not_of(" \n") == std::string::npos &&
           open_sockets(pid) == listening_sockets;
}

size_t open_fds(pid_t pid)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        n++;
    }
    return n;
}

TEST_F(Faults, PassPhraseAppearsInNoOutput)
{
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    ASSERT_GE(root.passphrase.size(), 10u);
    std::string proc = "/proc/" + std::to_string(daemon.pid);
    EXPECT_EQ(read_file(proc + "/cmdline").find(root.passphrase), std::string::npos);
    EXPECT_EQ(read_file(proc + "/environ").find(root.passphrase), std::string::npos);

    dax_test::run_result r = dax_test::daxaudit(root, {"replay", "-"}, example());
    ASSERT_EQ(r.status, 0) << r.err;
    wait_finished(2);
    ASSERT_TRUE(exists(root.dir + "/mnt/dest1/2026-0142.pdf"));
    dax_test::run_result v = dax_test::daxaudit(
        root, {"verify", root.dir + "/mnt/dest1/2026-0142.xml", "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    ASSERT_EQ(daemon.stop(), 0);

    for (const std::string &text : {r.out, r.err, v.out, v.err})
        EXPECT_EQ(text.find(root.passphrase), std::string::npos);
    for (const auto &e : fs::recursive_directory_iterator(root.dir)) {
        if (!e.is_regular_file() || e.path() == root.passphrase_file) continue;
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(read_file(e.path()).find(root.passphrase), std::string::npos);
    }
}

TEST_F(Faults, NothingTheDaemonMakesIsWorldWritable)
{
    mode_t old = umask(0);
    dax_test::daemon_proc daemon{root};
    bool started = daemon.start();
    umask(old);
    ASSERT_TRUE(started) << root.log();
    replay(example());
    wait_finished(2);

    struct stat st;
    ASSERT_EQ(stat(root.path("/var/run/evm/class-3.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(stat(root.path("/var/run/evm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(stat(root.path("/var/run/daxauditd.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
    for (const std::string &p : {root.key_file, root.passphrase_file}) {
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    for (const std::string &top : {staging, reports, root.dir + "/mnt"})
        for (const auto &e : fs::recursive_directory_iterator(top)) {
            ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
            if (S_ISLNK(st.st_mode)) continue;
            EXPECT_EQ(st.st_mode & 0002, 0u) << e.path() << " " << std::oct << st.st_mode;
        }
    ASSERT_EQ(stat(reports.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u) << std::oct << st.st_mode;
}

TEST_F(Faults, SymlinkPlantedAtADeliveryTargetIsReplacedNotFollowed)
{
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    std::string victim = root.dir + "/victim";
    dax_test::write_file(victim, "precious\n");
    fs::create_directories(root.dir + "/mnt/dest1");
    for (const std::string &s : kSuffixes)
        fs::create_symlink(victim, root.dir + "/mnt/dest1/2026-0142" + s);

    replay(example());
    wait_finished(2);
    EXPECT_EQ(read_file(victim), "precious\n");
    for (const std::string &s : kSuffixes) {
        std::string target = root.dir + "/mnt/dest1/2026-0142" + s;
        SCOPED_TRACE(target);
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_TRUE(fs::is_regular_file(target));
    }
}

TEST_F(Faults, KillNineMidTaskKeepsTheTrecordAndReportRecoversIt)
{
    std::string trecord = staging + "/2026-0142-2";
    {
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start()) << root.log();
        replay(example(false));
        ASSERT_TRUE(dax_test::wait_until([&] {
            return read_file(trecord).find("[Result=Verified]") != std::string::npos;
        })) << root.log();
        ASSERT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
    }
    // Every line the daemon wrote is whole: the file ends with the last event's line end.
    std::string text = read_file(trecord);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(lines.front().rfind("0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis]", 0), 0u);
    EXPECT_NE(lines.back().find("[Result=Verified]"), std::string::npos);

    // A restarted daemon serves again, over the dead one's pid file and socket.
    dax_test::daemon_proc again{root};
    ASSERT_TRUE(again.start()) << root.log();
    replay("5 0 AUDIT_EVNT_TASK_START|{[Method=Wipe]}\n5 6 AUDIT_EVNT_TASK_INFO_WIPE|{[Pass=1]}\n");
    ASSERT_TRUE(dax_test::wait_until(
        [&] { return read_file(staging + "/Wipe-5").find("6 - AUDIT_EVNT_TASK_INFO_WIPE") !=
                     std::string::npos; }))
        << root.log();

    // The abandoned trecord becomes a signed report that verifies against the unit's key.
    dax_test::run_result r = dax_test::daxaudit(root, {"report", trecord});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(exists(trecord)) << "the trecord is kept unless --remove";
    dax_test::run_result v = dax_test::daxaudit(
        root, {"verify", reports + "/2026-0142.xml", "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(read_file(reports + "/2026-0142.xml").find("Verified"), std::string::npos);
    EXPECT_EQ(again.stop(), 0);
}

TEST_F(Faults, KillNineDuringATaskEndLeavesNoPartialFileUnderAFinalName)
{
    std::string side = big_side_file(300000);
    std::string trecord = staging + "/2026-0142-2";
    std::string script = example(false);
    script += "2 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + side + "]}\n";
    {
        dax_test::daemon_proc daemon{root};
        ASSERT_TRUE(daemon.start()) << root.log();
        replay(script);
        // A sender returns once its events are handled: the end goes out on a thread of its own.
        std::thread end([&] {
            dax_test::daxaudit(root, {"send", "2", "19", "AUDIT_EVNT_TASK_END|{[Result=Success]}"});
        });
        bool busy = dax_test::wait_for_log(root, "Processing audit report for task<2>");
        EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
        end.join();
        ASSERT_TRUE(busy) << root.log();
        ASSERT_TRUE(dax_test::log_lines(root, "Processed task finish").empty())
            << "the task end was over before the kill; the side file is too small";
    }
    // Whatever was under way, a file under a final name at a destination is a whole copy of
    // its source: delivery writes a temporary name and renames it.
    std::vector<std::string> src = {reports + "/html/2026-0142.html", reports + "/pdf/2026-0142.pdf",
                                    reports + "/2026-0142_sign.xml", reports + "/2026-0142.xml"};
    for (const char *dest : {"/mnt/dest1/2026-0142", "/mnt/dest2/2026-0142"})
        for (size_t i = 0; i < 4; i++) {
            std::string copy = root.dir + dest + kSuffixes[i];
            if (!exists(copy)) continue;
            SCOPED_TRACE(copy);
            EXPECT_EQ(read_file(copy), read_file(src[i]));
        }
    // The task's trecord is still there to recover from.
    ASSERT_TRUE(exists(trecord));
    EXPECT_NE(read_file(trecord).find("19 - AUDIT_EVNT_TASK_END"), std::string::npos);
    // The next start makes the report again and delivers it.
    dax_test::daemon_proc again{root};
    ASSERT_TRUE(again.start()) << root.log();
    ASSERT_TRUE(dax_test::wait_until([&] { return !exists(trecord); }, std::chrono::seconds(180)))
        << root.log();
    EXPECT_EQ(again.stop(), 0);
    for (const char *dest : {"/mnt/dest1/2026-0142", "/mnt/dest2/2026-0142"})
        for (size_t i = 0; i < 4; i++) {
            std::string copy = root.dir + dest + kSuffixes[i];
            SCOPED_TRACE(copy);
            ASSERT_TRUE(exists(copy));
            EXPECT_EQ(read_file(copy), read_file(src[i]));
        }
    dax_test::run_result v = dax_test::daxaudit(
        root, {"verify", root.dir + "/mnt/dest1/2026-0142.xml", "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_F(Faults, BurstFromSeveralSendersDuringATaskEndIsStagedWholeAndInOrder)
{
    constexpr int kSenders = 4, kEach = 25000;
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    std::string side = big_side_file(100000);
    replay("2 0 AUDIT_EVNT_TASK_START|{[Method=Copy]}\n"
           "2 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + side + "]}\n"
           "3 0 AUDIT_EVNT_TASK_START|{[Method=Burst]}\n"
           "2 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n");

    std::vector<std::thread> senders;
    std::vector<dax_test::run_result> results(kSenders);
    for (int s = 0; s < kSenders; s++)
        senders.emplace_back([&, s] {
            std::string script;
            for (int i = 0; i < kEach; i++)
                script += "3 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[Sender=" + std::to_string(s) +
                          "][Seq=" + std::to_string(i) + "]}\n";
            results[s] = dax_test::daxaudit(root, {"replay", "-"}, script);
        });
    for (std::thread &t : senders) t.join();
    for (const dax_test::run_result &r : results) ASSERT_EQ(r.status, 0) << r.err;

    std::string trecord = staging + "/Burst-3";
    ASSERT_TRUE(dax_test::wait_until(
        [&] { return lines_of(read_file(trecord)).size() == 1u + kSenders * kEach; },
        std::chrono::seconds(120)))
        << lines_of(read_file(trecord)).size();
    std::vector<int> next(kSenders, 0);
    std::vector<std::string> lines = lines_of(read_file(trecord));
    for (size_t i = 1; i < lines.size(); i++) {
        int s = -1, seq = -1;
        ASSERT_EQ(sscanf(lines[i].c_str(), "5 - AUDIT_EVNT_TASK_INFO_VERIFY|{[Sender=%d][Seq=%d]}",
                         &s, &seq), 2) << lines[i];
        ASSERT_TRUE(s >= 0 && s < kSenders);
        ASSERT_EQ(seq, next[s]) << "sender " << s << " out of order";
        next[s]++;
    }
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(Faults, ThousandTasksKeepMemoryAndDescriptorsFlat)
{
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    const size_t listening = open_sockets(daemon.pid);
    auto batch = [&](int first, int count) {
        std::string script;
        for (int i = first; i < first + count; i++) {
            std::string t = std::to_string(i % 20);
            script += t + " 0 AUDIT_EVNT_TASK_START|{[Method=Hash][CaseNumber=C" + std::to_string(i) + "]}\n";
            script += t + " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WDC][SerialNo=W" + std::to_string(i) + "]}\n";
            script += t + " 15 AUDIT_EVNT_TASK_INFO_HASH|{[Algorithm=MD5][Hash=9e107d9d372bb6826bd81d3542a419d6]}\n";
            script += t + " 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n";
        }
        replay(script);
        std::string last = "C" + std::to_string(first + count - 1);
        ASSERT_TRUE(dax_test::wait_until([&] { return exists(reports + "/pdf/" + last + ".pdf") &&
                                                      !exists(staging + "/" + last + "-" +
                                                              std::to_string((first + count - 1) % 20)); },
                                         std::chrono::seconds(600)))
            << root.log();
    };
    // A warm-up fills the caches that live for the whole process (fonts, stylesheet).
    // Under AddressSanitizer each report worker is several times slower: fewer tasks there,
    // still enough for a leak of one descriptor or one buffer per task to show.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kWarm = 20, kMore = 180;
#else
    constexpr int kWarm = 100, kMore = 900;
#endif
    batch(0, kWarm);
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <19>"));
    ASSERT_TRUE(dax_test::wait_until([&] { return daemon_idle(daemon.pid, listening); }));
    long rss_warm = proc_status_kb(daemon.pid, "VmRSS");
    size_t fds_warm = open_fds(daemon.pid);
    batch(kWarm, kMore);
    ASSERT_TRUE(dax_test::wait_until([&] { return daemon_idle(daemon.pid, listening); }));
    long rss_end = proc_status_kb(daemon.pid, "VmRSS");
    size_t fds_end = open_fds(daemon.pid);
    RecordProperty("rss_warm_kb", std::to_string(rss_warm));
    RecordProperty("rss_end_kb", std::to_string(rss_end));
    // A descriptor held for a moment (the status tick's temporary file, a worker's end being
    // reaped) can be counted at either sample; it comes back, while a leak of one descriptor
    // per task would show as hundreds more at the end.
    if (fds_end > fds_warm)
        dax_test::wait_until([&] { return (fds_end = open_fds(daemon.pid)) <= fds_warm; },
                             std::chrono::seconds(5));
    EXPECT_LE(fds_end, fds_warm);
    // Flat: nine times the warm-up's tasks may not grow memory by more than a few MB (about
    // 0.2 MB is seen). Under AddressSanitizer freed memory fills its quarantine (256 MB) and
    // resident memory creeps up regardless; there the in-process tests under LeakSanitizer and
    // the descriptor count above are the check.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rss_end - rss_warm, 8 * 1024) << "warm " << rss_warm << " kB, end " << rss_end << " kB";
#endif
    EXPECT_EQ(dax_test::log_lines(root, "Processed task finish").size(),
              static_cast<size_t>(kWarm + kMore));
    EXPECT_EQ(daemon.stop(), 0);
}

// A small file system for the staging and report directories, mounted for one test.
struct small_mount {
    std::string dir;
    bool mounted = false;
    small_mount(const std::string &d, const char *size) : dir(d)
    {
        fs::create_directories(dir);
        std::string opts = std::string("size=") + size + ",mode=0755";
        mounted = mount("daxtest", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~small_mount()
    {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

// Fills the file system of dir with one file; returns its path.
std::string fill(const std::string &dir)
{
    std::string path = dir + "/.filler";
    std::ofstream out(path, std::ios::binary);
    std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
    return path;
}

TEST_F(Faults, FullDiskLosesLinesLoudlyAndRecoversWhenSpaceReturns)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    small_mount run_fs(staging, "64k"), log_fs(reports, "2m");
    if (!run_fs.mounted || !log_fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::create_directories(reports + "/html");
    fs::create_directories(reports + "/pdf");

    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    replay("4 0 AUDIT_EVNT_TASK_START|{[Method=Copy]}\n");
    ASSERT_TRUE(dax_test::wait_until([&] { return exists(staging + "/Copy-4"); }));

    // Staging full: the lines that do not fit are lost with the level-5 text (28: ENOSPC),
    // the daemon goes on. Each is larger than what is left of the trecord's page.
    std::string filler = fill(staging);
    std::string pad(900, 'p'), lost;
    for (int i = 0; i < 5; i++)
        lost += "4 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Lost=" + std::to_string(i) + "][Pad=" + pad + "]}\n";
    dax_test::run_result lost_run = dax_test::daxaudit(root, {"replay", "-"}, lost);
    size_t failed = dax_test::log_lines(root, "Failed to write report in stagging <4, 28>").size();
    EXPECT_GE(failed, 1u) << root.log();
    // The sender is told how many of its lines were lost.
    EXPECT_EQ(lost_run.status, 1);
    EXPECT_NE(lost_run.err.find("did not accept " + std::to_string(failed) + " of 5 events"),
              std::string::npos)
        << lost_run.err;
    EXPECT_TRUE(daemon.running());

    // Space returns: the next lines are staged whole, and the task ends in a signed report that
    // holds every line that was written and no piece of those that were not.
    fs::remove(filler);
    replay("4 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Kept=yes]}\n"
           "4 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n");
    wait_finished(4);
    std::string report = read_file(reports + "/Copy.xml");
    EXPECT_NE(report.find("Kept=\"yes\""), std::string::npos) << report;
    size_t kept_lost = 0;
    for (size_t at = 0; (at = report.find("Lost=\"", at)) != std::string::npos; at++) kept_lost++;
    EXPECT_EQ(kept_lost + failed, 5u) << report;
    for (size_t at = 0; (at = report.find("Pad=\"", at)) != std::string::npos; at++)
        EXPECT_EQ(report.compare(at + 5, pad.size() + 1, pad + "\""), 0) << "a torn line";
    dax_test::run_result v =
        dax_test::daxaudit(root, {"verify", reports + "/Copy.xml", "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out << v.err;

    // Report directory full: the writer's texts, an unsigned or partial report, a live daemon.
    filler = fill(reports);
    replay("6 0 AUDIT_EVNT_TASK_START|{[Method=Wipe]}\n"
           "6 6 AUDIT_EVNT_TASK_INFO_WIPE|{[Pass=1][Pattern=Zeros]}\n"
           "6 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n");
    wait_finished(6);
    EXPECT_FALSE(dax_test::log_lines(root, "generate_report:").empty() &&
                 dax_test::log_lines(root, "failed to generate").empty())
        << root.log();
    EXPECT_TRUE(daemon.running());

    // And once space is back, a task goes through whole again.
    fs::remove(filler);
    replay("7 0 AUDIT_EVNT_TASK_START|{[Method=Trim]}\n"
           "7 17 AUDIT_EVNT_TASK_INFO_TRIM|{[Bay=S2][Trimmed=yes]}\n"
           "7 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n");
    wait_finished(7);
    v = dax_test::daxaudit(root, {"verify", reports + "/Trim.xml", "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
