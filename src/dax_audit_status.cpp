// The status file and the one place that remembers the daemon's last level-5 line. The file is
// a JSON object in the staging area, written to a temporary file and renamed over the last one,
// so a reader sees one whole object or the one before it. It lives in /var/run and is replaced
// often: nothing of it is forced to storage. Line counts are written at most about once a second
// (from the listener's tick); every other change is written at once.
#include "dax_audit_status.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <glib.h>

#include "audit_fs.h"
#include "audit_json.h"
#include "audit_log.h"
#include "dax_audit.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_version.h"
#include "handles.h"

namespace {

struct status_state {
    pid_t owner = 0; // the process that writes the file; 0: nobody
    long lines[AUDIT_MAX_TASKS] = {};
    bool adopted[AUDIT_MAX_TASKS] = {};
    int ends_running = 0;
    int ends_queued = 0;
    int signs_running = 0;
    int signs_queued = 0;
    time_t started = 0;
    int key_usable = -1; // -1 not checked yet
    std::string key_detail;
    std::string key_fingerprint;
    std::string critical;
    time_t critical_time = 0;
    bool dirty = false;
    bool writing = false;     // a failure while writing logs; that line must not write again
    bool write_failed = false; // one level-4 line per run of failures
};

status_state st;
// For the termination handler, which may not allocate.
char status_path[PATH_MAX];
char last_report_path[PATH_MAX];

std::string utc_text(time_t t)
{
    struct tm tm;
    char buf[32] = "";
    if (gmtime_r(&t, &tm)) strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void write_now()
{
    if (st.owner == 0 || st.owner != getpid() || st.writing) return;
    st.writing = true;
    std::string text = audit_status_json(time(nullptr));
    const char *step = nullptr;
    // Readable by the operator's tools without privileges, like the reports.
    int rc = audit_fs_write_file(status_path, text.data(), text.size(), 0644,
                                 AUDIT_FS_EXACT_MODE | AUDIT_FS_VOLATILE | AUDIT_FS_OWN_DIR,
                                 &step);
    if (rc < 0 && !st.write_failed)
        AUDIT_LOG(4, "audit_status: cannot write '%s' (%s): %s", status_path, step ? step : "",
                  strerror(-rc));
    st.write_failed = rc < 0;
    st.dirty = rc < 0;
    st.writing = false;
}

// A file of less than 16 KiB (sixteen destinations fit many times), whole; false when it is
// missing, larger or unreadable.
bool read_small_file(const std::string &path, std::string *out)
{
    file_ptr fp(fopen(path.c_str(), "re"));
    if (!fp) return false;
    char buf[16384];
    size_t n = fread(buf, 1, sizeof buf, fp.get());
    if (ferror(fp.get()) || n == sizeof buf) return false;
    out->assign(buf, n);
    return true;
}

bool valid_task(int task) { return task >= 0 && task < AUDIT_MAX_TASKS; }

} // namespace

int audit_log_critical(const char *file, int line, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    int rc = evm_log(5, file, line, "%s", text);
    audit_status_critical(text);
    return rc;
}

void audit_status_init()
{
    std::string path = audit_path(AUDIT_STATUS_FILE);
    snprintf(status_path, sizeof status_path, "%s", path.c_str());
    // The last report is that of this run: one left by a killed daemon is not shown as ours.
    snprintf(last_report_path, sizeof last_report_path, "%s",
             audit_path(AUDIT_LAST_REPORT_FILE).c_str());
    unlink(last_report_path);
    st.owner = getpid();
    st.started = time(nullptr);
    audit_status_check_key();
}

void audit_status_remove()
{
    if (st.owner != 0 && st.owner == getpid()) {
        unlink(status_path);
        unlink(last_report_path);
    }
}

void audit_status_task_started(int task)
{
    if (!valid_task(task)) return;
    st.lines[task] = 1; // the start line
    st.adopted[task] = false;
    write_now();
}

void audit_status_task_adopted(int task, long lines)
{
    if (!valid_task(task)) return;
    st.lines[task] = lines;
    st.adopted[task] = true;
    write_now();
}

void audit_status_changed() { write_now(); }

void audit_status_line_staged(int task)
{
    if (!valid_task(task)) return;
    st.lines[task]++;
    st.dirty = true;
}

void audit_status_set_ends(int running, int queued)
{
    st.ends_running = running;
    st.ends_queued = queued;
    write_now();
}

void audit_status_set_sign_requests(int running, int queued)
{
    if (running == st.signs_running && queued == st.signs_queued) return;
    st.signs_running = running;
    st.signs_queued = queued;
    write_now();
}

void audit_status_check_key()
{
    std::string why, fingerprint;
    int usable = audit_signing_key_check(&why, &fingerprint) == 0;
    bool changed =
        usable != st.key_usable || why != st.key_detail || fingerprint != st.key_fingerprint;
    st.key_usable = usable;
    st.key_detail = why;
    st.key_fingerprint = fingerprint;
    if (changed) write_now();
}

void audit_status_critical(const char *text)
{
    st.critical = text ? text : "";
    st.critical_time = time(nullptr);
    write_now();
}

void audit_status_report_done(const char *name, int result, bool written, bool signed_ok,
                              const std::vector<audit_status_delivery> &deliveries)
{
    if (st.owner == 0) return;
    time_t now = time(nullptr);
    std::string j = "{\"name\": " + audit_json_string(name ? name : "") +
                    ", \"finished\": " + std::to_string(static_cast<long long>(now)) +
                    ", \"finished_utc\": " + audit_json_string(utc_text(now)) +
                    ", \"result\": " + std::to_string(result) +
                    ", \"written\": " + (written ? "true" : "false") +
                    ", \"signed\": " + (signed_ok ? "true" : "false") + ", \"deliveries\": [";
    for (size_t i = 0; i < deliveries.size(); i++)
        j += std::string(i ? ", " : "") +
             "{\"destination\": " + audit_json_string(deliveries[i].destination) +
             ", \"delivered\": " + std::to_string(deliveries[i].delivered) +
             ", \"due\": " + std::to_string(deliveries[i].due) + "}";
    j += "]}";
    // The daemon takes it in when it learns the end is over; a failure only costs the status
    // line, never the report.
    std::string path = audit_path(AUDIT_LAST_REPORT_FILE);
    const char *step = nullptr;
    audit_fs_write_file(path.c_str(), j.data(), j.size(), 0644,
                        AUDIT_FS_EXACT_MODE | AUDIT_FS_VOLATILE | AUDIT_FS_OWN_DIR, &step);
    if (st.owner == getpid()) write_now();
}

void audit_status_tick()
{
    if (st.dirty) write_now();
}

std::string audit_status_json(time_t now)
{
    std::string j =
        "{\n  \"pid\": " + std::to_string(getpid()) +
        ",\n  \"version\": " + audit_json_string(DAX_VERSION) +
        ",\n  \"report_software_version\": " + audit_json_string(DAX_REPORT_SW_VERSION) +
        ",\n  \"started\": " + std::to_string(static_cast<long long>(st.started)) +
        ",\n  \"started_utc\": " + audit_json_string(utc_text(st.started)) +
        ",\n  \"report_area\": " + audit_json_string(audit_path(AUDIT_STATUS_REPORT_AREA)) +
        ",\n  \"staging_area\": " + audit_json_string(audit_path(AUDIT_STATUS_STAGING_AREA)) +
        ",\n  \"updated\": " + std::to_string(static_cast<long long>(now)) +
        ",\n  \"updated_utc\": " + audit_json_string(utc_text(now)) + ",\n  \"tasks\": [";
    bool first = true;
    for (int task = 0; task < AUDIT_MAX_TASKS; task++) {
        const audit_rec &rec = audit_record[task];
        if (!rec.fp) continue;
        j += first ? "\n" : ",\n";
        first = false;
        j += "    {\"slot\": " + std::to_string(task) +
             ", \"name\": " + audit_json_string(rec.name) +
             ", \"trecord\": " + audit_json_string(rec.path) +
             ", \"lines\": " + std::to_string(st.lines[task]) +
             ", \"started\": " + std::to_string(static_cast<long long>(rec.start_time)) +
             ", \"age\": " + std::to_string(static_cast<long long>(now - rec.start_time)) +
             ", \"destinations\": " + std::to_string(rec.ndst) +
             ", \"adopted\": " + (st.adopted[task] ? "true" : "false") + "}";
    }
    j += first ? "]" : "\n  ]";
    j += ",\n  \"task_ends\": {\"running\": " + std::to_string(st.ends_running) +
         ", \"queued\": " + std::to_string(st.ends_queued) + "}";
    j += ",\n  \"sign_requests\": {\"running\": " + std::to_string(st.signs_running) +
         ", \"queued\": " + std::to_string(st.signs_queued) + "}";
    j += ",\n  \"signing_key\": {\"usable\": ";
    j += st.key_usable < 0 ? "null" : st.key_usable ? "true" : "false";
    j += ", \"detail\": " + audit_json_string(st.key_detail);
    j += ", \"fingerprint\": ";
    j += st.key_fingerprint.empty() ? "null" : audit_json_string(st.key_fingerprint);
    j += "}";
    // The last task end as its maker wrote it down: taken in only when it is one whole object.
    j += ",\n  \"last_report\": ";
    std::string last;
    audit_json parsed;
    if (read_small_file(audit_path(AUDIT_LAST_REPORT_FILE), &last) &&
        audit_json_parse(last, &parsed) == 0 && parsed.kind == audit_json::OBJECT)
        j += last;
    else
        j += "null";
    j += ",\n  \"last_critical\": ";
    if (st.critical.empty())
        j += "null";
    else
        j += "{\"time\": " + std::to_string(static_cast<long long>(st.critical_time)) +
             ", \"time_utc\": " + audit_json_string(utc_text(st.critical_time)) +
             ", \"text\": " + audit_json_string(st.critical) + "}";
    return j + "\n}\n";
}

