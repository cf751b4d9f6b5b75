// Daemon shell: start-up in its fixed order, the term and crash handlers, the orderly stop once
// the listener runs, the working areas, the stylesheet link and the event callback (which tells
// the transport whether the event was accepted). Owns the task table and the event-manager
// handle. Both handlers end the process with _exit and use only async-signal-safe calls.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "audit_log.h"
#include "dax_audit_ledger.h"
#include "audit_xml.h"
#include "audit_paths.h"
#include "dax_audit.h"
#include "dax_audit_catalogue.h"
#include "dax_audit_notify.h"
#include "dax_audit_policy.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_outbox.h"
#include "dax_audit_recovery.h"
#include "dax_audit_signals.h"
#include "dax_audit_status.h"
#include "dax_audit_tsa.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_audit_worker.h"
#include "dax_common.h"

audit_rec audit_record[AUDIT_MAX_TASKS];
evm_handle_t evmp;

namespace {

constexpr int AUDIT_CRASH_FRAMES = 10;
constexpr char AUDIT_CRASH_LOG_PREFIX[] = "/var/crash/daxauditd-";

// The crash log's directory part, resolved under the root before any signal can arrive: the
// handler only appends numbers to it.
char crash_log_prefix[PATH_MAX];
size_t crash_log_prefix_len;

void append_number(char *buf, size_t size, size_t *pos, long v)
{
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative && *pos < size) buf[(*pos)++] = '-';
    while (n > 0 && *pos < size) buf[(*pos)++] = digits[--n];
}

void prepare_crash_log()
{
    std::string prefix = audit_path(AUDIT_CRASH_LOG_PREFIX);
    crash_log_prefix_len = std::min(prefix.size(), sizeof crash_log_prefix - 1);
    memcpy(crash_log_prefix, prefix.data(), crash_log_prefix_len);
    crash_log_prefix[crash_log_prefix_len] = '\0';
    // backtrace loads libgcc on its first call, which allocates: do it now, not in a handler.
    void *frames[AUDIT_CRASH_FRAMES];
    backtrace(frames, AUDIT_CRASH_FRAMES);
}

void install_handler(int signo, void (*handler)(int), bool block_all)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    if (block_all)
        sigfillset(&sa.sa_mask);
    else
        sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(signo, &sa, nullptr);
}

void audit_link_stylesheet()
{
    std::string link = audit_path(AUDIT_XSLT_LINK);
    std::string target = audit_path(AUDIT_XSLT_TARGET);
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        // Any symbolic link is left as it is, even one that points elsewhere or nowhere.
        if (S_ISLNK(st.st_mode)) return;
        remove(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0)
        AUDIT_LOG(5, "Creating symlink '%s' to '%s' - failed '%s'", target.c_str(), link.c_str(),
                  strerror(errno));
}

// Standard output belongs to nobody in the daemon: whatever a component prints there becomes a
// log line instead (under systemd it would reach the journal unattributed, in a terminal it
// would mix with nothing the operator asked for).
ssize_t stdout_to_log(void *, const char *buf, size_t size)
{
    std::string text(buf, size);
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos)
            AUDIT_LOG(4, "standard output: %s", text.substr(pos, end - pos).c_str());
        pos = end + 1;
    }
    return static_cast<ssize_t>(size);
}

void route_stdout_to_log()
{
    cookie_io_functions_t io{};
    io.write = stdout_to_log;
    FILE *log = fopencookie(nullptr, "w", io);
    if (!log) return;
    setvbuf(log, nullptr, _IOLBF, 1024);
    fflush(stdout);
    stdout = log;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

// A stop signal once the listener runs: no event is taken any more, running workers get their
// time to finish, and what is left is made at the next start.
[[noreturn]] void audit_orderly_stop(int)
{
    audit_notify_stopping();
    if (evmp) evm_close(evmp);
    audit_courier_stop();
    audit_worker_stop(audit_stop_wait_ms());
    audit_passphrase_wipe();
    audit_status_remove();
    daemon_stop("daxauditd(TERM)", DAEMON_PIDFILE_NAME);
    _exit(0);
}

} // namespace

void audit_create_area(const char *path)
{
    std::string area = audit_path(path);
    // Nothing is written through a link in an area's place: said now, not at the first task.
    struct stat st;
    if (lstat(area.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        AUDIT_LOG(5, "Creating area: '%s' is a symbolic link; nothing is written through it",
                  area.c_str());
        return;
    }
    if (access(area.c_str(), R_OK | W_OK | X_OK) == 0) return;
    AUDIT_LOG(0, "Creating area: %s", area.c_str());
    if (mkdir(area.c_str(), 0777) != 0) return;
    // A new area's name must reach storage before anything is written in it: a report synced
    // into an area whose own name never was is lost with the area at a power cut.
    std::string parent = area.substr(0, area.find_last_of('/') + 1);
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        if (fsync(fd) != 0 && errno != EINVAL)
            AUDIT_LOG(4, "Creating area: %s: its directory was not forced to storage: %s",
                      area.c_str(), strerror(errno));
        close(fd);
    }
}

void audit_term_handler(int)
{
    if (evmp) evm_close(evmp);
    audit_passphrase_wipe();
    audit_status_remove();
    daemon_stop("daxauditd(TERM)", DAEMON_PIDFILE_NAME);
    _exit(0);
}

void audit_crash_handler(int signo)
{
    char name[PATH_MAX];
    size_t pos = crash_log_prefix_len;
    memcpy(name, crash_log_prefix, pos);
    append_number(name, sizeof name - 1, &pos, static_cast<long>(getpid()));
    if (pos < sizeof name - 1) name[pos++] = '-';
    append_number(name, sizeof name - 1, &pos, signo);
    static const char suffix[] = ".log";
    for (const char *s = suffix; *s && pos < sizeof name - 1; s++) name[pos++] = *s;
    name[pos] = '\0';

    // A crash log left by an earlier process of the same pid is overwritten, not mixed in.
    int fd = audit_create_own_file("audit_crash_handler", name, O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
        void *frames[AUDIT_CRASH_FRAMES];
        int n = backtrace(frames, AUDIT_CRASH_FRAMES);
        backtrace_symbols_fd(frames, n, fd);
        fsync(fd);
        close(fd);
    }
    daemon_stop("daxauditd(ERROR)", DAEMON_PIDFILE_NAME);
    _exit(1);
}

// Result for the transport: 0 when the event took effect, 1 when it was dropped (a task outside
// the table or not running, a line not staged, a destination refused); the sender is told.
int cb_process_audit_events(evm_handle_t, uint32_t)
{
    int32_t word = -1;
    // Filled and terminated by the transport; not cleared first, as this runs for every event.
    char args[EVM_MAX_ARGS];
    int rc = evm_get_event_args(evmp, &word, args, 0);
    if (rc != 0) return rc;
    int task = 0, type = 0;
    audit_get_task_and_event_id(word, &task, &type);
    // The table has AUDIT_MAX_TASKS slots; only a sign request uses no slot at all.
    bool in_table = task >= 0 && task < AUDIT_MAX_TASKS;
    if (!in_table && type != AUDIT_EVNT_SIGN_FILE) {
        if (audit_log_admit(audit_flood::out_of_range))
            AUDIT_LOG(4, "cb_process_audit_events: task %d out of range; event %d dropped", task,
                      type);
        return 1;
    }
    audit_rec *rec = in_table ? &audit_record[task] : nullptr;
    // The dispatch's result tells only for a staged line whether the event took effect; for
    // the others the slot does.
    bool was_running = rec && rec->fp;
    int ndst = rec ? rec->ndst : 0;
    int result = process_audit_event(task, type, rec, args);
    bool accepted = result >= 0;
    switch (type) {
    case AUDIT_EVNT_TASK_START:
        accepted = rec->fp != nullptr;
        break;
    case AUDIT_EVNT_TASK_DEST:
        accepted = rec->ndst > ndst;
        break;
    case AUDIT_EVNT_SIGN_FILE:
        // Refused when its sender has too many running and queued.
        accepted = result >= 0;
        break;
    case AUDIT_EVNT_TASK_END:
        accepted = was_running;
        break;
    }
    return accepted ? 0 : 1;
}

int dax_auditd_main(int argc, char **argv)
{
    // The workers' limits are the daemon's policy, not the platform library's settings.
    audit_worker_limits limits;
    std::string message;
    if (audit_policy_take_options(&argc, argv, &limits, &message) != 0 ||
        audit_peers_take_options(&argc, argv, &message) != 0) {
        fprintf(stderr, "%s\nTry 'daxauditd --help' for more information.\n", message.c_str());
        return 2;
    }
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            // The platform library prints its part of the help and exits; ours follows it.
            atexit([] {
                fputs(AUDIT_POLICY_USAGE, stdout);
                fputs(AUDIT_PEERS_USAGE, stdout);
            });
            break;
        }
    daemon_start(argc, argv, DAEMON_PIDFILE_NAME);
    route_stdout_to_log();

    prepare_crash_log();
    for (const audit_signal &s : AUDIT_DAEMON_SIGNALS) {
        bool stop = s.kind == AUDIT_SIGNAL_STOP;
        install_handler(s.signo, stop ? audit_term_handler : audit_crash_handler, stop);
    }

    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    audit_paths_guard_log_file(daemon_settings()->log_file);
    audit_passphrase_load(daemon_settings()->passphrase_file);
    audit_signing_key_startup_check();
    audit_xml_log_errors();

    for (const char *area : {AUDIT_STAGING_DIR, AUDIT_REPORT_DIR, AUDIT_HTML_DIR, AUDIT_PDF_DIR})
        audit_create_area(area);
    audit_link_stylesheet();
    audit_sweep_temporaries();
    // The ledger's head is kept where no report area is: a ledger removed, rolled back or
    // replaced with the area's files is told from one that merely grew.
    {
        const std::string state = audit_path(AUDIT_STATE_DIR);
        mkdir(state.substr(0, state.rfind('/')).c_str(), 0755);
        mkdir(state.c_str(), 0700);
        audit_ledger_keep_head(audit_path(AUDIT_LEDGER_HEAD_FILE));
    }

    // Before any event: the tasks the last process left running are taken up again.
    audit_status_init();
    audit_ledger_check_head(audit_path(AUDIT_REPORT_DIR));
    audit_ledger_mend_head(audit_path(AUDIT_REPORT_DIR));
    audit_recover_tasks();
    audit_status_changed();

    uint32_t client_id = 0;
    evm_init(&evmp, &client_id);
    evm_register_cb(evmp, AUDIT_EVM_CLASS, cb_process_audit_events);
    // From here a stop signal comes through the listener loop: the orderly stop.
    audit_worker_start(evmp, limits, audit_orderly_stop);
    audit_outbox_set_handler(AUDIT_OUTBOX_STAMP, audit_tsa_stamp_late);
    audit_courier_start();
    if (evm_subscribe_raw(evmp, AUDIT_EVM_CLASS) == 0) audit_notify_ready(evmp);
    evm_listener_loop(evmp);

    AUDIT_LOG(5, "Auditor: evm_listener_loop failed; exiting");
    audit_notify_stopping();
    audit_status_remove();
    evm_close(evmp);
    daemon_stop("daxauditd(STOP)", DAEMON_PIDFILE_NAME);
    return 0;
}
