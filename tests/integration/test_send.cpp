// daxaudit send and replay against the real daemon: the event word they build, the exit status
// that says whether the daemon accepted each event, replay's escapes and skipped lines, the
// refusals (bad numbers, long texts, malformed scripts, no daemon) that must leave the daemon
// without a single event, the log level, and the bounds on senders: root and other users keep
// posting while one user holds connections and another floods the socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dax_test.h"
#include "evmclient.h"

namespace fs = std::filesystem;

namespace {

using dax_test::daemon_proc;
using dax_test::temp_root;

// Lines of the daemon's log that show an event arriving (dispatched, dropped or refused).
size_t event_lines(const temp_root &root)
{
    return dax_test::log_lines(root, "out of range").size() +
           dax_test::log_lines(root, "is not running").size() +
           dax_test::log_lines(root, "Flushing event").size();
}

TEST(Send, NoDaemonListening)
{
    temp_root root(false);
    std::string sock = root.path("/var/run/evm/class-3.sock");
    dax_test::run_result r = dax_test::daxaudit(root, {"send", "1", "5", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "daxaudit: send: no daemon listening on " + sock + "\n");
    r = dax_test::daxaudit(root, {"replay", "-"}, "1 5 x\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no daemon listening on " + sock), std::string::npos) << r.err;

    // After an orderly stop the daemon is gone just the same.
    {
        daemon_proc d(root);
        ASSERT_TRUE(d.start()) << root.log();
        EXPECT_EQ(d.stop(SIGTERM), 0);
    }
    r = dax_test::daxaudit(root, {"send", "1", "5", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no daemon listening"), std::string::npos) << r.err;
}

TEST(Send, ExitStatusSaysWhetherTheEventWasAccepted)
{
    temp_root root(false);
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    std::string dest = "AUDIT_EVNT_TASK_DEST|{[Path=" + root.path("/mnt/d1/x") + "]}";
    // In order: each row runs against the state the rows before it left.
    struct Case {
        const char *task, *type;
        std::string args;
        int status;
        const char *logged;
    };
    const Case cases[] = {
        {"-1", "5", "x", 1, "task -1 out of range; event 5 dropped"},
        {"-32768", "0", "x", 1, "task -32768 out of range; event 0 dropped"},
        {"32767", "65535", "x", 1, "task 32767 out of range; event 65535 dropped"},
        {"20", "19", "x", 1, "task 20 out of range; event 19 dropped"},
        {"7", "5", "x", 1, "process_audit_event: task 7 is not running; event 5 dropped"},
        {"7", "19", "x", 1, "process_audit_event: task 7 is not running; event 19 dropped"},
        {"7", "13", "AUDIT_EVNT_TASK_DEST|{[NoPath=1]}", 1, "Processing Event: "},
        {"7", "0", "AUDIT_EVNT_TASK_START|{[Method=Copy]}", 0, "Creating staging audit report"},
        {"7", "5", "AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1]}", 0, "Flushing event to trecord <7, 5"},
        {"7", "13", dest, 0, "Adding destination path(0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.task) + " " + c.type);
        size_t before = dax_test::log_lines(root, c.logged).size();
        dax_test::run_result r = dax_test::daxaudit(root, {"send", c.task, c.type, c.args});
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("the daemon did not accept the event (task " +
                                 std::to_string(atoi(c.task)) + ", type " + c.type + ")"),
                      std::string::npos)
                << r.err;
            // The daemon's own reason (its warning; a refusal logged as progress only gives
            // none), and where its log is.
            bool warned = std::string(c.logged) != "Processing Event: ";
            EXPECT_NE(r.err.find(warned ? c.logged : "): no reason given; "), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("; its log: " + root.log_file()), std::string::npos) << r.err;
        }
        // send returns once the daemon has handled the event.
        EXPECT_EQ(dax_test::log_lines(root, c.logged).size(), before + 1) << root.log();
    }

    // A replay counts what was not accepted and goes on with the rest.
    dax_test::run_result r =
        dax_test::daxaudit(root, {"replay", "-"}, "7 5 one\n8 5 idle\n7 5 two\n30 5 far\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("replay: standard input: the daemon did not accept 2 of 4 events; the "
                         "first: process_audit_event: task 8 is not running; event 5 dropped; "
                         "its log: " + root.log_file()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dax_test::log_lines(root, "Flushing event to trecord <7, 5 - t").size(), 1u);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(Send, DaemonGoneBeforeConfirmingIsAFailure)
{
    temp_root root(false);
    root.use_in_process();
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    // The event is queued but never handled: the daemon is stopped, then killed.
    ASSERT_EQ(kill(d.pid, SIGSTOP), 0);
    int fd = evm_sender_open(3);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(evm_sender_post(fd, 1 << 16 | 5, "never handled"), 0);
    EXPECT_EQ(d.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(evm_sender_close(fd), -ECONNRESET);
}

TEST(Send, LogLevelKeepsDetailOutOfTheLog)
{
    temp_root root(false);
    daemon_proc d(root);
    ASSERT_TRUE(d.start({"--log-level", "4"})) << root.log();
    struct Send {
        const char *task, *type, *args;
        int status;
    };
    static const Send sends[] = {
        {"1", "0", "AUDIT_EVNT_TASK_START|{[Method=Copy][Examiner=Jane Roe]}", 0},
        {"1", "5", "AUDIT_EVNT_X|{[Note=case secret]}", 0},
        {"2", "5", "x", 1}, // not running: dropped with a level-4 line
    };
    for (const Send &e : sends)
        EXPECT_EQ(dax_test::daxaudit(root, {"send", e.task, e.type, e.args}).status, e.status);
    // Staged all the same: only the log leaves the detail out.
    EXPECT_NE(dax_test::read_file(root.path("/var/run/dax_audit/Copy-1")).find("case secret"),
              std::string::npos);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    std::string log = root.log();
    EXPECT_EQ(log.find("Jane Roe"), std::string::npos) << log;
    EXPECT_EQ(log.find("case secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("] 0 "), std::string::npos) << log;
    EXPECT_NE(log.find("task 2 is not running; event 5 dropped"), std::string::npos) << log;

    struct Case {
        const char *value, *err;
    };
    static const Case bad[] = {
        {"9", "option '--log-level' wants a level 0..5, not '9'"},
        {"-1", "not '-1'"},
        {"4x", "not '4x'"},
        {"", "option '--log-level' needs a value"},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.value);
        dax_test::run_result r = dax_test::run(
            {dax_test::bin("daxauditd"), "--foreground", "--root", root.dir, "--log-level", c.value});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST(Send, RefusalsSendNothing)
{
    temp_root root(false);
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    std::string script = root.path("/script.events");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char *err;
    };
    const Case cases[] = {
        {{"send", "x", "1"}, "", "bad task number 'x'"},
        {{"send", "32768", "1"}, "", "bad task number '32768'"},
        {{"send", "1", "65536"}, "", "bad event type '65536'"},
        {{"send", "1", "-1"}, "", "bad event type '-1'"},
        {{"send", "1", "5x"}, "", "bad event type '5x'"},
        {{"send", "1"}, "", "expected TASK TYPE [ARGS]"},
        {{"send", "1", "2", "a", "b"}, "", "quote ARGS"},
        {{"send", "1", "5", std::string(1024, 'a')}, "", "1024 bytes is longer than 1023"},
        {{"replay", "-"}, "99 1 ok\n99 2 ok\n\n99 x bad\n", "line 4: bad event type 'x'"},
        {{"replay", "-"}, "99 1 ok\n99\n", "line 2: expected TASK TYPE [ARGS]"},
        {{"replay", "-"}, "99 1 " + std::string(1020, 'a') + "\\n\\n\\n\\n\n",
         "line 1: argument text of 1024 bytes"},
        {{"replay", "-"}, "99 1 ok\n#! pause 0\n", "line 2: bad pause '0'"},
        {{"replay", "--pace", "-"}, "#! pause 21\n99 1 ok\n", "line 1: bad pause '21'"},
        {{"replay", "-"}, "99 1 ok\n  #! pause 1.5\n", "line 2: bad pause '1.5'"},
        {{"replay", root.path("/missing.events")}, "", "cannot open"},
        {{"replay"}, "", "expected one FILE or -"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        dax_test::run_result r = dax_test::daxaudit(root, c.args, c.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(event_lines(root), 0u) << root.log();
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(Send, ReplayEscapesCommentsAndOneSeparator)
{
    temp_root root;
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    std::string script = "# a task with odd texts\n"
                         "\n"
                         "   # an indented comment\n"
                         "#! pause 20\n" // waited out only with --pace
                         "1 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=ESC-1]}\n"
                         "1 5 two\\nlines and a \\\\ backslash\r\n"
                         "1\t8\t  leading blanks kept after one separator\n"
                         "1 7\n"
                         "1 9 C:\\dir\\n\n";
    std::string file = root.path("/task.events");
    dax_test::write_file(file, script);
    dax_test::run_result r = dax_test::daxaudit(root, {"replay", file});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string trecord;
    for (const fs::directory_entry &e : fs::directory_iterator(root.path("/var/run/dax_audit")))
        if (e.path().filename().string().ends_with("-1")) trecord = e.path();
    ASSERT_FALSE(trecord.empty()) << root.log();
    std::string text = dax_test::read_file(trecord);
    size_t body = text.find('\n');
    ASSERT_NE(body, std::string::npos) << text;
    // The escaped newlines reach the daemon, which stages each event as one line.
    EXPECT_EQ(text.substr(body + 1), "5 - two lines and a \\ backslash\n"
                                     "8 -   leading blanks kept after one separator\n"
                                     "7 - \n"
                                     "9 - C:\\dir \n");
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// Runs fn in a child process as uid and gid (no supplementary groups); returns its pid. The
// child's exit status is fn's result.
template <typename Fn> pid_t fork_as(uid_t uid, gid_t gid, Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(120);
        _exit(fn());
    }
    return pid;
}

// The child's exit status; a child still running at the deadline is killed.
int wait_child(pid_t pid)
{
    int status = 0;
    if (!dax_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe between the test and a child; both ends closed on destruction.
struct channel {
    int fd[2] = {-1, -1};
    channel() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~channel()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // From a child: no test assertions there.
    bool put(const void *data, size_t n) { return write(fd[1], data, n) == ssize_t(n); }
    // Waits for n bytes with a deadline; false at the deadline or at the end of the pipe.
    bool get(void *data, size_t n, int deadline_ms = 60000)
    {
        pollfd p{fd[0], POLLIN, 0};
        return poll(&p, 1, deadline_ms) == 1 && read(fd[0], data, n) == ssize_t(n);
    }
    void close_write()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

// Refusals of one uid as the log tells them: lines of their own, plus the counts of the lines
// held back.
struct refusal_count {
    size_t lines = 0;
    unsigned long suppressed = 0;
};
refusal_count refusals_logged(const temp_root &root, unsigned uid, const std::string &reason)
{
    refusal_count c;
    std::regex line(".*\\] 4 .*sender uid " + std::to_string(uid) + " \\(pid \\d+\\) " + reason);
    std::regex held(".*\\] 4 .*: (\\d+) more refused connections from uid " + std::to_string(uid) +
                    " suppressed");
    std::istringstream in(root.log());
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, line))
            c.lines++;
        else if (std::regex_match(text, m, held))
            c.suppressed += std::stoul(m[1]);
    }
    return c;
}

// One user holds 300 connections while another, not allowed to post, floods the socket with
// connects: root and a third user still post, the holder gets exactly its 16 connections, and
// the log says each refusal once, as its own line or within a count.
TEST(Send, OthersKeepPostingWhileOneUserHoldsAndAnotherFloods)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as other users";
    constexpr uid_t HOLDER = 65534, FLOODER = 65533, OTHER = 65532;
    constexpr gid_t EVENT_GID = 65534; // nogroup, the event group below
    constexpr int HELD = 300, LIMIT = 16;
    temp_root root(false);
    root.use_in_process();
    setenv("DAXAUDIT_EVM_LOG_INTERVAL_MS", "500", 1);
    setenv("DAXAUDIT_EVM_IDLE_MS", "600000", 1); // the holder's connections stay while held
    daemon_proc d(root);
    bool started = d.start({"--event-group", "nogroup"});
    unsetenv("DAXAUDIT_EVM_LOG_INTERVAL_MS");
    unsetenv("DAXAUDIT_EVM_IDLE_MS");
    ASSERT_TRUE(started) << root.log();
    // Past the file modes, so that the daemon's own checks are what refuse the flooder.
    for (const char *dir : {"", "/var", "/var/run", "/var/run/evm"})
        chmod(root.path(dir).c_str(), 0755);
    std::string sock = root.path("/var/run/evm/class-3.sock");
    chmod(sock.c_str(), 0666);

    channel held, release_holder, holder_counts;
    pid_t holder = fork_as(HOLDER, EVENT_GID, [&] {
        release_holder.close_write(); // its end is the test's: closing it releases the holder
        std::vector<int> fds;
        for (int i = 0; i < HELD; i++) {
            int fd = evm_sender_open(3);
            if (fd < 0) return 10;
            fds.push_back(fd);
        }
        held.put("h", 1);
        char c;
        while (read(release_holder.fd[0], &c, 1) > 0) {
        }
        int counts[2] = {0, 0}; // kept, refused as one too many
        for (int fd : fds) {
            int rc = evm_sender_close(fd);
            counts[0] += rc == 0;
            counts[1] += rc == -EUSERS;
        }
        holder_counts.put(counts, sizeof counts);
        return 0;
    });
    char byte;
    ASSERT_TRUE(held.get(&byte, 1)) << "the holder could not connect";

    channel flooding, stop_flood, flood_count;
    pid_t flooder = fork_as(FLOODER, FLOODER, [&] {
        stop_flood.close_write();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        long connects = 0;
        for (;;) {
            pollfd p{stop_flood.fd[0], POLLIN, 0};
            if (poll(&p, 1, 0) != 0) break;
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            connects += connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            close(fd);
            if (connects == 200) flooding.put("f", 1);
        }
        flood_count.put(&connects, sizeof connects);
        return 0;
    });
    ASSERT_TRUE(flooding.get(&byte, 1)) << "the flooder could not connect";

    // During both: root, and another member of the event group, post and are accepted.
    dax_test::run_result r =
        dax_test::daxaudit(root, {"send", "1", "0", "AUDIT_EVNT_TASK_START|{[Method=Copy]}"});
    EXPECT_EQ(r.status, 0) << r.err;
    pid_t other = fork_as(OTHER, EVENT_GID, [] {
        int rc = evm_post_event(3, 1 << 16 | 5, "from another user");
        return rc == 0 ? 0 : rc > 0 ? 100 : -rc;
    });
    EXPECT_EQ(wait_child(other), 0);

    stop_flood.close_write();
    release_holder.close_write();
    long connects = 0;
    EXPECT_TRUE(flood_count.get(&connects, sizeof connects));
    EXPECT_EQ(wait_child(flooder), 0);
    int counts[2] = {0, 0};
    EXPECT_TRUE(holder_counts.get(counts, sizeof counts));
    EXPECT_EQ(wait_child(holder), 0);
    EXPECT_EQ(counts[0], LIMIT);
    EXPECT_EQ(counts[1], HELD - LIMIT);
    EXPECT_EQ(dax_test::log_lines(root, "trecord <1, 5 - from another user").size(), 1u);

    // Every refusal is in the log exactly once, most of them within a count.
    refusal_count holder_log, flood_log;
    bool told = dax_test::wait_until([&] {
        holder_log = refusals_logged(root, HOLDER, "already holds 16 connections; refused");
        flood_log = refusals_logged(root, FLOODER, "not allowed to post events; refused");
        return holder_log.lines + holder_log.suppressed == size_t(HELD - LIMIT) &&
               flood_log.lines + flood_log.suppressed == size_t(connects);
    });
    EXPECT_TRUE(told) << "holder " << holder_log.lines << "+" << holder_log.suppressed
                      << ", flooder " << flood_log.lines << "+" << flood_log.suppressed << " of "
                      << connects;
    EXPECT_LE(holder_log.lines, 10u);
    EXPECT_LT(flood_log.lines, size_t(connects) / 4) << connects;
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

} // namespace
