// daxaudit report: runs a task end's report generation on an existing trecord, delivers it to
// the destinations written down beside it (unless --no-deliver) and prints the paths of the
// files it wrote. Recovers a task whose end event never arrived;
// the trecord is kept unless --remove. Owns what the operator sees of that run: which log
// lines reach standard error, the progress line on a terminal, the choice of a report name
// that overwrites nothing, and one line per failure, checked before the long work starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit_fs.h"
#include "dax_audit.h"
#include "dax_audit_ledger.h"
#include "dax_audit_manifest.h"
#include "dax_audit_recovery.h"
#include "dax_audit_task_end.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_root.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "evmclient.h"
#include "handles.h"

namespace {

int report_usage(FILE *out, int status)
{
    fprintf(out,
            "usage: daxaudit report TRECORD [--name NAME] [--task N] [--remove]\n"
            "                       [--again | --force] [--no-deliver] [--passphrase-file FILE]\n"
            "                       [--log-file FILE] [--verbose]\n"
            "\n"
            "Writes the signed AuditReport of TRECORD with its HTML and PDF renderings, as a\n"
            "task end does, and prints the paths of the files written. The four files are\n"
            "delivered to the destinations written down in TRECORD.dst, unless --no-deliver.\n"
            "NAME and N default from the file name NAME-N. A trecord whose report the ledger\n"
            "lists already is refused (exit 1), unless --again (a second report under the next\n"
            "free name) or --force (the report replaced; its ledger line says which line it\n"
            "replaces). An existing report of that name is never overwritten: the next free\n"
            "name is taken, as the daemon takes it, unless --force. The trecord is kept unless\n"
            "--remove.\n"
            "\n"
            "Standard error shows warnings and errors (log levels 1 and above), --verbose every\n"
            "log line; --log-file FILE gets every log line. On a terminal a progress line shows\n"
            "the stage, its counts of the trecord's lines with a percentage and the time left,\n"
            "and for the stages without counts (signing, rendering) how long they have run.\n");
    return status;
}

// "daxaudit report: <message>" on standard error; returns status.
__attribute__((format(printf, 2, 3))) int report_fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("daxaudit report: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return status;
}

bool parse_task(const char *text, int *task)
{
    if (!*text) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < INT_MIN || v > INT_MAX) return false;
    *task = static_cast<int>(v);
    return true;
}

// A report base name becomes part of file names in the report directories: one plain
// component, nothing that walks out of them.
bool valid_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.size() < AUDIT_NAME_SIZE;
}

// ---- Progress line -------------------------------------------------------------------------

// Erases the terminal line: the progress line is drawn behind it, and so is every log line
// written to standard error while one may be showing.
constexpr char ERASE_LINE[] = "\r\033[K";

struct stage_text {
    const char *name;
    const char *unit; // what the count counts; null: no count shown
    bool of_lines;    // the count runs up to the trecord's lines: a percentage and time left
};
constexpr stage_text stage_texts[] = {
    {"reading", "lines", true},
    {"writing the report", "lines", true},
    {"merging side files", "merged", false},
    {"signing", nullptr, false},
    {"rendering HTML", nullptr, false},
    {"rendering PDF", nullptr, false},
};
constexpr int STAGES = static_cast<int>(std::size(stage_texts));

// What the line shows, kept so that a ticker can redraw it while a stage gives no counts (the
// renderers run for most of a report's time and report nothing until they are done).
struct progress_state {
    std::mutex lock;
    int stage = -1;
    long count = 0;
    long total_lines = 0; // of the trecord, counted before the job; 0: unknown
    timespec began{}, stage_began{}, drawn{};
    bool showing = false;
    bool stopping = false;
    std::condition_variable wake;
    std::thread ticker;
};
progress_state progress;

// 1234567 as "1,234,567".
std::string grouped(long n)
{
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

long ms_between(const timespec &a, const timespec &b)
{
    return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

// 75 s as "1:15", an hour and more as "1:02:05".
std::string clock_text(long ms)
{
    long s = ms < 0 ? 0 : ms / 1000;
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// "daxaudit report: stage 2/6 writing the report: 41,000 of 100,000 lines, 41%, 0:07 left,
// 0:05 so far (0:12 in all)": a percentage and the time left only where the stage's total is known;
// a stage without counts shows how long it has run, never a made-up share.
std::string progress_line(const timespec &now)
{
    const stage_text &t = stage_texts[progress.stage];
    std::string line = "daxaudit report: stage " + std::to_string(progress.stage + 1) + "/" +
                       std::to_string(STAGES) + " " + t.name;
    long stage_ms = ms_between(progress.stage_began, now);
    long total = progress.total_lines;
    if (t.of_lines && total > 0) {
        long count = progress.count < total ? progress.count : total;
        line += ": " + grouped(count) + " of " + grouped(total) + " " + t.unit + ", " +
                std::to_string(count * 100 / total) + "%";
        if (count > 0 && stage_ms >= 500)
            line += ", " + clock_text(stage_ms * (total - count) / count) + " left";
    } else if (t.unit) {
        line += ": " + grouped(progress.count) + " " + t.unit;
    }
    line += (t.unit ? ", " : ": ") + clock_text(stage_ms) + " so far (" +
            clock_text(ms_between(progress.began, now)) + " in all)";
    return line;
}

void redraw_locked(const timespec &now)
{
    progress.drawn = now;
    std::string line = ERASE_LINE + progress_line(now);
    fputs(line.c_str(), stderr);
    fflush(stderr);
    progress.showing = true;
}

// Redrawn at a new stage at once, within a stage at most ten times a second.
void draw_progress(audit_report_stage stage, long count)
{
    std::lock_guard<std::mutex> held(progress.lock);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (stage < 0 || stage >= STAGES) return;
    if (stage != progress.stage) {
        // The lines read are the lines the writing stage goes through.
        if (progress.stage == AUDIT_STAGE_READING && progress.count > 0)
            progress.total_lines = progress.count;
        progress.stage_began = now;
    }
    bool same = stage == progress.stage;
    progress.stage = stage;
    progress.count = count;
    if (same && ms_between(progress.drawn, now) < 100) return;
    redraw_locked(now);
}

// Before the job: the trecord's lines are the reading stage's total, and a ticker redraws the
// line every second so that the time keeps moving through the stages that give no counts.
void begin_progress(const std::string &trecord)
{
    clock_gettime(CLOCK_MONOTONIC, &progress.began);
    progress.stage = -1;
    progress.count = 0;
    progress.total_lines = 0;
    unique_fd fd(open(trecord.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[65536];
    ssize_t n;
    while (fd && (n = audit_read_full(fd.get(), buf, sizeof buf)) > 0) {
        for (const char *p = buf; (p = static_cast<const char *>(memchr(p, '\n', buf + n - p)));
             p++)
            progress.total_lines++;
        if (n < static_cast<ssize_t>(sizeof buf)) break;
    }
    progress.stopping = false;
    progress.ticker = std::thread([] {
        std::unique_lock<std::mutex> held(progress.lock);
        while (!progress.wake.wait_for(held, std::chrono::seconds(1),
                                       [] { return progress.stopping; })) {
            if (progress.stage < 0) continue;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            redraw_locked(now);
        }
    });
}

void clear_progress()
{
    {
        std::lock_guard<std::mutex> held(progress.lock);
        progress.stopping = true;
    }
    progress.wake.notify_all();
    if (progress.ticker.joinable()) progress.ticker.join();
    if (!progress.showing) return;
    fputs(ERASE_LINE, stderr);
    fflush(stderr);
    progress.showing = false;
}

// ---- Log lines on standard error ----------------------------------------------------------

// Warnings and errors (levels 1 and above: 4 a step failed, 5 a loss of service) reach the
// operator; progress and detail (level 0, with every staged line's text) only the log file,
// or standard error with --verbose.
constexpr int LEVEL_WARNING = 1;
bool has_log_file = false;

// Standard error shows log lines of level shown and above, or none while quiet; a log file
// gets every line either way.
void quiet_stderr(bool quiet, int shown)
{
    const char *lead = isatty(STDERR_FILENO) ? ERASE_LINE : nullptr;
    if (has_log_file) {
        evm_set_log_level(0);
        evm_set_log_echo(quiet ? -1 : shown, lead);
    } else {
        evm_set_log_level(quiet ? INT_MAX : shown);
        evm_set_log_echo(-1, lead);
    }
}

// ---- Checks before the long work -----------------------------------------------------------

// A trecord holds text lines "N - TEXT", the first one the task's start line. The report
// reader takes any text (an unnumbered line continues the one before or is dropped), so only
// what is clearly no task's record is refused: an empty file, binary data, a report or a
// rendering, or a head with no numbered line at all. A first line of another form (a trecord
// damaged at its start) is a warning. *head gets the file's first bytes.
bool is_trecord(const std::string &path, std::string *head, std::string *why)
{
    unique_fd fd;
    const char *what = nullptr;
    if (int rc = audit_fs_open_regular(path.c_str(), &fd, &what); rc < 0) {
        *why = what ? path + " is not a trecord: " + what
                    : std::string("cannot read ") + path + ": " + strerror(-rc);
        return false;
    }
    char buf[4096];
    ssize_t n = audit_read_full(fd.get(), buf, sizeof buf);
    if (n < 0) {
        *why = std::string("cannot read ") + path + ": " + strerror(static_cast<int>(-n));
        return false;
    }
    if (n == 0) {
        *why = path + " is not a trecord: it is empty";
        return false;
    }
    head->assign(buf, static_cast<size_t>(n));
    auto numbered = [](std::string_view line) {
        size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') digits++;
        return digits > 0 && line.substr(digits, 3) == " - ";
    };
    size_t lead = head->find_first_not_of(" \t\r\n");
    bool markup = lead != std::string::npos && ((*head)[lead] == '<' || head->compare(lead, 5, "%PDF-") == 0);
    bool any_numbered = false;
    for (size_t at = 0; at < head->size() && !any_numbered;) {
        size_t nl = head->find('\n', at);
        any_numbered = numbered(std::string_view(*head).substr(at, nl - at));
        at = nl == std::string::npos ? head->size() : nl + 1;
    }
    if (markup || !any_numbered || head->find('\0') != std::string::npos) {
        *why = path + " is not a trecord: " +
               (markup ? "it is a report, a rendering or other markup"
                       : "no line of its first " + std::to_string(n) + " bytes reads 'N - TEXT'");
        return false;
    }
    if (!numbered(*head))
        report_fail(0, "warning: the first line of %s does not read 'N - TEXT' (the trecord "
                       "was damaged at its start?); the report is made from the lines that do",
                    path.c_str());
    return true;
}

// ---- Reported before -----------------------------------------------------------------------

// The value of [KEY=VALUE] in a line; "" when it has none.
std::string field_of(std::string_view line, std::string_view key)
{
    const std::string lead = "[" + std::string(key) + "=";
    size_t at = line.find(lead);
    if (at == std::string_view::npos) return "";
    at += lead.size();
    size_t end = line.find(']', at);
    return std::string(line.substr(at, end == std::string_view::npos ? 0 : end - at));
}

std::string xml_text(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

// True when the report XML at xml was made from the trecord that begins with head: the
// report's General section holds the Time and Date of the trecord's start line, as the report
// writer copies them. A trecord without a start line (damaged at its start) cannot be told
// apart from the report's: it counts as reported, so that no second report is made by
// mistake.
bool made_from(const std::string &xml, const std::string &head)
{
    std::string start;
    for (size_t at = 0; at < head.size();) {
        size_t nl = head.find('\n', at);
        std::string_view line = std::string_view(head).substr(at, nl - at);
        if (line.starts_with("0 - ")) {
            start = line;
            break;
        }
        at = nl == std::string::npos ? head.size() : nl + 1;
    }
    const std::string time = field_of(start, "Time"), date = field_of(start, "Date");
    if (time.empty() && date.empty()) return true;
    unique_fd fd;
    const char *what = nullptr;
    if (audit_fs_open_regular(xml.c_str(), &fd, &what) < 0) return false;
    std::string text(1 << 16, '\0'); // the General section comes first
    ssize_t n = audit_read_full(fd.get(), text.data(), text.size());
    if (n <= 0) return false;
    text.resize(static_cast<size_t>(n));
    size_t begin = text.find("<General>"), end = text.find("</General>");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
    std::string_view general = std::string_view(text).substr(begin, end - begin);
    return general.find("<Time>" + xml_text(time) + "</Time>") != std::string_view::npos &&
           general.find("<Date>" + xml_text(date) + "</Date>") != std::string_view::npos;
}

// A report of this trecord that the ledger lists: its name and its newest ledger line.
struct prior_report {
    std::string name;
    audit_ledger_line line;
    bool whole = false; // its files are there as its manifest lists them
};

// The report the ledger lists for this trecord: NAME, or a second report NAME-1, NAME-2 ...
// made with --again, whose XML was made from this trecord. 1 found, 0 none, or -errno when
// the ledger cannot be read.
int find_prior_report(const std::string &name, const std::string &head, prior_report *out)
{
    const std::string dir = audit_path(AUDIT_REPORT_DIR);
    // --again names its report as the daemon names a taken one; the first name the ledger
    // does not list ends the search.
    for (long k = 0; k <= 100000; k++) {
        const std::string candidate = k == 0 ? name : audit_numbered_name(name.c_str(), k);
        audit_ledger_line line;
        int found = audit_ledger_find(dir, candidate, &line);
        if (found < 0) return found;
        if (found == 0) {
            if (k == 0) continue;
            return 0;
        }
        const audit_report_paths paths = audit_report_paths_of(candidate.c_str());
        if (!made_from(paths.xml, head)) continue;
        out->name = candidate;
        out->line = std::move(line);
        out->whole = audit_report_ledgered(candidate.c_str(), paths);
        return 1;
    }
    return 0;
}

// ---- Report name ---------------------------------------------------------------------------

bool has_content(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (st.st_size > 0 || !S_ISREG(st.st_mode));
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A report, signature or rendering of this name holds something: writing would replace it.
// An empty report file is the reservation of a task start (the task being recovered).
bool name_in_use(const audit_report_paths &p)
{
    for (int role = 0; role < AUDIT_REPORT_FILES; role++)
        if (has_content(p.of(static_cast<audit_report_role>(role)))) return true;
    return false;
}

// The report file of the chosen name, made empty as a task start makes it, so that the daemon
// names no task the same meanwhile. Removed again when no report replaced it.
struct name_reservation {
    std::string path;
    bool made = false;
    ~name_reservation()
    {
        struct stat st;
        if (made && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            unlink(path.c_str());
    }
};

// 0: O_EXCL made it; -EEXIST: it exists; another -errno.
int reserve(const std::string &xml, name_reservation *r)
{
    int fd = open(xml.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    close(fd);
    r->path = xml;
    r->made = true;
    return 0;
}

// The name of the trecord when its files are free (or --force), else the next free name as
// the daemon's naming gives it, moved on past renderings or signatures left without a report.
int choose_name(const std::string &name, bool force, std::string *chosen, name_reservation *r,
                std::string *why)
{
    if (force || !name_in_use(audit_report_paths_of(name.c_str()))) {
        int rc = reserve(audit_report_paths_of(name.c_str()).xml, r);
        if (rc < 0 && rc != -EEXIST) {
            *why = "cannot reserve the report name " + name + ": " + strerror(-rc);
            return -1;
        }
        *chosen = name;
        return 0;
    }
    malloc_ptr next(generate_audit_name(name.c_str(), nullptr));
    if (!next) {
        *why = "out of memory";
        return -1;
    }
    // The daemon's choice, moved on past renderings or signatures left without a report.
    const std::string first = next.get();
    size_t dash = first.rfind('-');
    long n = first != name && dash != std::string::npos
                 ? strtol(first.c_str() + dash + 1, nullptr, 10)
                 : 1;
    int failed = 0;
    std::string candidate = audit_next_free_name(name.c_str(), n, [&](const std::string &c) {
        audit_report_paths p = audit_report_paths_of(c.c_str());
        if (c == name || exists(p.xml) || name_in_use(p)) return false;
        int rc = reserve(p.xml, r);
        if (rc != 0 && rc != -EEXIST) failed = rc;
        return rc != -EEXIST;
    });
    if (failed) {
        *why = "cannot reserve the report name " + candidate + ": " + strerror(-failed);
        return -1;
    }
    if (candidate.empty()) {
        *why = "no free report name for " + name;
        return -1;
    }
    *chosen = candidate;
    return 0;
}

// ---- Files written -------------------------------------------------------------------------

// Files appear by rename: a file is new when its inode is not the one that stood there before.
struct file_mark {
    bool existed = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

file_mark mark(const std::string &path)
{
    struct stat st;
    file_mark m;
    if (lstat(path.c_str(), &st) == 0) m = {true, st.st_dev, st.st_ino};
    return m;
}

bool replaced(const std::string &path, const file_mark &before)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !before.existed || st.st_dev != before.dev || st.st_ino != before.ino;
}

// Report finishing prints its failures on standard output; here they go to the log only, and
// standard output keeps nothing but the paths of files written.
struct stdout_muted {
    int saved = -1;
    stdout_muted()
    {
        fflush(stdout);
        unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (null && saved >= 0) dup2(null.get(), STDOUT_FILENO);
    }
    ~stdout_muted()
    {
        fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    }
};

// ---- The steps of one run -------------------------------------------------------------------

// What the command line asks for.
struct report_request {
    std::string trecord, name, passphrase_file, log_file;
    int task = 0;
    bool remove = false, force = false, again = false, verbose = false;
    bool no_deliver = false;
};

// The arguments, and NAME and N from the trecord's name NAME-N where they are not given.
// 0, DAXAUDIT_HELP, or the exit status after the error was said.
int read_request(int argc, char **argv, report_request *req)
{
    const char *name_arg = nullptr, *task_arg = nullptr, *pass_arg = nullptr, *log_arg = nullptr;
    std::vector<const char *> operands;
    int parsed = daxaudit_parse_args("report", argc, argv,
                                     {{"--name", &name_arg},
                                      {"--task", &task_arg},
                                      {"--remove", nullptr, &req->remove},
                                      {"--force", nullptr, &req->force},
                                      {"--again", nullptr, &req->again},
                                      {"--passphrase-file", &pass_arg},
                                      {"--log-file", &log_arg},
                                      {"--verbose", nullptr, &req->verbose, "-v"},
                                      {"--no-deliver", nullptr, &req->no_deliver}},
                                     SIZE_MAX, &operands);
    if (parsed != 0) return parsed;
    if (req->force && req->again)
        return daxaudit_usage_error("report", "--again makes a second report and --force "
                                              "replaces the first: give one of them");
    if (task_arg && !parse_task(task_arg, &req->task))
        return report_fail(2, "--task needs a number, not '%s'", task_arg);
    if (operands.empty())
        return daxaudit_usage_error("report", "missing TRECORD: the trecord to make the report of");
    if (operands.size() != 1)
        return daxaudit_usage_error("report", "needs exactly one TRECORD, not %zu",
                                    operands.size());
    req->trecord = operands[0];
    req->passphrase_file = pass_arg ? pass_arg : "";
    req->log_file = log_arg ? log_arg : "";
    if (req->trecord.size() >= AUDIT_PATH_LEN)
        return report_fail(2, "trecord path longer than %d characters", AUDIT_PATH_LEN - 1);

    // NAME-N: the last '-' splits the base name from the task number.
    const std::string &t = req->trecord;
    std::string base = t.substr(t.rfind('/') == std::string::npos ? 0 : t.rfind('/') + 1);
    size_t dash = base.rfind('-');
    if (name_arg) {
        req->name = name_arg;
    } else {
        if (dash == std::string::npos || dash == 0)
            return report_fail(2, "cannot take NAME-N from '%s'; give --name", base.c_str());
        req->name = base.substr(0, dash);
    }
    if (!task_arg && (dash == std::string::npos || !parse_task(base.c_str() + dash + 1, &req->task)))
        return report_fail(2, "cannot take the task number from '%s'; give --task", base.c_str());
    std::string blanked;
    req->name = audit_name_without_controls(req->name.c_str(), blanked);
    if (!valid_name(req->name))
        return report_fail(2, "'%s' cannot be a report name", req->name.c_str());
    return 0;
}

// Log lines to --log-file or standard error, as asked. 0 or the exit status.
int open_log(const report_request &req)
{
    if (!req.log_file.empty()) {
        if (int rc = evm_set_log_sink(req.log_file.c_str(), 0); rc < 0)
            return report_fail(2, "cannot open the log file %s: %s", req.log_file.c_str(),
                               strerror(-rc));
        has_log_file = true;
    } else {
        evm_set_log_sink(nullptr, 1);
    }
    quiet_stderr(false, req.verbose ? 0 : LEVEL_WARNING);
    return 0;
}

// The pass phrase and the key before the long work: a report that cannot be signed is refused
// at once, not after minutes of reading and rendering. 0 or the exit status.
int load_signing_key(report_request &req)
{
    const int shown = req.verbose ? 0 : LEVEL_WARNING;
    if (req.passphrase_file.empty()) req.passphrase_file = audit_default_passphrase_file();
    const char *file = req.passphrase_file.c_str();
    // Its failures are said here in one line; the loader's own lines go to the log only.
    quiet_stderr(true, shown);
    int loaded = audit_passphrase_load(file);
    quiet_stderr(false, shown);
    if (loaded < 0)
        return report_fail(2, "cannot sign: cannot load the pass phrase from %s: %s", file,
                           loaded == -EINVAL ? "not a regular file or too long" : strerror(-loaded));
    if (struct stat pst; stat(file, &pst) == 0 && (pst.st_mode & 044))
        report_fail(0, "warning: the pass phrase file %s is readable by group or others", file);
    std::string why;
    if (audit_signing_key_check(&why) != 0) return report_fail(2, "cannot sign: %s", why.c_str());
    return 0;
}

// The report directories, made as the daemon makes them at start-up (last component only), so
// that a task can be recovered on a unit whose daemon never ran under this root. Without the
// report directory there is nothing to do; without a rendering's, the signed report is still
// made and the rendering's failure is a warning. 0 or the exit status.
int prepare_report_dirs()
{
    for (int role = 0; role < AUDIT_REPORT_FILES; role++) {
        const char *dir = audit_report_set[role].area_dir;
        if (role > 0 && dir == audit_report_set[role - 1].area_dir) continue;
        std::string path = audit_path(dir);
        int err = mkdir(path.c_str(), 0755) != 0 && errno != EEXIST ? errno : 0;
        struct stat st;
        if (!err && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
        if (!err && access(path.c_str(), W_OK | X_OK) != 0) err = errno;
        if (err && dir == AUDIT_REPORT_DIR)
            return report_fail(2, "cannot write in %s: %s", path.c_str(), strerror(err));
        if (err) report_fail(0, "warning: cannot write in %s: %s", path.c_str(), strerror(err));
    }
    return 0;
}

// The task end's job under the chosen name, delivering to the destinations the daemon wrote
// down unless asked not to; *written[role] tells which of the report's files this run put in
// place (their paths are printed). 0, or the exit status when the trecord could not be read.
int run_report_job(const report_request &req, const std::string &chosen,
                   audit_report_outcome *outcome, bool (&written)[AUDIT_REPORT_FILES])
{
    audit_rec rec{};
    audit_copy_text(rec.name, chosen.c_str());
    audit_copy_text(rec.path, req.trecord.c_str());
    if (!req.no_deliver) audit_recorded_destinations(rec.path, &rec);
    const audit_report_paths paths = audit_report_paths_of(rec.name);
    file_mark before[AUDIT_REPORT_FILES];
    for (int role = 0; role < AUDIT_REPORT_FILES; role++)
        before[role] = mark(paths.of(static_cast<audit_report_role>(role)));
    int result;
    {
        stdout_muted muted;
        if (isatty(STDERR_FILENO)) {
            begin_progress(req.trecord);
            audit_set_report_progress(draw_progress);
        }
        result = audit_task_end_job(&rec, paths, req.no_deliver ? 0u : AUDIT_END_DELIVER,
                                    outcome);
        audit_set_report_progress(nullptr);
        clear_progress();
    }
    if (result < 0)
        return report_fail(1, "cannot read %s to its end; nothing was written",
                           req.trecord.c_str());
    for (int r = 0; r < AUDIT_REPORT_FILES; r++) {
        auto role = static_cast<audit_report_role>(r);
        // The report's own file counts whenever it was replaced: an incomplete one is said below.
        bool ok = role == AUDIT_REPORT_XML || outcome->made(role);
        written[r] = ok && replaced(paths.of(role), before[r]);
        if (written[r]) printf("%s\n", paths.of(role).c_str());
    }
    fflush(stdout);
    return 0;
}

// One line per file that is missing or incomplete; the exit status of the run.
int report_results(const std::string &chosen, const audit_report_outcome &outcome,
                   const bool (&written)[AUDIT_REPORT_FILES])
{
    const audit_report_paths paths = audit_report_paths_of(chosen.c_str());
    if (outcome.lines_cut > 0)
        report_fail(0, "warning: %s trecord line%s longer than %d bytes cut at %d bytes in the "
                       "report, as its format holds",
                    grouped(outcome.lines_cut).c_str(), outcome.lines_cut == 1 ? "" : "s",
                    AUDIT_LINE_MAX, AUDIT_LINE_MAX);
    int status = 0;
    if (!written[AUDIT_REPORT_XML])
        status = report_fail(2, "cannot write the report %s", paths.xml.c_str());
    else if (!outcome.written)
        status = report_fail(2, "the report %s is incomplete: writing it stopped early",
                             paths.xml.c_str());
    if (!outcome.signed_ok || !written[AUDIT_REPORT_SIGNATURE])
        status = report_fail(2, "cannot sign the report: the signature file %s was not written",
                             paths.sign.c_str());
    if (!written[AUDIT_REPORT_HTML]) report_fail(0, "warning: the HTML rendering was not written");
    if (!written[AUDIT_REPORT_PDF]) report_fail(0, "warning: the PDF rendering was not written");
    return status;
}

} // namespace

int daxaudit_report(int argc, char **argv)
{
    report_request req;
    if (int rc = read_request(argc, argv, &req); rc != 0)
        return rc == DAXAUDIT_HELP ? report_usage(stdout, 0) : rc;
    if (int rc = open_log(req); rc != 0) return rc;
    std::string why, head;
    if (!is_trecord(req.trecord, &head, &why)) return report_fail(1, "%s", why.c_str());
    struct wipe_at_exit {
        ~wipe_at_exit() { audit_passphrase_wipe(); }
    } wipe;
    if (int rc = load_signing_key(req); rc != 0) return rc;
    if (int rc = prepare_report_dirs(); rc != 0) return rc;
    prior_report prior;
    int reported = find_prior_report(req.name, head, &prior);
    if (reported < 0)
        return report_fail(2, "cannot read the ledger in %s: %s",
                           audit_path(AUDIT_REPORT_DIR).c_str(), strerror(-reported));
    const std::string prior_text =
        reported ? prior.name + " (ledger line " + std::to_string(prior.line.seq) + ", " +
                       prior.line.time + (prior.whole ? "" : "; its files are not whole") + ")"
                 : "";
    if (reported && !req.again && !req.force)
        return report_fail(1, "%s was reported already as %s; --again makes a second report, "
                              "--force replaces it",
                           req.trecord.c_str(), prior_text.c_str());
    if (reported && req.force) req.name = prior.name;

    name_reservation reservation;
    std::string chosen;
    if (choose_name(req.name, req.force, &chosen, &reservation, &why) < 0)
        return report_fail(2, "%s", why.c_str());
    if (reported && req.again)
        report_fail(0, "%s was reported already as %s; --again: a second report, %s",
                    req.trecord.c_str(), prior_text.c_str(), chosen.c_str());
    // A listed report written over is entered as replaced, whoever's trecord it was made from.
    audit_ledger_line replaced_line;
    if (req.force && audit_ledger_find(audit_path(AUDIT_REPORT_DIR), chosen, &replaced_line) > 0) {
        report_fail(0, "--force: %s (ledger line %llu) is replaced; its new ledger line says so",
                    chosen.c_str(), replaced_line.seq);
        audit_ledger_replace_next(chosen, replaced_line.seq);
    }
    audit_report_outcome outcome;
    bool written[AUDIT_REPORT_FILES] = {};
    if (int rc = run_report_job(req, chosen, &outcome, written); rc != 0) return rc;
    if (written[AUDIT_REPORT_XML]) reservation.made = false;
    int status = report_results(chosen, outcome, written);
    if (req.remove) {
        // The trecord goes only with a complete report.
        if (status != 0)
            report_fail(status, "keeping %s since the report is not complete", req.trecord.c_str());
        else if (unlink(req.trecord.c_str()) != 0)
            report_fail(0, "warning: cannot remove %s: %s", req.trecord.c_str(), strerror(errno));
    }
    return status;
}
