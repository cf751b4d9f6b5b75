// The real daxauditd under a temporary root: working areas, the stylesheet link, the three
// ways to end (term, crash, listener failure), the pid-file lock, the command line, detaching,
// the sender check and event order from two senders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dax_test.h"

namespace fs = std::filesystem;

namespace {

using dax_test::daemon_proc;
using dax_test::temp_root;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string link_target(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST(DaemonShell, AreasMadeParentsFirstAndNotRemade)
{
    temp_root root(false);
    {
        daemon_proc d(root);
        ASSERT_TRUE(d.start()) << root.log();
        std::vector<std::string> made = dax_test::log_lines(root, "Creating area: ");
        const char *areas[] = {"/var/run/dax_audit", "/var/log/dax_audit",
                               "/var/log/dax_audit/html", "/var/log/dax_audit/pdf"};
        ASSERT_EQ(made.size(), std::size(areas)) << root.log();
        for (size_t i = 0; i < made.size(); i++) {
            SCOPED_TRACE(areas[i]);
            EXPECT_NE(made[i].find("] 0 dax_auditd.cpp:"), std::string::npos) << made[i];
            EXPECT_TRUE(made[i].ends_with("Creating area: " + root.path(areas[i]))) << made[i];
            EXPECT_TRUE(fs::is_directory(root.path(areas[i])));
        }
        EXPECT_EQ(d.stop(SIGTERM), 0);
    }
    daemon_proc again(root);
    ASSERT_TRUE(again.start()) << root.log();
    EXPECT_EQ(dax_test::log_lines(root, "Creating area: ").size(), 4u);
    EXPECT_EQ(again.stop(SIGTERM), 0);
}

TEST(DaemonShell, AreasNotWritableByOthersWhateverTheUmask)
{
    temp_root root(false);
    mode_t old = umask(0);
    daemon_proc d(root);
    bool started = d.start();
    umask(old);
    ASSERT_TRUE(started) << root.log();
    for (const char *area : {"/var/run/dax_audit", "/var/log/dax_audit", "/var/log/dax_audit/html",
                             "/var/log/dax_audit/pdf", "/var/run/daxauditd.pid"}) {
        SCOPED_TRACE(area);
        struct stat st;
        ASSERT_EQ(stat(root.path(area).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(DaemonShell, StylesheetLink)
{
    enum class setup { none, link_elsewhere, dangling, regular_file, full_directory };
    struct Case {
        const char *name;
        setup what;
        bool keep_existing_link; // the link's old target stays
        bool failure_logged;
    };
    static const Case cases[] = {
        {"absent: made", setup::none, false, false},
        {"link to another file: kept", setup::link_elsewhere, true, false},
        {"dangling link: kept", setup::dangling, true, false},
        {"regular file: replaced", setup::regular_file, false, false},
        {"non-empty directory: fails, daemon runs on", setup::full_directory, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_root root(false);
        std::string link = root.path("/home/norvalis/audit.xslt");
        std::string target = root.path("/etc/norvalis/audit.xslt");
        std::string old_target;
        switch (c.what) {
        case setup::none:
            break;
        case setup::link_elsewhere:
            old_target = root.path("/etc/norvalis/other.xslt");
            dax_test::write_file(old_target, "<other/>");
            fs::create_symlink(old_target, link);
            break;
        case setup::dangling:
            old_target = root.path("/nowhere/audit.xslt");
            fs::create_symlink(old_target, link);
            break;
        case setup::regular_file:
            dax_test::write_file(link, "stale copy");
            break;
        case setup::full_directory:
            fs::create_directories(link);
            dax_test::write_file(link + "/keep", "x");
            break;
        }
        daemon_proc d(root);
        ASSERT_TRUE(d.start()) << root.log();
        std::vector<std::string> failed = dax_test::log_lines(root, "Creating symlink");
        if (c.failure_logged) {
            ASSERT_EQ(failed.size(), 1u) << root.log();
            EXPECT_NE(failed[0].find("] 5 dax_auditd.cpp:"), std::string::npos) << failed[0];
            EXPECT_TRUE(failed[0].ends_with("Creating symlink '" + target + "' to '" + link +
                                            "' - failed '" + strerror(EEXIST) + "'"))
                << failed[0];
            EXPECT_TRUE(fs::is_directory(link));
            // Still subscribed and handling events.
            dax_test::run_result r = dax_test::daxaudit(root, {"send", "99", "1", "x"});
            EXPECT_EQ(r.status, 1) << r.err; // handled: a task outside the table is dropped
            EXPECT_TRUE(dax_test::wait_for_log(root, "task 99 out of range"));
        } else {
            EXPECT_TRUE(failed.empty()) << root.log();
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(link_target(link), c.keep_existing_link ? old_target : target);
        }
        EXPECT_EQ(d.stop(SIGTERM), 0);
    }
}

TEST(DaemonShell, TermSignalsStopCleanly)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        temp_root root(false);
        daemon_proc d(root);
        ASSERT_TRUE(d.start()) << root.log();
        std::string pidfile = root.path("/var/run/daxauditd.pid");
        EXPECT_EQ(dax_test::read_file(pidfile), std::to_string(d.pid) + "\n");
        size_t before = lines_of(root.log()).size();
        EXPECT_EQ(d.stop(sig), 0);
        // The handler itself logs nothing; daemon_stop logs its tag.
        std::vector<std::string> lines = lines_of(root.log());
        ASSERT_EQ(lines.size(), before + 1) << root.log();
        EXPECT_TRUE(std::regex_match(lines.back(),
                                     std::regex(".*\\] 0 daemon\\.cpp:\\d+: daxauditd\\(TERM\\)")))
            << lines.back();
        EXPECT_FALSE(dax_test::exists(pidfile));
        EXPECT_FALSE(dax_test::exists(root.path("/var/run/evm/class-3.sock")));
    }
}

TEST(DaemonShell, FatalSignalsLeaveACrashLog)
{
    for (int sig : {SIGHUP, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        temp_root root(false);
        daemon_proc d(root);
        ASSERT_TRUE(d.start()) << root.log();
        pid_t pid = d.pid;
        std::string crash = root.path("/var/crash/daxauditd-" + std::to_string(pid) + "-" +
                                      std::to_string(sig) + ".log");
        // A crash log of an earlier process with the same pid is replaced, not extended.
        dax_test::write_file(crash, std::string(100000, '#'));
        EXPECT_EQ(d.stop(sig), 1);
        std::string text = dax_test::read_file(crash);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('#'), std::string::npos) << "old content kept";
        EXPECT_LE(lines_of(text).size(), 10u);
        struct stat st;
        ASSERT_EQ(stat(crash.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(dax_test::log_lines(root, "daxauditd(ERROR)").size(), 1u) << root.log();
        EXPECT_FALSE(dax_test::exists(root.path("/var/run/daxauditd.pid")));
    }
}

TEST(DaemonShell, ListenerLoopFailureStopsWithStatusZero)
{
    temp_root root(false);
    dax_test::write_file(root.path("/var/run/evm"), "a plain file where the sockets go\n");
    daemon_proc d(root);
    EXPECT_FALSE(d.start());
    EXPECT_EQ(d.wait_exit(), 0);
    // A root without a key: the key tried at start-up is the other loss of service logged.
    std::vector<std::string> critical = dax_test::log_lines(root, "] 5 ");
    ASSERT_EQ(critical.size(), 2u) << root.log();
    EXPECT_NE(critical[0].find("Auditor: signing key unusable: "), std::string::npos) << critical[0];
    EXPECT_TRUE(critical[1].ends_with("Auditor: evm_listener_loop failed; exiting")) << critical[1];
    std::vector<std::string> lines = lines_of(root.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("daxauditd(STOP)")) << root.log();
    EXPECT_FALSE(dax_test::exists(root.path("/var/run/daxauditd.pid")));
}

TEST(DaemonShell, SecondInstanceOnTheSameRootIsRefused)
{
    temp_root root(false);
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    dax_test::run_result r = dax_test::run({dax_test::bin("daxauditd"), "--foreground", "--root",
                                            root.dir, "--log-file", root.path("/second.log")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another daxauditd (pid " + std::to_string(d.pid) + ") is running"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(d.running());
    EXPECT_EQ(dax_test::read_file(root.path("/var/run/daxauditd.pid")),
              std::to_string(d.pid) + "\n");
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(DaemonShell, CommandLine)
{
    temp_root root(false);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "", "daxauditd: unknown option '--bogus'"},
        {{"--root"}, 2, "", "'--root' needs a value"},
        {{"--root", root.path("/missing")}, 2, "", "is not a directory"},
        {{"--foreground", "--root", root.dir, "--log-file", root.path("/no/dir/x.log")}, 2, "",
         "cannot open log file"},
        {{"--foreground", "--root", root.dir, "--event-group", "no-such-group-daxtest"}, 2, "",
         "no such group"},
        {{"--help"}, 0, "--passphrase-file PATH", ""},
        {{"--version"}, 0, "daxauditd ", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {dax_test::bin("daxauditd")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        dax_test::run_result r = dax_test::run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_FALSE(dax_test::exists(root.path("/var/run/daxauditd.pid")));
}

std::string proc_field(pid_t pid, int index)
{
    // /proc/PID/stat: "pid (comm) state ppid pgrp session ..."; comm may hold spaces.
    std::string stat = dax_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::vector<std::string> fields;
    std::string rest = stat.substr(close + 2);
    for (size_t start = 0, end; start < rest.size(); start = end + 1) {
        end = rest.find(' ', start);
        if (end == std::string::npos) end = rest.size();
        fields.push_back(rest.substr(start, end - start));
    }
    return index < static_cast<int>(fields.size()) ? fields[static_cast<size_t>(index)] : "";
}

TEST(DaemonShell, DetachesWithoutForeground)
{
    temp_root root(false);
    std::string pidfile = root.path("/var/run/daxauditd.pid");
    dax_test::run_result r = dax_test::run(
        {dax_test::bin("daxauditd"), "--root", root.dir, "--log-file", root.log_file()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(dax_test::wait_until([&] {
        return dax_test::exists(pidfile) &&
               dax_test::socket_accepts(root.path("/var/run/evm/class-3.sock"));
    })) << root.log();
    pid_t pid = std::stoi(dax_test::read_file(pidfile));
    ASSERT_GT(pid, 0);
    // Not a session or process-group leader (double fork after setsid), no terminal, in "/".
    EXPECT_NE(proc_field(pid, 3), std::to_string(pid)); // session
    EXPECT_EQ(proc_field(pid, 4), "0");                 // tty_nr
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(dax_test::wait_until([&] { return !dax_test::exists(pidfile); }));
    EXPECT_TRUE(dax_test::wait_until([&] {
        std::string state = proc_field(pid, 0);
        return state.empty() || state == "Z";
    }));
}

// Lets uid 65534 reach the root's event socket through the directories above it.
void open_path_for_others(const temp_root &root)
{
    chmod(root.dir.c_str(), 0755);
    chmod(root.path("/var").c_str(), 0755);
    chmod(root.path("/var/run").c_str(), 0755);
}

TEST(DaemonShell, SenderOfAnotherUserIsRefusedUnlessInTheEventGroup)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as uid 65534 with setpriv";
    if (!dax_test::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) missing";
    struct Case {
        const char *name;
        std::vector<std::string> daemon_args;
        bool accepted;
    };
    const Case cases[] = {
        {"unknown user", {}, false},
        {"member of the event group", {"--event-group", "nogroup"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_root root(false);
        open_path_for_others(root);
        daemon_proc d(root);
        ASSERT_TRUE(d.start(c.daemon_args)) << root.log();
        if (!c.accepted) {
            // Past the file modes, so that the daemon's own check is what refuses.
            chmod(root.path("/var/run/evm").c_str(), 0755);
            chmod(root.path("/var/run/evm/class-3.sock").c_str(), 0666);
        }
        dax_test::run_result r =
            dax_test::run({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
                           "--clear-groups", dax_test::bin("daxaudit"), "--root", root.dir, "send",
                           "77", "3", "from nobody"});
        if (c.accepted) {
            EXPECT_EQ(r.status, 1) << r.err; // handled: a task outside the table is dropped
            EXPECT_EQ(dax_test::log_lines(root, "task 77 out of range; event 3 dropped").size(), 1u)
                << root.log();
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("refused events from this user (uid 65534)"), std::string::npos)
                << r.err;
            std::vector<std::string> refused = dax_test::log_lines(root, "sender uid 65534");
            ASSERT_EQ(refused.size(), 1u) << root.log();
            EXPECT_NE(refused[0].find("] 4 "), std::string::npos);
            EXPECT_TRUE(dax_test::log_lines(root, "task 77").empty()) << root.log();
        }
        EXPECT_EQ(d.stop(SIGTERM), 0);
    }
}

TEST(DaemonShell, EventsArriveInOrderFromTwoSenders)
{
    temp_root root(false);
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    ASSERT_EQ(dax_test::daxaudit(root, {"send", "3", "0", "AUDIT_EVNT_TASK_START|{[Method=Order]}"})
                  .status,
              0);
    // Both senders stage lines in one task's trecord, each numbering its own.
    constexpr int N = 300;
    auto script = [](int sender) {
        std::string s;
        for (int i = 0; i < N; i++)
            s += "3 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[Sender=" + std::to_string(sender) +
                 "][Seq=" + std::to_string(i) + "]}\n";
        return s;
    };
    dax_test::run_result ra, rb;
    std::thread a([&] { ra = dax_test::daxaudit(root, {"replay", "-"}, script(0)); });
    std::thread b([&] { rb = dax_test::daxaudit(root, {"replay", "-"}, script(1)); });
    a.join();
    b.join();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    // replay returns once the daemon has handled its events: no waiting needed.
    std::regex staged("5 - AUDIT_EVNT_TASK_INFO_VERIFY\\|\\{\\[Sender=(\\d)\\]\\[Seq=(\\d+)\\]\\}");
    int next[2] = {0, 0};
    std::istringstream trecord(dax_test::read_file(root.path("/var/run/dax_audit/Order-3")));
    for (std::string line; std::getline(trecord, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, staged)) continue;
        int sender = std::stoi(m[1]);
        ASSERT_TRUE(sender == 0 || sender == 1);
        ASSERT_EQ(std::stoi(m[2]), next[sender]) << "sender " << sender;
        next[sender]++;
    }
    EXPECT_EQ(next[0], N);
    EXPECT_EQ(next[1], N);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

} // namespace
