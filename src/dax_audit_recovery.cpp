// Recovery after a crash or restart. A trecord on disk is a task's audit trail; what memory held
// besides it (the destinations, the slot) is written down beside it or read back from it, so a
// restarted daemon takes up a running task where the last one left it. Owns the destination
// files and the start-up scan of the staging area.
#include "dax_audit_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit_catalogue.h"
#include "dax_audit_destinations.h"
#include "dax_audit_manifest.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_policy.h"
#include "dax_audit_status.h"
#include "dax_audit_worker.h"
#include "handles.h"

namespace {

// A destination file holds at most AUDIT_MAX_DST paths of at most 255 bytes; anything beyond
// this is not ours.
constexpr size_t AUDIT_DST_FILE_MAX = 64 * 1024;

// One trecord found in the staging area at start-up.
struct found_trecord {
    std::string path;
    std::string name; // the report base name: the file name less "-TASK"
    int task = -1;
    struct timespec mtime {};
    off_t size = 0;
    long lines = 0;
    bool ended = false;    // holds the task's end line
    bool reserved = false; // NAME.xml is there and still empty
    bool ends_in_newline = true;
    bool has_start_time = false;
    time_t start_time = 0;
};

// "NAME-TASK" with TASK a slot number: the trecord of that slot's task NAME.
bool trecord_name(const char *file, std::string *name, int *task)
{
    const char *dash = strrchr(file, '-');
    if (!dash || dash == file || !dash[1] || strlen(dash + 1) > 2) return false;
    for (const char *p = dash + 1; *p; p++)
        if (*p < '0' || *p > '9') return false;
    int n = atoi(dash + 1);
    if (n >= AUDIT_MAX_TASKS || (dash[1] == '0' && dash[2])) return false;
    *name = std::string(file, static_cast<size_t>(dash - file));
    *task = n;
    return true;
}

// Reads a trecord through: its lines, whether the task ended, and the start line's time.
bool read_trecord(int fd, found_trecord *t)
{
    file_ptr fp(fdopen(fd, "re"));
    if (!fp) {
        close(fd);
        return false;
    }
    const std::string end_lead = std::to_string(AUDIT_EVNT_TASK_END) + " - ";
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool at_line_start = true;
    while ((n = getline(&line, &cap, fp.get())) > 0) {
        bool whole = line[n - 1] == '\n';
        if (at_line_start) {
            if (t->lines == 0) t->has_start_time = audit_start_time_of_line(line, &t->start_time);
            if (strncmp(line, end_lead.c_str(), end_lead.size()) == 0) t->ended = true;
        }
        if (whole) t->lines++;
        at_line_start = whole;
        t->ends_in_newline = whole;
    }
    free(line);
    return !ferror(fp.get());
}

// The destinations written down for a trecord, as they arrived.
std::vector<std::string> read_destinations(const std::string &trecord)
{
    std::vector<std::string> out;
    std::string file = audit_dst_file_of(trecord.c_str());
    unique_fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return out;
    // Delivery writes as this process wherever the file says: only a file this process (or
    // root) wrote, and nobody else may change, is believed. A daemon's own file always is.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022)) {
        AUDIT_LOG(4, "audit_recorded_destinations: '%s' is not a regular file of this user "
                     "that only its owner may change; its destinations are not used",
                  file.c_str());
        return out;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < AUDIT_DST_FILE_MAX && (n = read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // A last line without its line end was being written when the process died.
        if (end == std::string::npos) break;
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Reopens the trecord for the slot and restores what the slot held. 0 or -errno.
int adopt(const found_trecord &t)
{
    audit_rec *rec = &audit_record[t.task];
    int fd = open(t.path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        int err = errno;
        close(fd);
        return -err;
    }
    off_t size = t.size;
    long lines = t.lines;
    // A last line without its line end is kept and ended, so that the next event's line does
    // not run into it.
    if (!t.ends_in_newline) {
        if (fputs("\n", fp) < 0 || fflush(fp) != 0) {
            int err = errno;
            fclose(fp);
            return -err;
        }
        size++;
        lines++;
    }
    audit_copy_text(rec->name, t.name.c_str());
    audit_copy_text(rec->path, t.path.c_str());
    rec->fp = fp;
    rec->start_time = t.start_time;
    audit_dst_clear(rec);
    audit_recorded_destinations(t.path.c_str(), rec);
    audit_staged_restore(t.task, size);
    audit_status_task_adopted(t.task, lines);
    return 0;
}

// An ended trecord's report, made again by a worker and delivered to the destinations written
// down for it; false when it was tried as often as it may be (said once at level 5).
bool resume(const found_trecord &t)
{
    int attempts = audit_end_attempts(t.path.c_str());
    if (attempts == AUDIT_END_GIVEN_UP) return false;
    if (attempts >= AUDIT_END_ATTEMPTS) {
        audit_note_end_attempts(t.path.c_str(), AUDIT_END_GIVEN_UP);
        AUDIT_LOG(5, "audit_recover_tasks: the report of trecord <%s> was started %d times and "
                     "never finished; not tried again; recover it with: daxaudit report %s",
                  t.path.c_str(), attempts, t.path.c_str());
        return true;
    }
    audit_rec rec{};
    audit_copy_text(rec.name, t.name.c_str());
    audit_copy_text(rec.path, t.path.c_str());
    audit_recorded_destinations(t.path.c_str(), &rec);
    AUDIT_LOG(4, "audit_recover_tasks: task %d ended before its report was finished; the report "
                 "of trecord <%s> is made again and delivered to %d destination%s",
              t.task, t.path.c_str(), rec.ndst, rec.ndst == 1 ? "" : "s");
    audit_worker_resume(t.task, &rec, attempts);
    return true;
}

} // namespace

std::string audit_dst_file_of(const char *trecord) { return std::string(trecord) + ".dst"; }

int audit_note_destination(int task, const audit_rec *rec, const char *path)
{
    if (!rec || !rec->fp) return 0;
    std::string file = audit_dst_file_of(rec->path);
    // One path a line: a path holding a line end cannot be written down whole.
    if (strchr(path, '\n')) {
        AUDIT_LOG(4, "audit_note_destination: task %d: destination '%s' holds a line end; not "
                     "written down, a restart will not deliver to it",
                  task, path);
        return -EINVAL;
    }
    int fd = audit_create_own_file("audit_note_destination", file.c_str(), O_WRONLY | O_APPEND,
                                   0644);
    int err = 0;
    if (fd < 0) {
        err = -fd;
    } else {
        unique_fd owner(fd);
        std::string line = std::string(path, strnlen(path, AUDIT_PATH_LEN - 1)) + "\n";
        // One write: a line is in the file whole, or (a full disk) cut off again.
        struct stat st;
        off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
        ssize_t n = write(fd, line.data(), line.size());
        if (n != static_cast<ssize_t>(line.size())) {
            err = n < 0 ? errno : ENOSPC;
            if (before >= 0 && ftruncate(fd, before) != 0) {
                // the torn line stays; a reader drops a last line without its line end
            }
        }
    }
    if (err) {
        AUDIT_LOG(4, "audit_note_destination: task %d: cannot write down destination '%s' in "
                     "'%s': %s",
                  task, path, file.c_str(), strerror(err));
        return -err;
    }
    return 0;
}

void audit_forget_destinations(const char *trecord)
{
    std::string file = audit_dst_file_of(trecord);
    unlink(file.c_str());
}

int audit_recorded_destinations(const char *trecord, audit_rec *rec)
{
    int added = 0;
    for (const std::string &d : read_destinations(trecord)) {
        if (audit_dst_full(rec)) break;
        // The rules may have changed since the destination was taken.
        if (audit_check_destination("audit_recorded_destinations", d.c_str()) < 0) continue;
        if (audit_dst_add(rec, d.c_str()) < 0) break;
        added++;
    }
    return added;
}

std::string audit_attempts_file_of(const char *trecord) { return std::string(trecord) + ".tries"; }

int audit_end_attempts(const char *trecord)
{
    std::string file = audit_attempts_file_of(trecord);
    unique_fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return 0;
    char buf[32] = {};
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return 0;
    if (strncmp(buf, "given up", 8) == 0) return AUDIT_END_GIVEN_UP;
    long v = strtol(buf, nullptr, 10);
    // A file that says anything else counts as the most attempts: it is never a loop.
    return v >= 0 && v <= AUDIT_END_ATTEMPTS ? static_cast<int>(v) : AUDIT_END_ATTEMPTS;
}

int audit_note_end_attempts(const char *trecord, int attempts)
{
    std::string file = audit_attempts_file_of(trecord);
    if (attempts == 0) {
        if (unlink(file.c_str()) != 0 && errno != ENOENT) return -errno;
        return 0;
    }
    std::string text = attempts == AUDIT_END_GIVEN_UP ? "given up\n" : std::to_string(attempts) + "\n";
    const char *step = nullptr;
    int rc = audit_fs_write_file(file.c_str(), text.data(), text.size(), 0600, 0, &step);
    if (rc < 0)
        AUDIT_LOG(4, "audit_note_end_attempts: cannot write '%s' (%s): %s", file.c_str(),
                  step ? step : "write", strerror(-rc));
    return rc;
}

int audit_sweep_temporaries()
{
    int removed = 0;
    for (const char *area : {AUDIT_STAGING_DIR, AUDIT_REPORT_DIR, AUDIT_HTML_DIR, AUDIT_PDF_DIR}) {
        std::string path = audit_path(area);
        unique_fd dfd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dfd) continue;
        std::unique_ptr<DIR, c_free<closedir>> dir(fdopendir(fcntl(dfd.get(), F_DUPFD_CLOEXEC, 3)));
        if (!dir) continue;
        std::vector<std::string> gone;
        while (struct dirent *e = readdir(dir.get())) {
            std::string name = e->d_name;
            struct stat st;
            if (fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            // ".dax." and six characters: the temporary of a file write that never finished.
            bool temporary = name.size() == 11 && name.compare(0, 5, ".dax.") == 0;
            // An attempt file outlives its trecord only if a process died between the two.
            bool stale_tries = area == AUDIT_STAGING_DIR && name.size() > 6 &&
                               name.compare(name.size() - 6, 6, ".tries") == 0 &&
                               faccessat(dfd.get(), name.substr(0, name.size() - 6).c_str(), F_OK,
                                         AT_SYMLINK_NOFOLLOW) != 0;
            if (temporary || stale_tries) gone.push_back(name);
        }
        for (const std::string &name : gone) {
            if (unlinkat(dfd.get(), name.c_str(), 0) != 0) continue;
            removed++;
            AUDIT_LOG(4, "audit_sweep_temporaries: %s '%s/%s' removed",
                      name[0] == '.' ? "unfinished temporary file" : "attempt file of a gone trecord",
                      path.c_str(), name.c_str());
        }
    }
    return removed;
}

bool audit_start_time_of_line(const char *line, time_t *out)
{
    const char *date = strstr(line, "[Date=");
    const char *time_text = strstr(line, "[Time=");
    if (!date || !time_text) return false;
    struct tm tm {};
    // The start line's texts are made in the C locale, which the daemon never changes.
    const char *rest = strptime(date + 6, "%b %d, %Y", &tm);
    if (!rest || *rest != ']') return false;
    rest = strptime(time_text + 6, "%H:%M:%S", &tm);
    if (!rest || *rest != ' ') return false;
    // "(ZONE +hhmm)": the offset is the last word before the closing parenthesis.
    const char *close = strchr(rest, ')');
    if (!close || close - rest < 6) return false;
    const char *offset = close - 5;
    if ((offset[0] != '+' && offset[0] != '-') || offset[-1] != ' ') return false;
    for (int k = 1; k < 5; k++)
        if (offset[k] < '0' || offset[k] > '9') return false;
    long minutes = ((offset[1] - '0') * 10 + (offset[2] - '0')) * 60 + (offset[3] - '0') * 10 +
                   (offset[4] - '0');
    if (offset[0] == '-') minutes = -minutes;
    tm.tm_isdst = 0;
    time_t local_as_utc = timegm(&tm);
    if (local_as_utc == static_cast<time_t>(-1)) return false;
    *out = local_as_utc - minutes * 60;
    return true;
}

int audit_recover_tasks()
{
    std::string staging = audit_path(AUDIT_STAGING_DIR);
    std::string reports = audit_path(AUDIT_REPORT_DIR);
    std::vector<found_trecord> found;
    {
        std::unique_ptr<DIR, c_free<closedir>> dir(opendir(staging.c_str()));
        if (!dir) return 0;
        while (struct dirent *e = readdir(dir.get())) {
            found_trecord t;
            if (e->d_name[0] == '.' || !trecord_name(e->d_name, &t.name, &t.task)) continue;
            t.path = staging + "/" + e->d_name;
            int fd = open(t.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat sb;
            if (fd < 0) continue;
            if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
                close(fd);
                continue;
            }
            t.mtime = sb.st_mtim;
            t.size = sb.st_size;
            if (!read_trecord(fd, &t)) continue;
            struct stat rb;
            std::string report = reports + "/" + t.name + ".xml";
            t.reserved = lstat(report.c_str(), &rb) == 0 && S_ISREG(rb.st_mode) && rb.st_size == 0;
            found.push_back(std::move(t));
        }
    }

    // Per slot, the newest trecord that can go on.
    const found_trecord *chosen[AUDIT_MAX_TASKS] = {};
    for (const found_trecord &t : found) {
        if (t.ended || !t.reserved || t.lines == 0) continue;
        const found_trecord *&c = chosen[t.task];
        if (!c || t.mtime.tv_sec > c->mtime.tv_sec ||
            (t.mtime.tv_sec == c->mtime.tv_sec && t.mtime.tv_nsec > c->mtime.tv_nsec) ||
            (t.mtime.tv_sec == c->mtime.tv_sec && t.mtime.tv_nsec == c->mtime.tv_nsec &&
             t.path > c->path))
            c = &t;
    }

    int adopted = 0;
    for (const found_trecord &t : found) {
        const char *why = nullptr;
        if (chosen[t.task] == &t) {
            found_trecord s = t;
            if (!s.has_start_time) {
                // Without its start line's time the duration counts from the restart.
                s.start_time = audit_clock(nullptr);
                AUDIT_LOG(4, "audit_recover_tasks: trecord <%s> has no start time; the task's "
                             "duration counts from now",
                          t.path.c_str());
            }
            int rc = adopt(s);
            if (rc == 0) {
                adopted++;
                AUDIT_LOG(0, "audit_recover_tasks: task %d adopted after a restart: trecord <%s>, "
                             "%ld lines, %d destinations",
                          t.task, t.path.c_str(), s.lines + (s.ends_in_newline ? 0 : 1),
                          audit_record[t.task].ndst);
                continue;
            }
            AUDIT_LOG(4, "audit_recover_tasks: cannot reopen trecord <%s>: %s", t.path.c_str(),
                      strerror(-rc));
            why = "could not be reopened";
        } else if (t.ended) {
            if (resume(t)) continue;
            why = "holds an ended task whose report was not finished";
        } else if (!t.reserved) {
            why = "has no empty reserved report name";
        } else if (t.lines == 0) {
            why = "is empty";
        } else {
            why = "is older than the trecord adopted for its task";
        }
        // A trecord whose report is whole and in the ledger (kept after its report was made)
        // needs nothing; following advice for it would only make a second report.
        if (audit_report_ledgered(t.name.c_str(), audit_report_paths_of(t.name.c_str()))) {
            AUDIT_LOG(0, "audit_recover_tasks: trecord <%s> %s; its report %s is whole and in "
                         "the ledger",
                      t.path.c_str(), why, t.name.c_str());
            continue;
        }
        AUDIT_LOG(4, "audit_recover_tasks: trecord <%s> %s; recover it with 'daxaudit report %s'",
                  t.path.c_str(), why, t.path.c_str());
    }
    return adopted;
}
