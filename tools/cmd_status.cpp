// daxaudit status: what the running daemon is doing, from the status file it keeps in the
// staging area. Whether a daemon runs at all is asked of its pid file's lock, not of the status
// file, which a killed daemon leaves behind.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dax_audit.h"
#include "dax_audit_status.h"
#include "dax_audit_utils.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "handles.h"

namespace {

const char status_usage[] =
    "usage: daxaudit status [--json]\n"
    "Shows what the running daemon is doing: its running tasks (slot, name, lines staged, age),\n"
    "the task ends and sign requests in progress and queued, whether the signing key is usable\n"
    "and the last critical (level 5) log line. --json prints the status object as the daemon\n"
    "wrote it.\n"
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

void print_status(const audit_json &s)
{
    long long now = static_cast<long long>(time(nullptr));
    std::string buf;
    printf("daxauditd is running (pid %lld); status of %s\n", number(s["pid"]),
           utc_text(number(s["updated"])).c_str());
    const audit_json &key = s["signing_key"];
    if (key["usable"].kind != audit_json::BOOL)
        printf("signing key: not checked yet\n");
    else if (key["usable"].boolean)
        printf("signing key: usable\n");
    else
        printf("signing key: NOT USABLE: %s\n", shown(key["detail"], buf));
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
    if (json) {
        fputs(text.c_str(), stdout);
        return 0;
    }
    print_status(status);
    return 0;
}
