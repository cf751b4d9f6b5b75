// The daemon under a service manager, played by the test: a datagram socket bound as
// NOTIFY_SOCKET. READY=1 comes only once the event socket listens (never from a daemon that
// could not listen), WATCHDOG=1 keeps coming from the listener loop while it serves a stream
// of events and while it is idle, and STATUS= follows the tasks running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dax_test.h"
#include "evmclient.h"

namespace {

using dax_test::daemon_proc;
using dax_test::temp_root;

// The service manager's end: every datagram with the pid of the process that sent it.
class notify_socket {
  public:
    explicit notify_socket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        int on = 1;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }
    ~notify_socket() { close(fd_); }

    struct message {
        std::string text;
        pid_t pid = -1;
    };
    // The next datagram, or false at the deadline.
    bool next(message *out, std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        return dax_test::wait_until([&] { return receive(out); }, deadline);
    }

  private:
    bool receive(message *out)
    {
        char buf[4096];
        iovec iov{buf, sizeof buf - 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) return false;
        out->text.assign(buf, static_cast<size_t>(n));
        out->pid = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                out->pid = cred.pid;
            }
        return true;
    }

    std::string path_;
    int fd_ = -1;
};

bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Starts the daemon as a service manager would: NOTIFY_SOCKET and a watchdog of 400 ms.
bool start_notified(daemon_proc &d, const std::string &socket)
{
    setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    bool started = d.start();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    return started;
}

TEST(Notify, ReadyOnceListeningThenWatchdogWhileServing)
{
    temp_root root(false);
    root.use_in_process();
    notify_socket manager(root.path("/notify.sock"));
    daemon_proc d(root);
    ASSERT_TRUE(start_notified(d, root.path("/notify.sock"))) << root.log();

    notify_socket::message m;
    ASSERT_TRUE(manager.next(&m));
    EXPECT_EQ(m.pid, d.pid);
    EXPECT_TRUE(has_line(m.text, "READY=1")) << m.text; // the first word it says
    EXPECT_TRUE(has_line(m.text, "STATUS=0 tasks running")) << m.text;
    EXPECT_TRUE(dax_test::socket_accepts(root.path("/var/run/evm/class-3.sock")));

    // A stream of events keeps the loop busy: the watchdog is still fed, and the status
    // follows the task that the stream started.
    std::atomic<bool> stop{false};
    std::atomic<long> posted{0};
    std::thread sender([&] {
        int fd = evm_sender_open(3);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(evm_sender_post(fd, 1 << 16, "AUDIT_EVNT_TASK_START|{[Method=Copy]}"), 0);
        while (!stop && evm_sender_post(fd, 1 << 16 | 5, "AUDIT_EVNT_TASK_INFO|{[x=1]}") == 0)
            posted++;
        EXPECT_EQ(evm_sender_close(fd), 0);
    });
    int watchdogs = 0;
    bool status_seen = false;
    while ((watchdogs < 4 || !status_seen) && manager.next(&m)) {
        EXPECT_EQ(m.pid, d.pid);
        EXPECT_FALSE(has_line(m.text, "READY=1")) << m.text;
        watchdogs += has_line(m.text, "WATCHDOG=1");
        status_seen |= has_line(m.text, "STATUS=1 task running");
    }
    long during = posted;
    stop = true;
    sender.join();
    EXPECT_GE(watchdogs, 4);
    EXPECT_TRUE(status_seen);
    EXPECT_GT(during, 0);

    // Idle, the loop still wakes to feed it.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(manager.next(&m));
        EXPECT_TRUE(has_line(m.text, "WATCHDOG=1")) << m.text;
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(Notify, NoReadyFromADaemonThatCannotListen)
{
    temp_root root(false);
    dax_test::write_file(root.path("/var/run/evm"), "not a directory\n");
    notify_socket manager(root.path("/notify.sock"));
    daemon_proc d(root);
    EXPECT_FALSE(start_notified(d, root.path("/notify.sock")));
    EXPECT_EQ(d.wait_exit(), 0);
    notify_socket::message m;
    while (manager.next(&m, std::chrono::milliseconds(0)))
        EXPECT_FALSE(has_line(m.text, "READY=1")) << m.text;
    EXPECT_TRUE(dax_test::wait_for_log(root, "evm_listener_loop failed")) << root.log();
}

} // namespace
