// Event-manager client: the log line, its sinks and level, and the event socket in-process (a
// listener thread with a recording callback, senders posting to it): order per sender, text
// limits, the reply that counts events not accepted, idle connections, stale sockets, a
// failing subscription.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dax_test.h"
#include "evmclient.h"

namespace {

constexpr uint32_t CLASS = 3;

// Everything the recording callback saw; the loop runs on its own thread.
struct seen_event {
    int32_t word;
    std::string args;
};
std::mutex seen_mutex;
std::vector<seen_event> seen;
int32_t stop_word = INT32_MIN;
// An event with the text "block" holds the listener until then, as a long task end does.
std::chrono::steady_clock::time_point blocked_until;
std::atomic<bool> blocking{false};

// Records every event; an event whose text starts with "drop" is not accepted.
int record_event(evm_handle_t h, uint32_t)
{
    int32_t word = -1;
    char args[EVM_MAX_ARGS] = {};
    int rc = evm_get_event_args(h, &word, args, 0);
    if (rc != 0) return rc;
    if (word == stop_word) {
        evm_close(h);
        return 0;
    }
    if (strcmp(args, "block") == 0) {
        blocking = true;
        dax_test::wait_until([] { return std::chrono::steady_clock::now() >= blocked_until; });
        blocking = false;
    }
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back({word, args});
    // A refusal says why at level 4, as the daemon does; "warn" is a warning on an accepted event.
    if (strcmp(args, "warn") == 0) evm_log(4, __FILE__, __LINE__, "warned: %s", args);
    if (strncmp(args, "drop", 4) != 0) return 0;
    evm_log(4, __FILE__, __LINE__, "dropped: %s", args);
    return 1;
}

// Sets an environment variable for the scope (the listener reads its times at evm_init).
struct scoped_env {
    const char *name;
    scoped_env(const char *name, const char *value) : name(name) { setenv(name, value, 1); }
    ~scoped_env() { unsetenv(name); }
};

std::string socket_file(const dax_test::temp_root &root)
{
    return root.path("/var/run/evm/class-3.sock");
}

// A listener on the root's class-3 socket, run on a thread until stop() (a stop event).
class listener {
  public:
    explicit listener(const dax_test::temp_root &root)
    {
        root.use_in_process();
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        EXPECT_EQ(evm_init(&h_, nullptr), 0);
        EXPECT_EQ(evm_register_cb(h_, CLASS, record_event), 0);
        subscribed_ = evm_subscribe_raw(h_, CLASS);
        if (subscribed_ == 0) thread_ = std::thread([this] { result_ = evm_listener_loop(h_); });
    }
    ~listener()
    {
        stop();
        evm_free(h_);
    }
    int subscribed() const { return subscribed_; }
    int stop()
    {
        if (thread_.joinable()) {
            // The listener closes before it can confirm the stop event.
            EXPECT_EQ(evm_post_event(CLASS, stop_word, ""), -ECONNRESET);
            thread_.join();
        }
        return result_;
    }

  private:
    evm_handle_t h_ = nullptr;
    int subscribed_ = -1;
    int result_ = 0;
    std::thread thread_;
};

std::vector<seen_event> events_seen()
{
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen;
}

TEST(EvmLog, LineFormatAndFileSink)
{
    dax_test::temp_root root(false);
    std::string log = root.path("/evm.log");
    ASSERT_EQ(evm_set_log_sink(log.c_str(), 0), 0);
    time_t before = time(nullptr);
    evm_log(4, "sample.cpp", 123, "step %s failed: %d", "digest", -5);
    std::string long_text(5000, 'x');
    evm_log(0, "sample.cpp", 7, "%s", long_text.c_str());
    evm_log_async_safe(5, "handler.cpp", 9, "daxauditd(TERM)");
    // An event text may hold line breaks; the log line must stay one line.
    evm_log(0, "sample.cpp", 8, "text <%s>",
            "a\n2026-01-01T00:00:00Z daxauditd[1] 5 x.cpp:1: forged\r\x01\tend");
    time_t after = time(nullptr);
    ASSERT_EQ(evm_set_log_sink(nullptr, 1), 0);

    std::string text = dax_test::read_file(log);
    std::string pid = std::to_string(getpid());
    std::string name = program_invocation_short_name;
    std::regex line_re("(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) " + name + "\\[" + pid +
                       "\\] (\\d) ([a-z.]+):(\\d+): (.*)");
    struct Want {
        const char *level, *file, *line;
        std::string message;
    };
    const Want want[] = {{"4", "sample.cpp", "123", "step digest failed: -5"},
                         {"0", "sample.cpp", "7", long_text},
                         {"5", "handler.cpp", "9", "daxauditd(TERM)"},
                         {"0", "sample.cpp", "8",
                          "text <a\\n2026-01-01T00:00:00Z daxauditd[1] 5 x.cpp:1: "
                          "forged\\r\\x01\tend>"}};
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), std::size(want)) << text.substr(0, 400);
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i].substr(0, 200);
        EXPECT_EQ(m[2], want[i].level);
        EXPECT_EQ(m[3], want[i].file);
        EXPECT_EQ(m[4], want[i].line);
        EXPECT_EQ(m[5], want[i].message);
        // The time is UTC and current (the signal-safe line computes the date by hand).
        struct tm tm {};
        ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
        time_t logged = timegm(&tm);
        EXPECT_GE(logged, before);
        EXPECT_LE(logged, after);
    }
}

// Control bytes are found wherever they stand: the check reads eight bytes at a time, so each
// byte is tried at every place of a word and of the tail behind the last whole word.
TEST(EvmLog, EveryControlByteIsEscapedWhereverItStands)
{
    struct Case {
        char byte;
        const char *written;
    };
    static const Case cases[] = {
        {'\x01', "\\x01"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\x1f', "\\x1f"}, {'\x7f', "\\x7f"},
        {'\t', "\t"},      {' ', " "},    {'\x80', "\x80"}, {'\xff', "\xff"}, {'~', "~"},
    };
    dax_test::temp_root root(false);
    std::string log = root.path("/evm.log");
    ASSERT_EQ(evm_set_log_sink(log.c_str(), 0), 0);
    const std::string base = "abcdefghijklmnopqrs"; // two whole words and a tail of three
    std::vector<std::string> want;
    for (const Case &c : cases) {
        for (size_t at = 0; at < base.size(); at++) {
            std::string text = base;
            text[at] = c.byte;
            evm_log(0, "x.cpp", 1, "%s", text.c_str());
            want.push_back(base.substr(0, at) + c.written + base.substr(at + 1));
        }
    }
    ASSERT_EQ(evm_set_log_sink(nullptr, 1), 0);
    std::string text = dax_test::read_file(log);
    std::vector<std::string> got;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        size_t message = text.find("x.cpp:1: ", start) + 9;
        got.push_back(text.substr(message, end - message));
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "line " << i;
}

TEST(EvmLog, LinesBelowTheLevelAreDropped)
{
    dax_test::temp_root root(false);
    std::string log = root.path("/evm.log");
    ASSERT_EQ(evm_set_log_sink(log.c_str(), 0), 0);
    evm_set_log_level(4);
    evm_log(0, "a.cpp", 1, "detail %s", "examiner");
    evm_log(4, "a.cpp", 2, "step failed");
    evm_log_async_safe(0, "a.cpp", 3, "daxauditd(TERM)");
    evm_log(5, "a.cpp", 4, "service lost");
    evm_set_log_level(0);
    evm_log(0, "a.cpp", 5, "detail again");
    ASSERT_EQ(evm_set_log_sink(nullptr, 1), 0);
    std::string text = dax_test::read_file(log);
    EXPECT_EQ(text.find("examiner"), std::string::npos) << text;
    EXPECT_EQ(text.find("daxauditd(TERM)"), std::string::npos) << text;
    size_t failed = text.find("a.cpp:2: step failed"), lost = text.find("a.cpp:4: service lost"),
           again = text.find("a.cpp:5: detail again");
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(lost, std::string::npos) << text;
    ASSERT_NE(again, std::string::npos) << text;
    EXPECT_LT(failed, lost);
    EXPECT_LT(lost, again);
}

// A program that logs to a file shows its user the warnings: the file gets every line, standard
// error those of the echo level and above, each behind the lead (a terminal's erase-line).
TEST(EvmLog, EchoOfWarningsOnStandardError)
{
    dax_test::temp_root root(false);
    std::string log = root.path("/evm.log");
    struct Case {
        const char *label;
        bool to_file;
        int echo;     // echo level; the stderr sink uses the log level instead
        std::string want_stderr;
    };
    const Case cases[] = {
        {"file, warnings echoed", true, 1, "<L>a.cpp:2: step failed|<L>a.cpp:3: service lost|"},
        {"file, every line echoed", true, 0,
         "<L>a.cpp:1: detail|<L>a.cpp:2: step failed|<L>a.cpp:3: service lost|"},
        {"file, no echo", true, -1, ""},
        {"standard error as the sink, led too", false, -1,
         "<L>a.cpp:1: detail|<L>a.cpp:2: step failed|<L>a.cpp:3: service lost|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(log.c_str());
        ASSERT_EQ(evm_set_log_sink(c.to_file ? log.c_str() : nullptr, 1), 0);
        evm_set_log_echo(c.echo, "<L>");
        testing::internal::CaptureStderr();
        evm_log(0, "a.cpp", 1, "detail");
        evm_log(4, "a.cpp", 2, "step failed");
        evm_log(5, "a.cpp", 3, "service lost");
        std::string err = testing::internal::GetCapturedStderr();
        evm_set_log_echo(-1, nullptr);
        ASSERT_EQ(evm_set_log_sink(nullptr, 1), 0);
        // Each line as "<lead>file:line: message|", the time, name and level left out.
        std::string shown;
        for (size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string line = err.substr(start, end - start);
            size_t file = line.find("a.cpp");
            shown += line.substr(0, line.find("<L>") == 0 ? 3 : 0) +
                     (file == std::string::npos ? line : line.substr(file)) + "|";
        }
        EXPECT_EQ(shown, c.want_stderr) << err;
        if (c.to_file) {
            std::string text = dax_test::read_file(log);
            EXPECT_NE(text.find("a.cpp:1: detail"), std::string::npos) << text;
            EXPECT_NE(text.find("a.cpp:3: service lost"), std::string::npos) << text;
            EXPECT_EQ(text.find("<L>"), std::string::npos) << "the lead is for the terminal only";
        }
    }
}

TEST(EvmLog, UnopenableLogFileIsAnError)
{
    EXPECT_EQ(evm_set_log_sink("/nonexistent-dir/x.log", 0), -ENOENT);
}

TEST(EvmTransport, SocketModesAndFetchOutsideCallback)
{
    dax_test::temp_root root(false);
    listener l(root);
    ASSERT_EQ(l.subscribed(), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/var/run/evm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(socket_file(root).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    evm_handle_t idle = nullptr;
    ASSERT_EQ(evm_init(&idle, nullptr), 0);
    int32_t word = -1;
    char args[EVM_MAX_ARGS] = {};
    EXPECT_NE(evm_get_event_args(idle, &word, args, 0), 0);
    EXPECT_EQ(word, -1);
    evm_free(idle);
}

size_t open_fds()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

TEST(EvmTransport, EventsInOrderPerSenderFromTwoSenders)
{
    dax_test::temp_root root(false);
    size_t fds_before = open_fds();
    std::optional<listener> running(std::in_place, root);
    listener &l = *running;
    ASSERT_EQ(l.subscribed(), 0);
    constexpr int N = 2000;
    auto sender = [](int id) {
        int fd = evm_sender_open(CLASS);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < N; i++) {
            std::string text = "sender " + std::to_string(id) + " event " + std::to_string(i);
            ASSERT_EQ(evm_sender_post(fd, (id << 16) | i, text.c_str()), 0);
        }
        // Returns once the listener has handled every event of this connection.
        ASSERT_EQ(evm_sender_close(fd), 0);
    };
    std::thread a(sender, 1), b(sender, 2);
    a.join();
    b.join();
    std::vector<seen_event> got = events_seen();
    ASSERT_EQ(got.size(), 2u * N);
    int next[3] = {0, 0, 0};
    for (const seen_event &e : got) {
        int id = e.word >> 16, i = e.word & 0xffff;
        ASSERT_TRUE(id == 1 || id == 2) << e.word;
        ASSERT_EQ(i, next[id]) << "sender " << id;
        EXPECT_EQ(e.args, "sender " + std::to_string(id) + " event " + std::to_string(i));
        next[id]++;
    }
    EXPECT_EQ(l.stop(), -ENOTCONN);
    running.reset();
    EXPECT_EQ(open_fds(), fds_before); // every connection and the listener closed
    EXPECT_FALSE(dax_test::exists(socket_file(root)));
}

// A raw packet of exactly the given bytes, as a foreign sender might send it; the result of
// closing the connection (the count of events not accepted).
int send_raw(const dax_test::temp_root &root, const std::string &packet)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_file(root).c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    return evm_sender_close(fd);
}

std::string packet(int32_t word, const std::string &text)
{
    return std::string(reinterpret_cast<const char *>(&word), sizeof word) + text;
}

TEST(EvmTransport, ArgumentTextLimits)
{
    dax_test::temp_root root(false);
    std::string log = root.path("/evm.log");
    ASSERT_EQ(evm_set_log_sink(log.c_str(), 0), 0);
    listener l(root);
    ASSERT_EQ(l.subscribed(), 0);
    std::string full(1023, 'f'), over(1024, 'o'), huge(3000, 'h');

    struct Case {
        const char *name;
        std::string packet;
        bool delivered;
        std::string text;
        bool cut_logged;
    };
    const Case cases[] = {
        {"full text and NUL", packet(1, full + '\0'), true, full, false},
        {"full text, no NUL", packet(2, full), true, full, false},
        {"one byte over", packet(3, over), true, over.substr(0, 1023), true},
        {"far over", packet(4, huge + '\0'), true, huge.substr(0, 1023), true},
        {"empty text", packet(5, ""), true, "", false},
        {"no event word", std::string("ab"), false, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = events_seen().size();
        std::string log_before = dax_test::read_file(log);
        // A packet without an event word is not accepted, and the sender learns it.
        EXPECT_EQ(send_raw(root, c.packet), c.delivered ? 0 : 1);
        std::vector<seen_event> got = events_seen();
        std::string logged = dax_test::read_file(log).substr(log_before.size());
        if (c.delivered) {
            ASSERT_EQ(got.size(), before + 1);
            EXPECT_EQ(got.back().args, c.text);
        } else {
            EXPECT_EQ(got.size(), before);
            EXPECT_NE(logged.find("] 4 "), std::string::npos) << logged;
        }
        EXPECT_EQ(logged.find("cut to 1023 bytes") != std::string::npos, c.cut_logged) << logged;
    }

    // The sender side refuses an over-long text outright.
    EXPECT_EQ(evm_post_event(CLASS, 6, over.c_str()), -E2BIG);
    EXPECT_EQ(evm_post_event(CLASS, 7, full.c_str()), 0);
    EXPECT_EQ(events_seen().back().word, 7);
    l.stop();
    evm_set_log_sink(nullptr, 1);
}

// A sender that floods the listener with packets it cuts or drops: five lines of each kind,
// then one count per interval, and every packet accounted for.
TEST(EvmTransport, FloodsOfBadPacketsAreLoggedAFewAtATime)
{
    dax_test::temp_root root(false);
    std::string log = root.path("/evm.log");
    ASSERT_EQ(evm_set_log_sink(log.c_str(), 0), 0);
    scoped_env interval("DAXAUDIT_EVM_LOG_INTERVAL_MS", "100");
    listener l(root);
    ASSERT_EQ(l.subscribed(), 0);
    constexpr int N = 1000;
    int fd = evm_sender_open(CLASS);
    ASSERT_GE(fd, 0);
    std::string over = packet(1, std::string(2000, 'o'));
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(send(fd, over.data(), over.size(), 0), static_cast<ssize_t>(over.size()));
        ASSERT_EQ(send(fd, "ab", 2, 0), 2);
    }
    EXPECT_EQ(evm_sender_close(fd), N); // the packets without a word were not accepted
    struct Case {
        const char *line;
        const char *held;
    };
    static const Case cases[] = {
        {"cut to 1023 bytes", "cut event texts"},
        {"has no event word; dropped", "packets without an event word"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::regex held(".*\\] 4 .*: (\\d+) more " + std::string(c.held) + " from uid 0 suppressed");
        size_t lines = 0, counted = 0;
        // The count comes when the interval ends, with or without further packets.
        dax_test::wait_until([&] {
            lines = counted = 0;
            std::istringstream in(dax_test::read_file(log));
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (line.find(c.line) != std::string::npos) lines++;
                else if (std::regex_match(line, m, held)) counted += std::stoul(m[1]);
            }
            return lines + counted >= static_cast<size_t>(N);
        });
        EXPECT_EQ(lines, 5u);
        EXPECT_EQ(lines + counted, static_cast<size_t>(N));
    }
    l.stop();
    evm_set_log_sink(nullptr, 1);
}

TEST(EvmTransport, SenderLearnsHowManyEventsWereNotAccepted)
{
    dax_test::temp_root root(false);
    listener l(root);
    ASSERT_EQ(l.subscribed(), 0);
    struct Case {
        const char *name;
        std::vector<const char *> texts;
        int result;
    };
    const Case cases[] = {
        {"nothing sent", {}, 0},
        {"all accepted", {"a", "b", "c"}, 0},
        {"one dropped", {"drop"}, 1},
        {"dropped among accepted", {"a", "drop", "b", "drop", "drop", "c"}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = events_seen().size();
        int fd = evm_sender_open(CLASS);
        ASSERT_GE(fd, 0);
        for (const char *text : c.texts) ASSERT_EQ(evm_sender_post(fd, 1, text), 0);
        EXPECT_EQ(evm_sender_close(fd), c.result);
        // Every event was handled, in order, before the reply came.
        std::vector<seen_event> got = events_seen();
        ASSERT_EQ(got.size(), before + c.texts.size());
        for (size_t i = 0; i < c.texts.size(); i++) EXPECT_EQ(got[before + i].args, c.texts[i]);
    }
    EXPECT_EQ(evm_post_event(CLASS, 2, "drop"), 1);
    EXPECT_EQ(evm_post_event(CLASS, 2, "kept"), 0);

    // The reason is the first warning logged while an event that was not accepted was handled;
    // an accepted event's warnings are not a reason.
    const Case reasons[] = {
        {"accepted with a warning", {"warn"}, 0},
        {"the first refusal's", {"a", "warn", "drop", "drop2"}, 2},
    };
    const char *expected[] = {"", "dropped: drop"};
    for (size_t k = 0; k < std::size(reasons); k++) {
        SCOPED_TRACE(reasons[k].name);
        int fd = evm_sender_open(CLASS);
        ASSERT_GE(fd, 0);
        for (const char *text : reasons[k].texts) ASSERT_EQ(evm_sender_post(fd, 1, text), 0);
        char reason[64] = "x", where[256] = "x";
        EXPECT_EQ(evm_sender_close_reason(fd, reason, sizeof reason, where, sizeof where),
                  reasons[k].result);
        EXPECT_STREQ(reason, expected[k]);
        EXPECT_STRNE(where, "");
    }
}

TEST(EvmTransport, IdleConnectionsAreClosedOthersKept)
{
    dax_test::temp_root root(false);
    std::string log = root.path("/evm.log");
    ASSERT_EQ(evm_set_log_sink(log.c_str(), 0), 0);
    scoped_env idle_ms("DAXAUDIT_EVM_IDLE_MS", "1000");
    listener l(root);
    ASSERT_EQ(l.subscribed(), 0);
    const std::string closed_line = "sent nothing for 1 s; connection closed";

    // A sender that posts now and then keeps its connection; a silent one loses it.
    int idle = evm_sender_open(CLASS), busy = evm_sender_open(CLASS);
    ASSERT_GE(idle, 0);
    ASSERT_GE(busy, 0);
    size_t posted = 0;
    ASSERT_TRUE(dax_test::wait_until([&] {
        posted += evm_sender_post(busy, 1, "busy") == 0;
        return dax_test::read_file(log).find(closed_line) != std::string::npos;
    }));
    EXPECT_EQ(evm_sender_close(busy), 0);
    EXPECT_EQ(evm_sender_close(idle), -ETIMEDOUT);
    EXPECT_EQ(events_seen().size(), posted);

    // Events that wait behind a long callback are not silence: the connection that sent them
    // is served after it, however long it took.
    int blocker = evm_sender_open(CLASS), queued = evm_sender_open(CLASS);
    ASSERT_GE(blocker, 0);
    ASSERT_GE(queued, 0);
    blocked_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    ASSERT_EQ(evm_sender_post(blocker, 1, "block"), 0);
    ASSERT_TRUE(dax_test::wait_until([] { return blocking.load(); }));
    ASSERT_EQ(evm_sender_post(queued, 1, "waited"), 0);
    EXPECT_EQ(evm_sender_close(blocker), 0);
    EXPECT_EQ(evm_sender_close(queued), 0);
    ASSERT_FALSE(events_seen().empty());
    EXPECT_EQ(events_seen().back().args, "waited");
    std::string text = dax_test::read_file(log);
    size_t first = text.find(closed_line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(closed_line, first + 1), std::string::npos) << text;
    l.stop();
    evm_set_log_sink(nullptr, 1);
}

// A watched descriptor: its callback runs on the listener thread once per readable round, never
// without data, and events are served around it.
std::atomic<int> watch_wakeups{0};
void drain_watched(evm_handle_t h, int fd)
{
    char byte;
    while (read(fd, &byte, 1) == 1) {
    }
    if (++watch_wakeups == 2) evm_close(h); // the loop then returns
}

TEST(EvmTransport, WatchedDescriptorWakesTheLoop)
{
    dax_test::temp_root root(false);
    root.use_in_process();
    watch_wakeups = 0;
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    evm_handle_t h = nullptr;
    ASSERT_EQ(evm_init(&h, nullptr), 0);
    ASSERT_EQ(evm_register_cb(h, CLASS, record_event), 0);
    ASSERT_EQ(evm_subscribe_raw(h, CLASS), 0);
    ASSERT_EQ(evm_watch_fd(h, p[0], drain_watched), 0);
    int result = 0;
    std::thread loop([&] { result = evm_listener_loop(h); });

    ASSERT_EQ(write(p[1], "x", 1), 1);
    ASSERT_TRUE(dax_test::wait_until([] { return watch_wakeups.load() == 1; }));
    size_t before = events_seen().size();
    EXPECT_EQ(evm_post_event(CLASS, 1, "between"), 0);
    EXPECT_EQ(events_seen().size(), before + 1);
    EXPECT_EQ(watch_wakeups.load(), 1) << "a wakeup without data";
    ASSERT_EQ(write(p[1], "y", 1), 1);
    loop.join();
    EXPECT_EQ(result, -ENOTCONN);
    EXPECT_EQ(watch_wakeups.load(), 2);
    evm_free(h);
    close(p[0]);
    close(p[1]);
}

TEST(EvmTransport, NoDaemonAndStaleSocket)
{
    dax_test::temp_root root(false);
    root.use_in_process();
    EXPECT_EQ(evm_post_event(CLASS, 1, "x"), -ENOENT);

    // A socket file whose listener is gone, as a killed daemon leaves it.
    mkdir(root.path("/var/run/evm").c_str(), 0750);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_file(root).c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    EXPECT_EQ(evm_post_event(CLASS, 1, "x"), -ECONNREFUSED);

    listener l(root);
    ASSERT_EQ(l.subscribed(), 0);
    EXPECT_EQ(evm_post_event(CLASS, 1, "after"), 0);
    ASSERT_EQ(events_seen().size(), 1u);

    // A second listener on a live socket must not steal it.
    evm_handle_t other = nullptr;
    ASSERT_EQ(evm_init(&other, nullptr), 0);
    EXPECT_EQ(evm_subscribe_raw(other, CLASS), -EADDRINUSE);
    evm_free(other);
    EXPECT_EQ(evm_post_event(CLASS, 2, "still here"), 0);
    EXPECT_EQ(events_seen().size(), 2u);
}

TEST(EvmTransport, SubscriptionFailsWhenSocketDirectoryIsAFile)
{
    dax_test::temp_root root(false);
    root.use_in_process();
    dax_test::write_file(root.path("/var/run/evm"), "not a directory\n");
    evm_handle_t h = nullptr;
    ASSERT_EQ(evm_init(&h, nullptr), 0);
    ASSERT_EQ(evm_register_cb(h, CLASS, record_event), 0);
    EXPECT_LT(evm_subscribe_raw(h, CLASS), 0);
    EXPECT_LT(evm_listener_loop(h), 0); // returns at once instead of waiting forever
    evm_close(h);
    evm_free(h);
}

TEST(EvmTransport, UnknownPeerGroupIsAnError)
{
    EXPECT_EQ(evm_set_peer_group("no-such-group-daxtest"), -ENOENT);
    EXPECT_EQ(evm_set_peer_group("root"), 0);
    EXPECT_EQ(evm_set_peer_group(nullptr), 0);
}

} // namespace
