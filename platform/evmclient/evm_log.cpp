// The unit's log as this event-manager client keeps it: one line per call, written whole with a
// single write(2) to the log file or standard error, or handed to syslog. Owns the log sink
// and the lowest level logged, and for a program that logs to a file, which lines it also shows
// on standard error.
// Line: "2026-12-16T14:03:07Z daxauditd[PID] <level> file.cpp:123: message".
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "evm_internal.h"
#include "evmclient.h"

namespace {

enum class log_sink { unset, file, stderr_fd, syslog };

std::atomic<log_sink> sink{log_sink::unset};
std::atomic<int> min_level{0};
// Lines of this level and above also go to standard error when the sink is a file (-1: none).
std::atomic<int> echo_level{-1};
// Written before each line that goes to standard error (a terminal's erase-line, so that a
// progress line there does not run into the log line); null: nothing.
std::atomic<const char *> stderr_lead{nullptr};
std::atomic<int> sink_fd{-1};
// The log file's path, for a sender told where to look (set with the sink, read by the
// listener thread only).
char sink_path[512];
// While a callback handles an event: where the first line of level 4 or 5 goes, so that a
// sender whose event was not accepted learns the daemon's reason.
thread_local char *reason_buf = nullptr;
thread_local size_t reason_size = 0;
// A datagram socket to /dev/log, for lines written from signal handlers in syslog mode.
std::atomic<int> syslog_fd{-1};
std::atomic<pid_t> cached_pid{0};
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

void reset_pid_after_fork() { cached_pid.store(0, std::memory_order_relaxed); }

pid_t log_pid()
{
    pid_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void install_atfork() { pthread_atfork(nullptr, nullptr, reset_pid_after_fork); }

const char *program_name()
{
    const char *name = program_invocation_short_name;
    return name && *name ? name : "daxauditd";
}

// Appends text to buf[*pos, size) and keeps *pos at most size; async-signal-safe.
void put_text(char *buf, size_t size, size_t *pos, const char *text)
{
    while (*text && *pos < size) buf[(*pos)++] = *text++;
}

void put_uint(char *buf, size_t size, size_t *pos, unsigned long long v, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < width) digits[n++] = '0';
    while (n > 0 && *pos < size) buf[(*pos)++] = digits[--n];
}

void put_int(char *buf, size_t size, size_t *pos, long long v)
{
    if (v < 0) {
        put_text(buf, size, pos, "-");
        put_uint(buf, size, pos, static_cast<unsigned long long>(-(v + 1)) + 1, 1);
    } else {
        put_uint(buf, size, pos, static_cast<unsigned long long>(v), 1);
    }
}

// "YYYY-MM-DDTHH:MM:SSZ" of t, computed without the C library's time zone machinery so that a
// signal handler may call it (civil date from days since the epoch).
void put_utc(char *buf, size_t size, size_t *pos, time_t t)
{
    long long days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    put_uint(buf, size, pos, static_cast<unsigned long long>(year), 4);
    put_text(buf, size, pos, "-");
    put_uint(buf, size, pos, static_cast<unsigned long long>(month), 2);
    put_text(buf, size, pos, "-");
    put_uint(buf, size, pos, static_cast<unsigned long long>(day), 2);
    put_text(buf, size, pos, "T");
    put_uint(buf, size, pos, static_cast<unsigned long long>(secs / 3600), 2);
    put_text(buf, size, pos, ":");
    put_uint(buf, size, pos, static_cast<unsigned long long>(secs / 60 % 60), 2);
    put_text(buf, size, pos, ":");
    put_uint(buf, size, pos, static_cast<unsigned long long>(secs % 60), 2);
    put_text(buf, size, pos, "Z");
}

// The time text of the current second, kept per thread: the lines of a busy second share it.
// seq is odd while the text is rewritten. A signal handler's line may interrupt a rewrite or be
// the rewrite that interrupts a copy; either side then sees seq move and makes its own text.
struct utc_text_cache {
    volatile sig_atomic_t seq = 0;
    time_t t = -1;
    size_t len = 0;
    char text[32];
};
thread_local utc_text_cache utc_cache;

void put_utc_now(char *buf, size_t size, size_t *pos)
{
    const time_t t = time(nullptr);
    utc_text_cache &c = utc_cache;
    sig_atomic_t s = c.seq;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!(s & 1) && c.t != t) {
        c.seq = s + 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        c.len = 0;
        put_utc(c.text, sizeof c.text, &c.len, t);
        c.t = t;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        c.seq = s + 2;
        s += 2;
    }
    if (!(s & 1) && c.t == t) {
        size_t start = *pos;
        size_t n = c.len < size - start ? c.len : size - start;
        memcpy(buf + start, c.text, n);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (c.seq == s) {
            *pos = start + n;
            return;
        }
        *pos = start;
    }
    put_utc(buf, size, pos, t);
}

// "<time> <program>[<pid>] <level> <file>:<line>: " into buf; returns its length.
size_t put_prefix(char *buf, size_t size, int level, const char *file, int line)
{
    size_t pos = 0;
    put_utc_now(buf, size, &pos);
    put_text(buf, size, &pos, " ");
    put_text(buf, size, &pos, program_name());
    put_text(buf, size, &pos, "[");
    put_int(buf, size, &pos, log_pid());
    put_text(buf, size, &pos, "] ");
    put_int(buf, size, &pos, level);
    put_text(buf, size, &pos, " ");
    put_text(buf, size, &pos, file ? file : "?");
    put_text(buf, size, &pos, ":");
    put_int(buf, size, &pos, line);
    put_text(buf, size, &pos, ": ");
    return pos;
}

int syslog_priority(int level)
{
    if (level >= 5) return LOG_CRIT;
    if (level >= 4) return LOG_ERR;
    if (level >= 1) return LOG_WARNING;
    return LOG_INFO;
}

// The core's audit_loop_write once more: a stand-in for the unit's library cannot link the core
// (the core links this one).
int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// One line on standard error, behind the lead, in one write.
int write_stderr_line(const char *buf, size_t len)
{
    const char *lead = stderr_lead.load(std::memory_order_relaxed);
    if (!lead || !*lead) return write_all(STDERR_FILENO, buf, len);
    size_t lead_len = strlen(lead);
    char *whole = static_cast<char *>(malloc(lead_len + len));
    if (!whole) return write_all(STDERR_FILENO, buf, len);
    memcpy(whole, lead, lead_len);
    memcpy(whole + lead_len, buf, len);
    int rc = write_all(STDERR_FILENO, whole, lead_len + len);
    free(whole);
    return rc;
}

bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Control characters of a message (a newline in an event's text, say) are written as \n, \r
// or \xHH so that one call stays one line and no sender can forge a line of its own.
// Returns the escaped copy of text[0, n) in a new block, or null when nothing needs escaping
// or memory is short (then the text is written as it is).
char *escape_controls(const char *text, size_t n, size_t *out_len)
{
    size_t extra = 0;
    size_t i = 0;
    // Eight bytes at a time: a word with no byte below 0x20 and none equal to 0x7f needs
    // nothing (the common case: every line is scanned); any other word is counted byte by byte.
    constexpr uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, text + i, 8);
        uint64_t del = w ^ (0x7f * ONES);
        if ((((w - 0x20 * ONES) & ~w) | ((del - ONES) & ~del)) & HIGHS)
            for (size_t k = i; k < i + 8; k++)
                if (needs_escape(static_cast<unsigned char>(text[k]))) extra += 3;
    }
    for (; i < n; i++)
        if (needs_escape(static_cast<unsigned char>(text[i]))) extra += 3;
    if (extra == 0) return nullptr;
    char *out = static_cast<char *>(malloc(n + extra + 2));
    if (!out) return nullptr;
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) {
            out[o++] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r') {
            out[o++] = '\\';
            out[o++] = c == '\n' ? 'n' : 'r';
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    *out_len = o;
    return out;
}

int open_syslog_socket()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

extern "C" {

int evm_set_log_sink(const char *path, int to_stderr)
{
    pthread_once(&atfork_once, install_atfork);
    int fd = -1;
    log_sink kind = log_sink::syslog;
    if (path) {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) return -errno;
        kind = log_sink::file;
        snprintf(sink_path, sizeof sink_path, "%s", path);
    } else if (to_stderr) {
        kind = log_sink::stderr_fd;
    }
    int old = sink_fd.exchange(fd);
    sink.store(kind);
    if (old >= 0) close(old);
    if (kind == log_sink::syslog) {
        openlog(program_name(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
        if (syslog_fd.load() < 0) syslog_fd.store(open_syslog_socket());
    }
    return 0;
}

int evm_set_log_level(int level)
{
    min_level.store(level, std::memory_order_relaxed);
    return 0;
}

int evm_set_log_echo(int level, const char *lead)
{
    echo_level.store(level, std::memory_order_relaxed);
    stderr_lead.store(lead, std::memory_order_relaxed);
    return 0;
}

void evm_reason_capture(char *buf, size_t size)
{
    reason_buf = size ? buf : nullptr;
    reason_size = size;
    if (reason_buf) reason_buf[0] = '\0';
}

void evm_log_where(char *buf, size_t size)
{
    if (!size) return;
    switch (sink.load(std::memory_order_relaxed)) {
    case log_sink::file: snprintf(buf, size, "%s", sink_path); break;
    case log_sink::syslog: snprintf(buf, size, "syslog (daemon facility)"); break;
    default:
        // Under systemd a daemon's standard error is the journal.
        snprintf(buf, size, "%s",
                 getenv("JOURNAL_STREAM") ? "the journal (journalctl -u daxauditd)"
                                          : "its standard error");
        break;
    }
}

int evm_log(int level, const char *file, int line, const char *fmt, ...)
{
    // Taken whatever the level logged: the sender's answer does not depend on --log-level. The
    // first warning is the reason; progress lines are not formatted twice (staging pays for it).
    if (reason_buf && !reason_buf[0] && level >= 4) {
        va_list rp;
        va_start(rp, fmt);
        vsnprintf(reason_buf, reason_size, fmt, rp);
        va_end(rp);
    }
    if (level < min_level.load(std::memory_order_relaxed)) return 0;
    pthread_once(&atfork_once, install_atfork);
    int saved_errno = errno;
    // Most lines fit on the stack; a longer one (an argument text plus a path) gets the heap.
    char stack_buf[2048];
    char *buf = stack_buf;
    size_t cap = sizeof stack_buf;
    size_t prefix = put_prefix(buf, cap, level, file, line);
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(buf + prefix, cap - prefix, fmt, ap);
    char *heap = nullptr;
    if (n >= 0 && static_cast<size_t>(n) + 1 >= cap - prefix) {
        heap = static_cast<char *>(malloc(prefix + static_cast<size_t>(n) + 2));
        if (heap) {
            memcpy(heap, buf, prefix);
            vsnprintf(heap + prefix, static_cast<size_t>(n) + 1, fmt, ap2);
            buf = heap;
            cap = prefix + static_cast<size_t>(n) + 2;
        } else {
            n = static_cast<int>(cap - prefix - 2);
        }
    }
    va_end(ap2);
    va_end(ap);
    if (n < 0) n = 0;
    size_t len = prefix + static_cast<size_t>(n);
    size_t escaped_len = 0;
    char *escaped = escape_controls(buf + prefix, static_cast<size_t>(n), &escaped_len);
    if (escaped) {
        char *whole = static_cast<char *>(malloc(prefix + escaped_len + 2));
        if (whole) {
            memcpy(whole, buf, prefix);
            memcpy(whole + prefix, escaped, escaped_len);
            free(heap);
            heap = whole;
            buf = whole;
            len = prefix + escaped_len;
        }
        free(escaped);
    }
    buf[len++] = '\n';

    int rc = 0;
    switch (sink.load(std::memory_order_relaxed)) {
    case log_sink::syslog:
        // syslog adds its own time, name and pid; it gets "file:line: message".
        buf[len - 1] = '\0';
        syslog(syslog_priority(level), "%s:%d: %s", file ? file : "?", line, buf + prefix);
        break;
    case log_sink::file: {
        rc = write_all(sink_fd.load(std::memory_order_relaxed), buf, len);
        int echo = echo_level.load(std::memory_order_relaxed);
        if (echo >= 0 && level >= echo) write_stderr_line(buf, len);
        break;
    }
    case log_sink::unset:
    case log_sink::stderr_fd:
        rc = write_stderr_line(buf, len);
        break;
    }
    free(heap);
    errno = saved_errno;
    return rc;
}

int evm_log_async_safe(int level, const char *file, int line, const char *msg)
{
    if (level < min_level.load(std::memory_order_relaxed)) return 0;
    char buf[1024];
    size_t pos = put_prefix(buf, sizeof buf - 1, level, file, line);
    put_text(buf, sizeof buf - 1, &pos, msg);
    buf[pos++] = '\n';
    switch (sink.load(std::memory_order_relaxed)) {
    case log_sink::syslog: {
        int fd = syslog_fd.load(std::memory_order_relaxed);
        if (fd < 0) return -ENOTCONN;
        // "<PRI>name[pid]: file:line: message", the form syslog daemons take without a time.
        char msgbuf[1100];
        size_t m = 0;
        put_text(msgbuf, sizeof msgbuf, &m, "<");
        put_int(msgbuf, sizeof msgbuf, &m, LOG_DAEMON | syslog_priority(level));
        put_text(msgbuf, sizeof msgbuf, &m, ">");
        put_text(msgbuf, sizeof msgbuf, &m, program_name());
        put_text(msgbuf, sizeof msgbuf, &m, "[");
        put_int(msgbuf, sizeof msgbuf, &m, log_pid());
        put_text(msgbuf, sizeof msgbuf, &m, "]: ");
        put_text(msgbuf, sizeof msgbuf, &m, file ? file : "?");
        put_text(msgbuf, sizeof msgbuf, &m, ":");
        put_int(msgbuf, sizeof msgbuf, &m, line);
        put_text(msgbuf, sizeof msgbuf, &m, ": ");
        put_text(msgbuf, sizeof msgbuf, &m, msg);
        return send(fd, msgbuf, m, MSG_NOSIGNAL) < 0 ? -errno : 0;
    }
    case log_sink::file:
        return write_all(sink_fd.load(std::memory_order_relaxed), buf, pos);
    case log_sink::unset:
    case log_sink::stderr_fd:
        return write_all(STDERR_FILENO, buf, pos);
    }
    return 0;
}

} // extern "C"
