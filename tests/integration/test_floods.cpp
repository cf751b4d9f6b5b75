// Floods a sender with the event group's rights can aim at the real daemon: keys invented by
// the thousand, and events or side files that each cause a log line. Memory comes back once
// the task ends, and each flood costs the log a few lines and one count per interval.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "dax_test.h"

using dax_test::exists;
using dax_test::read_file;

namespace {

long rss_kb(pid_t pid)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

size_t line_count(const std::string &text)
{
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Lines above level 0: what a journal limit would weigh against genuine warnings.
size_t warning_count(const std::string &text)
{
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.find("] 4 ") != std::string::npos || line.find("] 5 ") != std::string::npos;
    return n;
}

// The sum of N over the log's lines "... N more <what> suppressed".
unsigned long suppressed(const std::string &log, const std::string &what)
{
    std::regex held(".*\\] 4 .*: (\\d+) more " + what + " suppressed");
    unsigned long n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, held)) n += std::stoul(m[1]);
    }
    return n;
}

class Floods : public ::testing::Test {
protected:
    dax_test::temp_root root;
    dax_test::daemon_proc daemon{root};

    void SetUp() override
    {
        // Intervals of the log's rate limits short enough to see them end.
        setenv("DAXAUDIT_EVM_LOG_INTERVAL_MS", "300", 1);
        bool started = daemon.start();
        unsetenv("DAXAUDIT_EVM_LOG_INTERVAL_MS");
        ASSERT_TRUE(started) << root.log();
    }
    // Replays the script; the status tells whether the daemon took every event.
    int replay(const std::string &script)
    {
        return dax_test::daxaudit(root, {"replay", "-"}, script).status;
    }
};

// Keys never seen before, 80 to an event: the daemon keeps none of them once the event is
// handled, and its report is made as ever.
TEST_F(Floods, InventedKeysCostNoMemoryOnceHandled)
{
    ASSERT_EQ(replay("1 0 AUDIT_EVNT_TASK_START|{[Method=Keys]}\n"), 0);
    long idle = rss_kb(daemon.pid);
    std::string script;
    for (int e = 0; e < 3000; e++) {
        script += "1 13 AUDIT_EVNT_TASK_DEST|{";
        for (int k = 0; k < 80; k++)
            script += "[k" + std::to_string(e) + "_" + std::to_string(k) + "=v]";
        script += "}\n";
    }
    // None names a Path: none is taken as a destination.
    EXPECT_EQ(replay(script), 1);
    long after = rss_kb(daemon.pid);
    RecordProperty("rss_idle_kb", std::to_string(idle));
    RecordProperty("rss_after_kb", std::to_string(after));
    // 240,000 keys interned for good took about 120 MB; now it is the noise of the allocator.
    // Under AddressSanitizer freed memory sits in its quarantine instead.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after - idle, 8 * 1024) << "idle " << idle << " kB, after " << after << " kB";
#endif
    ASSERT_EQ(replay("1 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[k0_0=kept][Bay=S1]}\n"
                     "1 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n"),
              0);
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <1>", std::chrono::minutes(2)))
        << root.log();
    EXPECT_NE(read_file(root.path("/var/log/dax_audit/Keys.xml")).find("k0_0=\"kept\""),
              std::string::npos);
    EXPECT_TRUE(daemon.running());
}

// 33,000 events for slots outside the table, for slots with no task, and destinations that
// are refused or beyond the table: a few lines, then counts, and every event is accounted for
// in the log.
TEST_F(Floods, DroppedEventsAreLoggedAFewAtATime)
{
    const std::string reports = root.path("/var/log/dax_audit");
    ASSERT_EQ(replay("5 0 AUDIT_EVNT_TASK_START|{[Method=Dests]}\n"), 0);
    struct Case {
        const char *what;
        std::function<std::string(int)> event;
        const char *line;
        const char *held;
        bool detail_per_event; // the event's own level-0 detail line stays, as for any event
    };
    const Case cases[] = {
        {"outside the table",
         [](int i) { return std::to_string(20 + i % 20) + " 5 AUDIT_EVNT_TASK_INFO_VERIFY|{}"; },
         "out of range; event 5 dropped", "events for tasks out of range from uid 0", false},
        {"idle slots",
         [](int i) { return std::to_string(6 + i % 14) + " 5 AUDIT_EVNT_TASK_INFO_VERIFY|{}"; },
         "is not running; event 5 dropped", "events for tasks not running from uid 0", false},
        {"destinations into the report area",
         [&](int i) {
             return "5 13 AUDIT_EVNT_TASK_DEST|{[Path=" + reports + "/d" + std::to_string(i) +
                    "]}";
         },
         "' refused: in the report area", "destinations refused or dropped from uid 0", true},
    };
    constexpr int kEvents = 33000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = line_count(root.log()), warnings_before = warning_count(root.log());
        std::string script;
        for (int i = 0; i < kEvents; i++) script += c.event(i) + "\n";
        EXPECT_EQ(replay(script), 1);
        // The interval ends on the listener's tick, events or not.
        ASSERT_TRUE(dax_test::wait_until([&] {
            return dax_test::log_lines(root, c.line).size() + suppressed(root.log(), c.held) >=
                   kEvents;
        })) << root.log().substr(0, 3000);
        std::string log = root.log();
        EXPECT_EQ(dax_test::log_lines(root, c.line).size() + suppressed(log, c.held),
                  static_cast<size_t>(kEvents));
        EXPECT_LE(warning_count(log) - warnings_before, 1000u);
        if (!c.detail_per_event) {
            EXPECT_LE(line_count(log) - before, 1000u);
        }
    }
    EXPECT_TRUE(daemon.running());
}

// A 1.8 MB side file of 100,000 elements with an undeclared prefix: ten of the library's
// messages and one count, and the report is still made from what the file holds.
TEST_F(Floods, LibraryMessagesAreBoundedPerSideFile)
{
    std::string side = root.dir + "/files.xml";
    {
        std::ofstream out(side);
        out << "<FileInfo><Destination Name=\"d\">";
        for (int i = 0; i < 100000; i++) out << "<p:File Name=\"f" << i << "\"/>";
        out << "</Destination></FileInfo>";
    }
    size_t before = line_count(root.log());
    ASSERT_EQ(replay("1 0 AUDIT_EVNT_TASK_START|{[Method=Prefix]}\n"
                     "1 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + side + "]}\n"
                     "1 19 AUDIT_EVNT_TASK_END|{[Result=Success]}\n"),
              0);
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <1>", std::chrono::minutes(2)))
        << root.log().substr(0, 3000);
    std::string log = root.log();
    EXPECT_LE(line_count(log) - before, 1000u);
    EXPECT_EQ(dax_test::log_lines(root, "Namespace prefix ... on ... is not defined").size() +
                  suppressed(log, "libxml2 messages about '" + side + "'"),
              100000u);
    EXPECT_EQ(dax_test::log_lines(root, "Namespace prefix").size(), 10u);
    EXPECT_FALSE(exists(side));
    EXPECT_TRUE(exists(root.path("/var/log/dax_audit/Prefix_sign.xml")));
}

} // namespace
