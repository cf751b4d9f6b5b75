// daxaudit send and replay: post audit events to the daemon's event socket. A replay script is
// checked whole before its first event is sent, and goes over one connection, in order; both
// commands return once the daemon has handled every event they sent, and fail when it did not
// accept one of them.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <string_view>

#include "audit_fs.h"
#include "dax_audit.h"
#include "dax_audit_utils.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "evmclient.h"

namespace {

constexpr size_t MAX_TEXT = EVM_MAX_ARGS - 1;

const char send_usage[] =
    "usage: daxaudit send TASK TYPE [ARGS]\n"
    "Posts one audit event: TASK -32768..32767 (the unit's tasks are 0..19), TYPE 0..65535,\n"
    "ARGS the argument text (at most 1023 bytes, sent as it is).\n"
    "Exit status: 0 the daemon accepted the event, 1 it did not (the daemon's reason, a task\n"
    "that is not running say, and where its log is are printed), 2 a usage error or no answer\n"
    "from the daemon.\n";

const char replay_usage[] =
    "usage: daxaudit replay [--pace] FILE|-\n"
    "Posts a task script, one event per line: TASK TYPE ARGS (ARGS is the rest of the line;\n"
    "\\n stands for a newline and \\\\ for a backslash). Blank lines and lines starting with #\n"
    "are skipped. The whole script is checked before anything is sent.\n"
    "A line '#! pause SECONDS' (1 to 20) is a comment to every other reader; with --pace the\n"
    "replay waits there, so that the daemon measures the time a real task takes between its\n"
    "events (its Duration comes from its own clock, never from the script).\n"
    "Exit status: 0 the daemon accepted every event, 1 it did not accept some (the reason for\n"
    "the first and where the daemon's log is are printed), 2 a usage error or no answer from\n"
    "the daemon.\n";

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A whole base-10 number within [lo, hi].
bool parse_number(std::string_view text, long lo, long hi, long *out)
{
    if (text.empty() || text.size() > 20) return false;
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || end == s.c_str() || v < lo || v > hi) return false;
    *out = v;
    return true;
}

int32_t event_word(long task, long type)
{
    return static_cast<int32_t>((static_cast<uint32_t>(task) << 16) | static_cast<uint32_t>(type));
}

// Checks task and type; on failure *error says why.
bool parse_task_type(std::string_view task, std::string_view type, int32_t *word,
                     std::string *error)
{
    long t = 0, y = 0;
    if (!parse_number(task, -32768, 32767, &t)) {
        *error = "bad task number '" + std::string(task) + "' (want -32768..32767)";
        return false;
    }
    if (!parse_number(type, 0, 65535, &y)) {
        *error = "bad event type '" + std::string(type) + "' (want 0..65535)";
        return false;
    }
    *word = event_word(t, y);
    return true;
}

// Longest pause a script may ask for: under the daemon's 30 s limit on a silent sender.
constexpr long MAX_PAUSE_S = 20;
constexpr std::string_view PAUSE_LINE = "#! pause ";

struct script_line {
    bool is_event = false;
    long pause_s = 0; // a pause line: seconds to wait with --pace
    int32_t word = 0;
    std::string args;
};

// One line of a script (without its newline). False with *error for a malformed line.
bool parse_script_line(std::string_view line, script_line *out, std::string *error)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t p = 0;
    while (p < line.size() && is_space(line[p])) p++;
    out->is_event = false;
    out->pause_s = 0;
    if (line.substr(p).rfind(PAUSE_LINE, 0) == 0) {
        std::string_view n = line.substr(p + PAUSE_LINE.size());
        while (!n.empty() && is_space(n.back())) n.remove_suffix(1);
        if (!parse_number(n, 1, MAX_PAUSE_S, &out->pause_s)) {
            *error = "bad pause '" + std::string(n) + "' (want whole seconds, 1.." +
                     std::to_string(MAX_PAUSE_S) + ")";
            return false;
        }
        return true;
    }
    if (p == line.size() || line[p] == '#') return true;
    size_t task_end = p;
    while (task_end < line.size() && !is_space(line[task_end])) task_end++;
    size_t type_start = task_end;
    while (type_start < line.size() && is_space(line[type_start])) type_start++;
    size_t type_end = type_start;
    while (type_end < line.size() && !is_space(line[type_end])) type_end++;
    if (type_start == type_end) {
        *error = "expected TASK TYPE [ARGS]";
        return false;
    }
    if (!parse_task_type(line.substr(p, task_end - p), line.substr(type_start, type_end - type_start),
                         &out->word, error))
        return false;
    // One separator after TYPE; everything behind it is the argument text.
    size_t args_start = type_end < line.size() ? type_end + 1 : type_end;
    out->args.clear();
    for (size_t i = args_start; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == '\\')) {
            out->args += line[i + 1] == 'n' ? '\n' : '\\';
            i++;
        } else {
            out->args += c;
        }
    }
    if (out->args.size() > MAX_TEXT) {
        *error = "argument text of " + std::to_string(out->args.size()) +
                 " bytes is longer than " + std::to_string(MAX_TEXT);
        return false;
    }
    out->is_event = true;
    return true;
}

std::string socket_name()
{
    char path[PATH_MAX];
    return evm_socket_path(AUDIT_EVM_CLASS, path, sizeof path);
}

int transport_failure(const char *cmd, int rc)
{
    std::string sock = socket_name();
    const char *at = sock.c_str();
    unsigned uid = static_cast<unsigned>(geteuid());
    switch (-rc) {
    case ENOENT:
    case ECONNREFUSED:
        return daxaudit_fail(2, "%s: no daemon listening on %s", cmd, at);
    case EACCES:
        return daxaudit_fail(2, "%s: the daemon on %s refused events from this user (uid %u)", cmd,
                             at, uid);
    case EUSERS:
        return daxaudit_fail(2, "%s: the daemon on %s refused the connection: this user (uid %u) "
                                "holds too many already",
                             cmd, at, uid);
    case EAGAIN:
        return daxaudit_fail(2, "%s: the daemon on %s has too many senders; try again", cmd, at);
    case ETIMEDOUT:
        return daxaudit_fail(2, "%s: the daemon on %s closed the connection after a long silence",
                             cmd, at);
    case ECONNRESET:
        return daxaudit_fail(2, "%s: the daemon on %s went away before confirming the events "
                                "(it stopped, or died handling one); see its log",
                             cmd, at);
    default:
        return daxaudit_fail(2, "%s: cannot post to %s: %s", cmd, at, strerror(-rc));
    }
}

int open_sender(const char *cmd)
{
    int fd = evm_sender_open(AUDIT_EVM_CLASS);
    if (fd == -EACCES || fd == -EPERM)
        return daxaudit_fail(-2, "%s: cannot reach %s: %s", cmd, socket_name().c_str(),
                             strerror(-fd));
    if (fd < 0) return -transport_failure(cmd, fd);
    return fd;
}

// The daemon's answer to events it did not accept: its reason and where its log is.
struct refusal {
    char reason[256] = "";
    char where[512] = "";
    int close(int fd)
    {
        return evm_sender_close_reason(fd, reason, sizeof reason, where, sizeof where);
    }
    // The reason may quote an event's text: no control character of it reaches the terminal.
    std::string text() const
    {
        std::string r, w;
        std::string t = reason[0] ? audit_name_without_controls(reason, r) : "no reason given";
        return t + (where[0] ? std::string("; its log: ") + audit_name_without_controls(where, w)
                             : std::string("; see its log"));
    }
};

bool read_all(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = audit_read_full(fd, buf, sizeof buf);
        if (n < 0) {
            errno = static_cast<int>(-n);
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) return true;
    }
}

// Calls visit(line_number, line) for every line of text; stops when visit returns false.
template <typename Visit> bool for_each_line(const std::string &text, Visit visit)
{
    size_t start = 0, number = 1;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (!visit(number, std::string_view(text).substr(start, end - start))) return false;
        start = end + 1;
        number++;
    }
    return true;
}

} // namespace

int daxaudit_send(int argc, char **argv)
{
    // The argument text is the event's own: it may start with "-", so nothing after TASK and
    // TYPE is read as an option.
    std::vector<const char *> operands;
    int parsed = daxaudit_parse_args("send", argc < 3 ? argc : 3, argv, {}, 2, &operands);
    if (parsed == DAXAUDIT_HELP) return fputs(send_usage, stdout) >= 0 ? 0 : 2;
    if (parsed != 0) return parsed;
    if (argc < 3 || argc > 4)
        return daxaudit_usage_error("send", "expected TASK TYPE [ARGS]%s",
                                    argc > 4 ? " (quote ARGS that hold spaces)" : "");
    int32_t word = 0;
    std::string error;
    if (!parse_task_type(operands[0], operands[1], &word, &error))
        return daxaudit_fail(2, "send: %s", error.c_str());
    const char *args = argc == 4 ? argv[3] : "";
    if (strlen(args) > MAX_TEXT)
        return daxaudit_fail(2, "send: argument text of %zu bytes is longer than %zu; nothing sent",
                             strlen(args), MAX_TEXT);
    int fd = open_sender("send");
    if (fd < 0) return -fd;
    int rc = evm_sender_post(fd, word, args);
    refusal why;
    int closed = why.close(fd);
    if (rc == 0) rc = closed;
    if (rc < 0) return transport_failure("send", rc);
    if (rc > 0)
        return daxaudit_fail(1, "send: the daemon did not accept the event (task %d, type %d): %s",
                             word >> 16, word & 0xffff, why.text().c_str());
    return 0;
}

int daxaudit_replay(int argc, char **argv)
{
    std::vector<const char *> operands;
    bool pace = false;
    int parsed = daxaudit_parse_args("replay", argc, argv, {{"--pace", nullptr, &pace}}, 1,
                                     &operands);
    if (parsed == DAXAUDIT_HELP) return fputs(replay_usage, stdout) >= 0 ? 0 : 2;
    if (parsed != 0) return parsed;
    if (operands.size() != 1) return daxaudit_usage_error("replay", "expected one FILE or -");
    const char *name = operands[0];
    std::string text;
    bool from_stdin = strcmp(name, "-") == 0;
    int in = from_stdin ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
    if (in < 0) return daxaudit_fail(2, "replay: cannot open %s: %s", name, strerror(errno));
    bool read_ok = read_all(in, &text);
    int read_errno = errno;
    if (!from_stdin) close(in);
    if (!read_ok)
        return daxaudit_fail(2, "replay: cannot read %s: %s", name, strerror(read_errno));
    const char *shown = from_stdin ? "standard input" : name;

    script_line event;
    std::string error;
    size_t bad_line = 0;
    if (!for_each_line(text, [&](size_t number, std::string_view line) {
            bad_line = number;
            return parse_script_line(line, &event, &error);
        }))
        return daxaudit_fail(2, "replay: %s: line %zu: %s; nothing sent", shown, bad_line,
                             error.c_str());

    int fd = open_sender("replay");
    if (fd < 0) return -fd;
    int rc = 0;
    size_t sent = 0;
    for_each_line(text, [&](size_t number, std::string_view line) {
        parse_script_line(line, &event, &error);
        if (pace && event.pause_s > 0) {
            // The events before it are the daemon's already; the connection stays open.
            timespec left{event.pause_s, 0};
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        }
        if (!event.is_event) return true;
        bad_line = number;
        rc = evm_sender_post(fd, event.word, event.args.c_str());
        if (rc == 0) sent++;
        return rc == 0;
    });
    refusal why;
    int closed = why.close(fd);
    if (rc == 0) rc = closed;
    if (rc < 0) {
        if (sent > 0)
            fprintf(stderr, "daxaudit: replay: %s: stopped at line %zu after %zu events\n", shown,
                    bad_line, sent);
        return transport_failure("replay", rc);
    }
    if (rc > 0)
        return daxaudit_fail(1, "replay: %s: the daemon did not accept %d of %zu events; the "
                                "first: %s",
                             shown, rc, sent, why.text().c_str());
    return 0;
}
