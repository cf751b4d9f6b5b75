// daxaudit send and replay against the real daemon: the event word they build, replay's
// escapes and skipped lines, and the refusals (bad numbers, long texts, malformed scripts,
// no daemon) that must leave the daemon without a single event.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dax_test.h"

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

TEST(Send, EventWordFromTaskAndType)
{
    temp_root root(false);
    daemon_proc d(root);
    ASSERT_TRUE(d.start()) << root.log();
    struct Case {
        const char *task, *type, *logged;
    };
    static const Case cases[] = {
        {"-1", "5", "task -1 out of range; event 5 dropped"},
        {"-32768", "0", "task -32768 out of range; event 0 dropped"},
        {"32767", "65535", "task 32767 out of range; event 65535 dropped"},
        {"20", "19", "task 20 out of range; event 19 dropped"},
        {"7", "5", "process_audit_event: task 7 is not running; event 5 dropped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        dax_test::run_result r = dax_test::daxaudit(root, {"send", c.task, c.type, "args"});
        ASSERT_EQ(r.status, 0) << r.err;
        // send returns once the daemon has handled the event.
        EXPECT_EQ(dax_test::log_lines(root, c.logged).size(), 1u) << root.log();
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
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
    EXPECT_EQ(text.substr(body + 1), "5 - two\nlines and a \\ backslash\n"
                                     "8 -   leading blanks kept after one separator\n"
                                     "7 - \n"
                                     "9 - C:\\dir\n\n");
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

} // namespace
