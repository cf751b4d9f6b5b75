// daxaudit status: what the running daemon is doing, from the status file it keeps in the
// staging area. Whether a daemon runs at all is asked of its pid file's lock, not of the status
// file, which a killed daemon leaves behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "audit_fs.h"
#include "audit_json.h"
#include "dax_audit_outbox.h"
#include "dax_audit.h"
#include "dax_audit_status.h"
#include "dax_audit_utils.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "handles.h"

namespace {

const char status_usage[] =
    "usage: daxaudit status [--json]\n"
    "Shows what the running daemon is doing: its version and uptime, the last report (name,\n"
    "result, files delivered per destination), the free space of the report and staging\n"
    "areas, the signing key's fingerprint and whether it can sign, its running tasks (slot,\n"
    "name, lines staged, age), the task ends and sign requests in progress and queued, and the\n"
    "last critical (level 5) log line. --json prints the status object as the daemon wrote it,\n"
    "with the free space (\"free_space\") measured now.\n"
    "Exit status: 0 the daemon runs, 2 it does not run or its status cannot be read.\n";

// 1 when a daemon holds the pid file's lock, 0 when none does, -errno when that cannot be told.
int daemon_running(const std::string &pidfile, std::string *pid)
{
    unique_fd fd(open(pidfile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? 0 : -errno;
    char buf[32] = {};
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n > 0) *pid = std::string(buf, strcspn(buf, "\n"));
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return 0;
    return errno == EWOULDBLOCK ? 1 : -errno;
}

std::string duration_text(long long s)
{
    const char *sign = s < 0 ? "-" : "";
    if (s < 0) s = -s;
    char buf[48];
    snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld", sign, s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::string utc_text(long long t)
{
    time_t v = static_cast<time_t>(t);
    struct tm tm;
    char buf[32] = "?";
    if (gmtime_r(&v, &tm)) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

long long number(const audit_json &v) { return static_cast<long long>(v.number); }

// A text of the status as the terminal may show it: names and lines come from events, and an
// escape sequence in them must not reach the operator's terminal.
const char *shown(const audit_json &v, std::string &buf)
{
    return audit_name_without_controls(v.text.c_str(), buf);
}

// Free space of a directory, as df counts it for an unprivileged writer. False when unknown.
struct free_space {
    std::string path;
    bool known = false;
    unsigned long long available = 0, total = 0;
};

free_space measure(const std::string &path)
{
    free_space f;
    f.path = path;
    struct statvfs v;
    if (path.empty() || statvfs(path.c_str(), &v) != 0) return f;
    f.known = true;
    f.available = static_cast<unsigned long long>(v.f_bavail) * v.f_frsize;
    f.total = static_cast<unsigned long long>(v.f_blocks) * v.f_frsize;
    return f;
}

std::string size_text(unsigned long long bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes);
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) v /= 1024, u++;
    char buf[32];
    snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

std::string free_space_json(const free_space &f)
{
    if (!f.known) return "{\"path\": " + audit_json_string(f.path) + ", \"available\": null}";
    return "{\"path\": " + audit_json_string(f.path) +
           ", \"available\": " + std::to_string(f.available) +
           ", \"total\": " + std::to_string(f.total) + "}";
}

void print_free_space(const char *what, const free_space &f)
{
    std::string buf;
    if (!f.known) {
        printf("%-13s%s: free space unknown\n", what,
               audit_name_without_controls(f.path.c_str(), buf));
        return;
    }
    printf("%-13s%s: %s free of %s (%.0f%%)\n", what,
           audit_name_without_controls(f.path.c_str(), buf), size_text(f.available).c_str(),
           size_text(f.total).c_str(),
           f.total ? 100.0 * static_cast<double>(f.available) / static_cast<double>(f.total) : 0.0);
}

// The courier's figures, when the daemon carries reports to an archive or a time-stamping
// authority: its own file beside the status file. "" when there is none.
std::string read_outbox(audit_json *out)
{
    std::string text;
    if (audit_read_small(AT_FDCWD, audit_path(AUDIT_OUTBOX_STATUS_FILE).c_str(), 1 << 16, &text) != 0 ||
        audit_json_parse(text, out) != 0 || out->kind != audit_json::OBJECT)
        return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void print_outbox(const audit_json &o)
{
    std::string buf;
    static const struct {
        const char *key, *label, *what;
    } lanes[] = {{"ship", "archive:", "shipments"}, {"stamp", "time stamps:", "tokens"}};
    for (const auto &l : lanes) {
        const audit_json &k = o[l.key];
        if (k.kind != audit_json::OBJECT) continue;
        printf("%-13s%s\n", l.label, shown(k["peer"], buf));
        printf("  %lld %s waiting", number(k["waiting"]), l.what);
        if (number(k["waiting"]) > 0)
            printf(", the oldest for %s", duration_text(number(k["oldest_age"])).c_str());
        if (number(k["held"]) > 0) printf(", %lld held until the next start", number(k["held"]));
        printf(", %lld done since the start\n", number(k["done"]));
        if (!k["last_error"].text.empty())
            printf("  last error: %s\n", shown(k["last_error"], buf));
    }
}

void print_status(const audit_json &s, const free_space &reports, const free_space &staging)
{
    long long now = static_cast<long long>(time(nullptr));
    std::string buf;
    printf("daxauditd %s is running (pid %lld); status of %s\n", shown(s["version"], buf),
           number(s["pid"]), utc_text(number(s["updated"])).c_str());
    if (s["started"].kind == audit_json::NUMBER)
        printf("up:          %s, since %s\n", duration_text(now - number(s["started"])).c_str(),
               utc_text(number(s["started"])).c_str());
    const audit_json &last = s["last_report"];
    if (last.kind == audit_json::OBJECT) {
        long long result = number(last["result"]);
        const char *verdict = !last["written"].boolean  ? "NOT WRITTEN"
                              : !last["signed"].boolean ? "NOT SIGNED"
                              : result != 0             ? "delivered in part"
                                                        : "made, signed and delivered";
        printf("last report: %s, %s (result %lld), %s\n", shown(last["name"], buf), verdict, result,
               utc_text(number(last["finished"])).c_str());
        for (const audit_json &d : last["deliveries"].items)
            printf("  %lld of %lld files delivered to %s\n", number(d["delivered"]),
                   number(d["due"]), shown(d["destination"], buf));
        if (last["deliveries"].items.empty()) printf("  no destination\n");
    } else {
        printf("last report: none since the daemon started\n");
    }
    print_free_space("report area:", reports);
    print_free_space("staging:", staging);
    const audit_json &key = s["signing_key"];
    std::string fp = key["fingerprint"].kind == audit_json::STRING
                         ? "public key SHA-256 " + key["fingerprint"].text
                         : std::string("fingerprint unknown");
    if (key["usable"].kind != audit_json::BOOL)
        printf("signing key: not checked yet\n");
    else if (key["usable"].boolean)
        printf("signing key: usable (can sign), %s\n", fp.c_str());
    else
        printf("signing key: NOT USABLE (cannot sign): %s\n", shown(key["detail"], buf));
    const audit_json &ends = s["task_ends"];
    printf("task ends:   %lld running, %lld queued\n", number(ends["running"]),
           number(ends["queued"]));
    const audit_json &signs = s["sign_requests"];
    printf("sign requests: %lld running, %lld queued\n", number(signs["running"]),
           number(signs["queued"]));
    const audit_json &tasks = s["tasks"];
    printf("tasks:       %zu running\n", tasks.items.size());
    for (const audit_json &t : tasks.items) {
        // The age as of now: the file is rewritten on changes, not every second.
        long long age = now - number(t["started"]);
        printf("  slot %-2lld %-32s %8lld lines  age %s  %lld destination%s%s\n", number(t["slot"]),
               shown(t["name"], buf), number(t["lines"]), duration_text(age).c_str(),
               number(t["destinations"]), number(t["destinations"]) == 1 ? "" : "s",
               t["adopted"].boolean ? "  (adopted after a restart)" : "");
    }
    const audit_json &critical = s["last_critical"];
    if (critical.kind == audit_json::OBJECT)
        printf("last critical line (%s): %s\n", utc_text(number(critical["time"])).c_str(),
               shown(critical["text"], buf));
    else
        printf("last critical line: none\n");
}

} // namespace

int daxaudit_status(int argc, char **argv)
{
    bool json = false;
    std::vector<const char *> operands;
    int parsed = daxaudit_parse_args("status", argc, argv, {{"--json", nullptr, &json}}, 0,
                                     &operands);
    if (parsed == DAXAUDIT_HELP) return fputs(status_usage, stdout) >= 0 ? 0 : 2;
    if (parsed != 0) return parsed;

    std::string pidfile = audit_path(DAEMON_PIDFILE_NAME);
    std::string pid;
    int running = daemon_running(pidfile, &pid);
    if (running < 0)
        return daxaudit_fail(2, "status: cannot tell whether the daemon runs ('%s': %s)",
                             pidfile.c_str(), strerror(-running));
    if (running == 0)
        return daxaudit_fail(2, "status: the daemon is not running (no lock on '%s')",
                             pidfile.c_str());

    std::string path = audit_path(AUDIT_STATUS_FILE);
    file_ptr fp(fopen(path.c_str(), "re"));
    if (!fp)
        return daxaudit_fail(2, "status: the daemon runs (pid %s) but its status file '%s' "
                                "cannot be read: %s",
                             pid.c_str(), path.c_str(), strerror(errno));
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp.get())) > 0) text.append(buf, n);
    audit_json status;
    std::string why;
    if (audit_json_parse(text, &status, &why) != 0 || status.kind != audit_json::OBJECT)
        return daxaudit_fail(2, "status: status file '%s' is not a JSON object: %s", path.c_str(),
                             why.empty() ? "another value" : why.c_str());
    // Free space is measured now, not when the daemon last wrote its file.
    free_space reports = measure(status["report_area"].text);
    free_space staging = measure(status["staging_area"].text);
    audit_json outbox;
    const std::string outbox_text = read_outbox(&outbox);
    if (json) {
        // The daemon's object with more fields, before its closing brace.
        size_t close = text.find_last_of('}');
        std::string more = ",\n  \"free_space\": {\"report_area\": " + free_space_json(reports) +
                           ", \"staging_area\": " + free_space_json(staging) + "}";
        if (!outbox_text.empty()) more += ",\n  \"outbox\": " + outbox_text;
        more += "\n";
        size_t end = close == 0 ? 0 : text.find_last_not_of(" \t\r\n", close - 1) + 1;
        fputs((text.substr(0, end) + more + text.substr(close)).c_str(), stdout);
        return 0;
    }
    print_status(status, reports, staging);
    if (!outbox_text.empty()) print_outbox(outbox);
    return 0;
}
