// Dispatch of one audit event by type, the staging of ordinary events as trecord lines, the
// task start (name, trecord, start line, reserved report name) and the first steps of the task
// end (the end line, the duration line, closing the trecord).
#include "dax_audit_proc_event.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit_catalogue.h"
#include "dax_audit_destinations.h"
#include "dax_audit_recovery.h"
#include "dax_audit_status.h"
#include "dax_audit_task_end.h"
#include "dax_audit_utils.h"
#include "dax_audit_worker.h"
#include "dax_common.h"
#include "dax_version.h"
#include "handles.h"
#include "platform_defs.h"

namespace {

constexpr char AUDIT_SW_VERSION[] = DAX_REPORT_SW_VERSION;
constexpr char AUDIT_BUILD_DATE[] = "Feb 13, 2019 18:01:18 PST";
constexpr std::size_t AUDIT_TIME_TEXT = 64;

// Bytes of whole lines in each running task's trecord: where a failed line is cut off again.
// Kept here rather than asked of the stream, which would cost a seek per event.
off_t staged_bytes[AUDIT_MAX_TASKS];

off_t *staged_end(int task)
{
    return task >= 0 && task < AUDIT_MAX_TASKS ? &staged_bytes[task] : nullptr;
}

// A line counts as written only once it reached the file: a full disk shows up at the flush of
// a buffered write, not at the write. A line that failed is cut off again, so that a torn half
// line never runs into the next one. Returns n, or -1 after logging the loss.
int trecord_settle(int task, FILE *fp, int n, int err)
{
    off_t *end = staged_end(task);
    if (err == 0) {
        if (end) *end += n;
        return n;
    }
    AUDIT_LOG(5, "Failed to write report in stagging <%d, %d>", task, err);
    if (end) {
        int cut = ftruncate(fileno(fp), *end);
        (void)cut; // a device cannot be cut; the position is still reset
        fseeko(fp, *end, SEEK_SET);
    }
    clearerr(fp);
    return -1;
}

// Appends one formatted line to a trecord and pushes it to the file.
__attribute__((format(printf, 3, 4))) int trecord_write(int task, FILE *fp, const char *fmt,
                                                        ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(fp, fmt, ap);
    va_end(ap);
    int err = n < 0 ? (errno ? errno : EIO) : 0;
    if (fflush(fp) != 0 && err == 0) err = errno ? errno : EIO;
    return trecord_settle(task, fp, n, err);
}

// The line of an ordinary event, "TYPE - TEXT\n", put together here and written in one
// write(2): every event of every task passes through this. Each line of a trecord is flushed
// as it is written, so its stream never holds a byte between lines and the descriptor may take
// this one directly.
int trecord_write_event(int task, FILE *fp, int type, const char *text, size_t len)
{
    char line[16 + EVM_MAX_ARGS];
    int head = snprintf(line, sizeof line, "%d - ", type);
    if (head < 0 || len > sizeof line - static_cast<size_t>(head) - 1)
        return trecord_write(task, fp, "%d - %s\n", type, text);
    memcpy(line + head, text, len);
    const size_t n = static_cast<size_t>(head) + len + 1;
    line[n - 1] = '\n';
    if (int r = audit_loop_write(fileno(fp), line, n); r < 0)
        return trecord_settle(task, fp, -1, -r);
    return trecord_settle(task, fp, static_cast<int>(n), 0);
}

// A start for a running slot (or one adopted after a restart): the earlier task never ended,
// and its trecord is finished as an incomplete report (no end line, so the report and its
// renderings say so), signed and delivered to its destinations, like any other end.
void finish_unended_trecord(int task, audit_rec *rec)
{
    if (!rec->fp) return;
    AUDIT_LOG(4, "process_audit_start: task %d started again; trecord <%s> never ended and is "
                 "finished as an incomplete report",
              task, rec->path);
    if (fclose(rec->fp) != 0)
        AUDIT_LOG(5, "Failed to write report in stagging <%d, %d>", task, errno);
    rec->fp = nullptr;
    // A worker takes the name, trecord and destinations out of the slot before the new start
    // overwrites them.
    audit_worker_end(task, rec);
}

// Destinations registered before a start are dropped; the slot owns their buffers.
void drop_destinations(audit_rec *rec) { audit_dst_clear(rec); }

// A staged text is one trecord line: a CR or LF inside it would start a line of its own, which
// the report would read as another event (a drive's model string comes from its firmware).
// Each becomes a space; the number replaced. With len, *len is the text's length: the one pass
// over the text serves the line's writer too.
int audit_single_line(char *text, size_t *len = nullptr)
{
    int n = 0;
    char *p = text;
    if (p) {
        for (p += strcspn(p, "\r\n"); *p; p += strcspn(p, "\r\n")) {
            *p++ = ' ';
            n++;
        }
    }
    if (len) *len = static_cast<size_t>(p - text);
    return n;
}

// The same for a text of the start line, which is not ours to change in place.
const char *single_line_copy(const char *text, std::string &buf, const char *what, int task)
{
    if (!text || !strpbrk(text, "\r\n")) return text;
    buf = text;
    int n = audit_single_line(buf.data());
    AUDIT_LOG(4, "process_audit_start: task %d: %d line breaks in the %s made spaces", task, n,
              what);
    return buf.c_str();
}

} // namespace

void audit_staged_restore(int task, off_t bytes)
{
    if (off_t *end = staged_end(task)) *end = bytes;
}

int process_audit_event(int task, int type, audit_rec *rec, char *args)
{
    switch (type) {
    case AUDIT_EVNT_TASK_START:
        return process_audit_start(task, rec, args);
    case AUDIT_EVNT_TASK_DEST:
        return process_audit_dest(task, rec, args);
    case AUDIT_EVNT_SIGN_FILE:
        return process_audit_sign_file(task, args);
    default:
        break;
    }
    if (!rec || !rec->fp) {
        if (audit_log_admit(audit_flood::not_running))
            AUDIT_LOG(4, "process_audit_event: task %d is not running; event %d dropped", task,
                      type);
        return -1;
    }
    size_t len = 0;
    int breaks = audit_single_line(args, &len);
    if (breaks && audit_log_admit(audit_flood::line_breaks))
        AUDIT_LOG(4, "process_audit_event: task %d event %d: %d line breaks in the text made spaces",
                  task, type, breaks);
    AUDIT_LOG(0, "Flushing event to trecord <%d, %d - %s>", task, type, args);
    int n = trecord_write_event(task, rec->fp, type, args, len);
    if (n >= 0) audit_status_line_staged(task);
    if (type == AUDIT_EVNT_TASK_END) return process_audit_end(task, rec);
    return n;
}

int process_audit_start(int task, audit_rec *rec, const char *args)
{
    audit_kv kv(args);
    if (!kv.text) return 0;
    finish_unended_trecord(task, rec);

    time_t now = audit_clock(nullptr);
    char date[AUDIT_TIME_TEXT] = "", local_time[AUDIT_TIME_TEXT] = "", utc[AUDIT_TIME_TEXT] = "";
    struct tm tm_local, tm_utc;
    if (localtime_r(&now, &tm_local)) {
        strftime(date, sizeof date, "%b %d, %Y", &tm_local);
        strftime(local_time, sizeof local_time, "%T (%Z %z)", &tm_local);
    }
    if (gmtime_r(&now, &tm_utc)) strftime(utc, sizeof utc, "%T", &tm_utc);
    AUDIT_LOG(0, "process_audit_start: Date=%s, Time=%s, UTC=%s", date, local_time, utc);

    decompose_record(kv.text, &kv.list);
    const char *method = kv.get("Method");
    const char *caseid = kv.get("CaseNumber");

    malloc_ptr generated(generate_audit_name(method, caseid));
    if (generated) {
        audit_copy_text(rec->name, generated.get());
    } else {
        // The fallback keeps the naming's one safety rule: no path separator in a name.
        snprintf(rec->name, sizeof rec->name, "%s-%ld", (method && *method) ? method : "Task",
                 static_cast<long>(now));
        for (char *p = rec->name; *p; p++)
            if (*p == '/') *p = '_';
    }
    generated.reset();

    std::string path = audit_path(AUDIT_STAGING_DIR) + "/" + rec->name + "-" + std::to_string(task);
    audit_copy_text(rec->path, path.c_str());
    AUDIT_LOG(0, "Creating staging audit report <%s>", rec->path);

    int fd = audit_create_own_file("process_audit_start", rec->path, O_RDWR | O_TRUNC, 0666);
    if (fd < 0) errno = -fd;
    rec->fp = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (fd >= 0 && !rec->fp) {
        int err = errno;
        close(fd);
        errno = err;
    }
    if (off_t *end = staged_end(task)) *end = 0;
    if (!rec->fp) {
        AUDIT_LOG(5, "Failed to create report in stagging <%d, %d>", task, errno);
        AUDIT_LOG(0, "Processed task start <%d>: result=%d", task, 0);
        audit_status_changed();
        return 0;
    }
    // A destination file left by an earlier trecord of this name belongs to that one.
    audit_forget_destinations(rec->path);
    rec->start_time = now;

    char version[sizeof AUDIT_SW_VERSION];
    audit_copy_text(version, AUDIT_SW_VERSION);
    std::string marker = audit_path(AUDIT_MARKER_FILE);
    file_ptr marker_fp(fopen(marker.c_str(), "re"));
    if (!marker_fp) {
        AUDIT_LOG(0, "'%s' does not exist", marker.c_str());
        if (char *rc = strstr(version, "rc")) *rc = '\0';
    }
    marker_fp.reset();

    std::string product_buf, serial_buf;
    const char *product = single_line_copy(get_product_name(), product_buf, "product name", task);
    const char *serial = single_line_copy(get_unit_serial(), serial_buf, "unit serial", task);
    trecord_write(task, rec->fp,
                  "%d - %s|{[Vendor=Norvalis][Product=%s][SWVersion=%s]"
                  "[BuildDate=%s][UnitSerial=%s][Time=%s][UTC=%s][Date=%s]}\n",
                  AUDIT_EVNT_TASK_START, audit_event_name(AUDIT_EVNT_TASK_START), product,
                  version, AUDIT_BUILD_DATE, serial ? serial : "UNKNOWN", local_time, utc, date);

    // The reservation is made here rather than through touch_file, which may follow a link.
    std::string reserved = audit_report_paths_of(rec->name).xml;
    int reserved_fd = audit_create_own_file("process_audit_start", reserved.c_str(), O_WRONLY, 0644);
    if (reserved_fd >= 0) close(reserved_fd);

    drop_destinations(rec);
    audit_status_task_started(task);
    return 0;
}

int process_audit_end(int task, audit_rec *rec)
{
    double d = difftime(audit_clock(nullptr), rec->start_time);
    // A clock set back during the task gives a negative difference: the fields are taken from
    // its size and the text carries a leading "-", so the report shows the anomaly plainly.
    const char *sign = d < 0 ? "-" : "";
    double a = std::fabs(d);
    long long hours = static_cast<long long>(std::floor(a / 3600));
    int minutes = static_cast<int>(std::floor(std::fmod(a, 3600) / 60));
    int seconds = static_cast<int>(std::fmod(a, 60));
    trecord_write(task, rec->fp, "%d - %s|{[Duration=%s%02lld:%02d:%02d]}\n",
                  AUDIT_EVNT_TASK_INFO_OPR, audit_event_name(AUDIT_EVNT_TASK_INFO_OPR), sign, hours,
                  minutes, seconds);
    if (fclose(rec->fp) != 0)
        AUDIT_LOG(5, "Failed to write report in stagging <%d, %d>", task, errno);
    rec->fp = nullptr;
    audit_status_changed();
    // The slot is free for a new start from here on; the report is made by a worker.
    return audit_worker_end(task, rec);
}
