// The report worker processes: forking with limits and a lower priority, the two queues of jobs
// waiting for a worker, reaping through a signalfd watched by the listener loop, and the
// orderly stop. Owns the running workers, the queues and each worker's record of its temporary
// files (a page shared with the worker, so that the daemon can remove what a killed worker
// left). A task end's attempts are written down beside its trecord, so that a report that
// kills its worker is tried twice in all, across restarts too, and never loops.
#include "dax_audit_worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include <glib.h>

#include "audit_fs.h"
#include "audit_log.h"
#include "dax_audit_outbox.h"
#include "dax_audit_recovery.h"
#include "dax_audit_signals.h"
#include "dax_audit_destinations.h"
#include "dax_audit_status.h"
#include "dax_audit_task_end.h"
#include "dax_common.h"
#include "handles.h"

namespace {

enum job_kind { JOB_END, JOB_SIGN };

struct worker_job {
    job_kind kind = JOB_END;
    int task = 0;
    uid_t uid = 0;           // JOB_SIGN: the sender
    std::string trecord;     // JOB_END: the trecord the report is made of
    std::string request;     // JOB_SIGN: the request's text, for log lines
    int attempt = 1;         // JOB_END: this attempt's number
    std::function<int()> run;

    const char *what() const { return kind == JOB_END ? "report" : "sign request"; }
};

// The temporary files a worker has open, in a page shared with the daemon.
struct temp_page_unmap {
    void operator()(audit_temp_registry *p) const noexcept { munmap(p, sizeof *p); }
};
using temp_page_ptr = std::unique_ptr<audit_temp_registry, temp_page_unmap>;

struct worker {
    pid_t pid;
    worker_job job;
    temp_page_ptr temps;
    struct timespec started;
};

bool started = false;
bool stopping = false;
audit_worker_limits limits;
audit_stop_handler stop_handler = nullptr;
evm_handle_t loop = nullptr;
unique_fd daemon_signals;
std::deque<worker_job> ends;
std::deque<worker_job> signs;
std::vector<worker> workers;
// Sign requests of each sender, running and queued, and its refusals since the first was
// logged.
std::map<uid_t, int> signs_of;
std::map<uid_t, long> refused;

void set_limit(int resource, rlim_t soft, rlim_t hard)
{
    struct rlimit rl {soft, hard};
    if (setrlimit(resource, &rl) != 0)
        AUDIT_LOG(4, "audit_worker: cannot set limit %d: %s", resource, strerror(errno));
}

[[noreturn]] void out_of_memory(const char *where)
{
    std::string text = audit_out_of_memory_text();
    AUDIT_LOG(4, "audit_worker: %s%s%s", text.c_str(), where ? " in " : "", where ? where : "");
    _exit(AUDIT_WORKER_EXIT_NO_MEMORY);
}

void new_failed() { out_of_memory(nullptr); }

// GLib ends the process on a failed allocation with a fatal error; the worker says why first.
void glib_fatal(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer)
{
    if (message && strstr(message, "failed to allocate")) out_of_memory(domain ? domain : "GLib");
    AUDIT_LOG(4, "audit_worker: %s: %s", domain ? domain : "GLib", message ? message : "");
    abort();
}

// What every child of the daemon does first: the daemon's signals, descriptors and files are
// not its own.
void child_setup(pid_t daemon)
{
    // A worker has no crash log and no pid file of its own; a stop signal meant for the unit's
    // processes (a terminal's ^C, the service manager) leaves it to finish: the daemon decides
    // how long it may run on.
    for (const audit_signal &s : AUDIT_DAEMON_SIGNALS)
        signal(s.signo, s.kind == AUDIT_SIGNAL_STOP ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A worker does not outlive the daemon: a restarted daemon finds the trecord of an
    // unfinished report where it lies, and no worker still reading it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != daemon) _exit(1);
    daemon_signals.reset();
    evm_forget_in_child(loop);
    daemon_forget_in_child();
}

// Everything a fresh worker does before its job.
void worker_setup(pid_t daemon, audit_temp_registry *temps)
{
    child_setup(daemon);
    audit_fs_track_temporaries(temps);

#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory alone is far beyond any sensible address-space limit.
    if (limits.address_space) set_limit(RLIMIT_AS, limits.address_space, limits.address_space);
#endif
    std::set_new_handler(new_failed);
    g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL),
                      glib_fatal, nullptr);
    // SIGXCPU at the limit, SIGKILL a little later if it is caught or ignored.
    if (limits.cpu_seconds) set_limit(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 5);
    errno = 0;
    if (setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + AUDIT_WORKER_NICE) != 0)
        AUDIT_LOG(0, "audit_worker: cannot lower the priority: %s", strerror(errno));
}

int running_of(job_kind kind)
{
    return static_cast<int>(
        std::count_if(workers.begin(), workers.end(), [kind](const worker &w) {
            return w.job.kind == kind;
        }));
}

void publish()
{
    audit_status_set_ends(running_of(JOB_END), static_cast<int>(ends.size()));
    audit_status_set_sign_requests(running_of(JOB_SIGN), static_cast<int>(signs.size()));
}

// A sign request left the daemon (done or dropped): its sender may send another.
void sign_done(uid_t uid)
{
    auto it = signs_of.find(uid);
    if (it != signs_of.end() && --it->second <= 0) signs_of.erase(it);
    auto r = refused.find(uid);
    if (r != refused.end() && !signs_of.count(uid)) {
        if (r->second > 1)
            AUDIT_LOG(4, "audit_worker: %ld more sign requests from uid %u were refused",
                      r->second - 1, static_cast<unsigned>(uid));
        refused.erase(r);
    }
}

void launch(worker_job job)
{
    pid_t daemon = getpid();
    void *page = mmap(nullptr, sizeof(audit_temp_registry), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    temp_page_ptr temps(page == MAP_FAILED ? nullptr : static_cast<audit_temp_registry *>(page));
    fflush(nullptr); // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) {
        // The work is not lost: it runs here, holding up the listener as the design did.
        AUDIT_LOG(4, "audit_worker: cannot start a worker for task %d's %s: %s; it runs in the "
                     "listener",
                  job.task, job.what(), strerror(errno));
        job.run();
        if (job.kind == JOB_SIGN) sign_done(job.uid);
        return;
    }
    if (pid == 0) {
        worker_setup(daemon, temps.release());
        // Written down before the work starts: a report that kills this worker (or the daemon)
        // is counted even if nobody lives to see it die.
        if (job.kind == JOB_END) audit_note_end_attempts(job.trecord.c_str(), job.attempt);
        job.run();
        fflush(nullptr);
        // No exit handlers, no stream flushes of the daemon's other files: they belong to it.
        _exit(0);
    }
    if (job.kind == JOB_END && job.attempt > 1)
        AUDIT_LOG(0, "audit_worker: worker %d makes task %d's report (attempt %d of %d)",
                  static_cast<int>(pid), job.task, job.attempt, AUDIT_END_ATTEMPTS);
    else
        AUDIT_LOG(0, "audit_worker: worker %d makes task %d's %s", static_cast<int>(pid),
                  job.task, job.what());
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    workers.push_back({pid, std::move(job), std::move(temps), now});
}

void start_waiting()
{
    while (!stopping && static_cast<int>(workers.size()) < AUDIT_MAX_WORKERS) {
        if (!ends.empty()) {
            worker_job job = std::move(ends.front());
            ends.pop_front();
            launch(std::move(job));
        } else if (!signs.empty() && running_of(JOB_SIGN) < AUDIT_SIGN_WORKERS) {
            worker_job job = std::move(signs.front());
            signs.pop_front();
            launch(std::move(job));
        } else {
            break;
        }
    }
    publish();
}

// Why a worker ended without finishing its job; "" when it finished.
std::string end_reason(int status, const struct rusage &ru)
{
    char text[200];
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return "";
        if (WEXITSTATUS(status) == AUDIT_WORKER_EXIT_NO_MEMORY) {
            unsigned long long as = limits.address_space;
            return as ? "ran out of memory: limit " + audit_size_text(as) : "ran out of memory";
        }
        snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
        return text;
    }
    if (!WIFSIGNALED(status)) return "";
    int sig = WTERMSIG(status);
    const char *name = strsignal(sig);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    if (limits.cpu_seconds && (sig == SIGXCPU || (sig == SIGKILL && cpu >= limits.cpu_seconds)))
        snprintf(text, sizeof text, "reached its CPU-time limit of %lu s", limits.cpu_seconds);
    else if (limits.address_space && (sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS ||
                                      sig == SIGTRAP))
        snprintf(text, sizeof text,
                 "died of signal %d (%s), perhaps out of memory: limit %s", sig,
                 name ? name : "?", audit_size_text(limits.address_space).c_str());
    else
        snprintf(text, sizeof text, "was killed by signal %d (%s)", sig, name ? name : "?");
    return text;
}

// The temporary files a worker that did not finish left behind, at destinations and in the
// report area alike. Only names the worker itself made are in its page.
void remove_temporaries(worker &w)
{
    if (!w.temps) return;
    for (audit_temp_registry::slot &s : w.temps->slots) {
        if (!s.used) continue;
        s.path[sizeof s.path - 1] = '\0';
        struct stat st;
        const char *base = strrchr(s.path, '/');
        if (base && strncmp(base + 1, ".dax.", 5) == 0 && lstat(s.path, &st) == 0 &&
            S_ISREG(st.st_mode) && unlink(s.path) == 0)
            AUDIT_LOG(4, "audit_worker: temporary file '%s' of worker %d removed", s.path,
                      static_cast<int>(w.pid));
        s.used = 0;
    }
}

bool trecord_left(const std::string &trecord)
{
    struct stat st;
    return lstat(trecord.c_str(), &st) == 0;
}

// A task end's worker ended: done, made again, or left to the operator.
void end_finished(worker &w, const std::string &why)
{
    const worker_job &job = w.job;
    bool left = trecord_left(job.trecord);
    if (!left) {
        audit_note_end_attempts(job.trecord.c_str(), 0);
        return;
    }
    if (why.empty()) {
        // The job ran through and said why the report is not whole; it is tried again at the
        // next start, unless this was its last attempt.
        if (job.attempt >= AUDIT_END_ATTEMPTS)
            audit_note_end_attempts(job.trecord.c_str(), AUDIT_END_GIVEN_UP);
        return;
    }
    if (job.attempt < AUDIT_END_ATTEMPTS && !stopping) {
        AUDIT_LOG(4, "audit_worker: worker %d for task %d's report %s; trecord <%s> kept; the "
                     "report is made again (attempt %d of %d)",
                  static_cast<int>(w.pid), job.task, why.c_str(), job.trecord.c_str(),
                  job.attempt + 1, AUDIT_END_ATTEMPTS);
        worker_job again = job;
        again.attempt++;
        ends.push_front(std::move(again));
        return;
    }
    if (job.attempt < AUDIT_END_ATTEMPTS) {
        AUDIT_LOG(4, "audit_worker: worker %d for task %d's report %s; trecord <%s> kept; the "
                     "report is made again at the next start",
                  static_cast<int>(w.pid), job.task, why.c_str(), job.trecord.c_str());
        return;
    }
    audit_note_end_attempts(job.trecord.c_str(), AUDIT_END_GIVEN_UP);
    AUDIT_LOG(5,
              "audit_worker: worker %d for task %d's report %s on attempt %d of %d; trecord <%s> "
              "kept and not tried again; recover it with: daxaudit report %s",
              static_cast<int>(w.pid), job.task, why.c_str(), job.attempt, AUDIT_END_ATTEMPTS,
              job.trecord.c_str(), job.trecord.c_str());
}

void worker_ended(worker &w, int status, const struct rusage &ru)
{
    std::string why = end_reason(status, ru);
    if (!why.empty()) remove_temporaries(w);
    if (w.job.kind == JOB_END) {
        end_finished(w, why);
        return;
    }
    sign_done(w.job.uid);
    if (!why.empty())
        AUDIT_LOG(5, "audit_worker: worker %d for task %d's sign request %s: %s",
                  static_cast<int>(w.pid), w.job.task, why.c_str(), w.job.request.c_str());
}

// Reaps one ended worker if there is one; false when none has ended.
bool reap_one(bool block)
{
    int status = 0;
    struct rusage ru {};
    pid_t pid = wait4(-1, &status, block ? 0 : WNOHANG, &ru);
    if (pid <= 0) return false;
    for (auto it = workers.begin(); it != workers.end(); ++it) {
        if (it->pid != pid) continue;
        worker w = std::move(*it);
        workers.erase(it);
        worker_ended(w, status, ru);
        return true;
    }
    audit_courier_reaped(pid, status);
    return true;
}

// The signals waiting in the signalfd; true when one of them is a stop signal.
int drain_signals()
{
    int stop = 0;
    if (!daemon_signals) return 0;
    signalfd_siginfo info;
    while (read(daemon_signals.get(), &info, sizeof info) == sizeof info)
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
            stop = static_cast<int>(info.ssi_signo);
    return stop;
}

void on_daemon_signal(evm_handle_t, int)
{
    int stop = drain_signals();
    while (reap_one(false)) {
    }
    if (stop && stop_handler) stop_handler(stop);
    // A worker may have found the key unusable; the status file says so from here.
    audit_status_check_key();
    start_waiting();
}

// A task end's job, owning what it took out of a slot (the destination buffers are released
// with it).
struct end_job {
    int task = 0;
    audit_rec rec{};
    ~end_job() { audit_dst_clear(&rec); }
};

worker_job end_job_of(int task, audit_rec *rec, int attempt)
{
    auto job = std::make_shared<end_job>();
    job->task = task;
    audit_copy_text(job->rec.name, rec->name);
    audit_copy_text(job->rec.path, rec->path);
    job->rec.start_time = rec->start_time;
    audit_dst_move(&job->rec, rec);
    worker_job w;
    w.kind = JOB_END;
    w.task = task;
    w.trecord = rec->path;
    w.attempt = attempt;
    // Each attempt runs in a fresh worker on the daemon's copy of the job: delivery releasing
    // the destinations in one attempt leaves them to the next.
    w.run = [job] { return process_audit_finish(job->task, &job->rec); };
    return w;
}

long elapsed_ms(const struct timespec &from)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1000L + (now.tv_nsec - from.tv_nsec) / 1000000L;
}

} // namespace

std::string audit_out_of_memory_text()
{
    struct rlimit rl {};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        return "ran out of memory: limit " + audit_size_text(rl.rlim_cur);
    return "ran out of memory";
}

int audit_worker_start(evm_handle_t evmp, const audit_worker_limits &set, audit_stop_handler on_stop)
{
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    if (on_stop) {
        sigaddset(&caught, SIGINT);
        sigaddset(&caught, SIGTERM);
    }
    limits = set;
    if (sigprocmask(SIG_BLOCK, &caught, nullptr) != 0) {
        int err = errno;
        AUDIT_LOG(4, "audit_worker_start: cannot block SIGCHLD: %s", strerror(err));
        return -err;
    }
    unique_fd fd(signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) {
        int err = errno;
        sigprocmask(SIG_UNBLOCK, &caught, nullptr);
        AUDIT_LOG(4, "audit_worker_start: cannot watch for ended workers: %s; task ends run in "
                     "the listener",
                  strerror(err));
        // The reports waiting since the start are made here and now.
        while (!ends.empty()) {
            worker_job job = std::move(ends.front());
            ends.pop_front();
            job.run();
        }
        return -err;
    }
    loop = evmp;
    stop_handler = on_stop;
    daemon_signals = std::move(fd);
    evm_watch_fd(evmp, daemon_signals.get(), on_daemon_signal);
    started = true;
    start_waiting();
    return 0;
}

pid_t audit_worker_fork_service(const char *what)
{
    pid_t daemon = getpid();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        AUDIT_LOG(4, "audit_worker: cannot start the %s: %s", what, strerror(errno));
        return -1;
    }
    if (pid > 0) return pid;
    child_setup(daemon);
    // Lower than the listener, like the workers; a service has no CPU-time limit (it runs as
    // long as the daemon), and holds little memory.
#if !defined(__SANITIZE_ADDRESS__)
    set_limit(RLIMIT_AS, AUDIT_SERVICE_ADDRESS_SPACE, AUDIT_SERVICE_ADDRESS_SPACE);
#endif
    std::set_new_handler(new_failed);
    errno = 0;
    if (setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + AUDIT_WORKER_NICE) != 0)
        AUDIT_LOG(0, "audit_worker: cannot lower the %s's priority: %s", what, strerror(errno));
    return 0;
}

bool audit_worker_sign_admits(uid_t uid)
{
    if (!started) return true;
    auto it = signs_of.find(uid);
    int mine = it == signs_of.end() ? 0 : it->second;
    return !stopping && mine < AUDIT_SIGN_PER_SENDER &&
           static_cast<int>(signs.size()) < AUDIT_SIGN_QUEUE_MAX;
}

int audit_worker_sign(int task, uid_t uid, const std::string &request, std::function<int()> job)
{
    if (!started) {
        audit_status_set_sign_requests(1, 0);
        int result = job();
        audit_status_set_sign_requests(0, 0);
        return result;
    }
    if (!audit_worker_sign_admits(uid)) {
        auto it = signs_of.find(uid);
        int mine = it == signs_of.end() ? 0 : it->second;
        // The first refusal is told at once, the rest counted once the sender's running and
        // queued requests are done: a flood from one sender costs two lines.
        if (refused[uid]++ == 0)
            AUDIT_LOG(4, "audit_worker: sign request from uid %u refused: %s (%d of its own "
                         "running or queued, %zu queued in all): %s",
                      static_cast<unsigned>(uid),
                      stopping ? "the daemon is stopping" : "too many sign requests", mine,
                      signs.size(), request.c_str());
        return -EBUSY;
    }
    signs_of[uid]++;
    worker_job w;
    w.kind = JOB_SIGN;
    w.task = task;
    w.uid = uid;
    w.request = request;
    w.run = std::move(job);
    signs.push_back(std::move(w));
    start_waiting();
    return 0;
}

int audit_worker_end(int task, audit_rec *rec)
{
    worker_job job = end_job_of(task, rec, 1);
    if (!started) {
        // In the caller: the status shows the end in progress while it runs.
        audit_status_set_ends(1, 0);
        int result = job.run();
        audit_status_check_key();
        audit_status_set_ends(0, 0);
        return result;
    }
    ends.push_back(std::move(job));
    start_waiting();
    return 0;
}

void audit_worker_resume(int task, audit_rec *rec, int attempts)
{
    ends.push_back(end_job_of(task, rec, attempts + 1));
}

void audit_worker_reap()
{
    drain_signals();
    while (reap_one(false)) {
    }
    audit_status_check_key();
    start_waiting();
}

void audit_worker_stop(long wait_ms)
{
    stopping = true;
    for (const worker_job &job : ends)
        AUDIT_LOG(0, "audit_worker: task %d's report waits for the next start: trecord <%s>",
                  job.task, job.trecord.c_str());
    ends.clear();
    for (const worker_job &job : signs) {
        AUDIT_LOG(4, "audit_worker: sign request from uid %u not made, the daemon stopped: %s",
                  static_cast<unsigned>(job.uid), job.request.c_str());
        sign_done(job.uid);
    }
    signs.clear();
    struct timespec from {};
    clock_gettime(CLOCK_MONOTONIC, &from);
    if (!workers.empty())
        AUDIT_LOG(0, "audit_worker: stopping; waiting up to %ld ms for %zu worker%s", wait_ms,
                  workers.size(), workers.size() == 1 ? "" : "s");
    bool again = false;
    while (!workers.empty() && !again) {
        long left = wait_ms - elapsed_ms(from);
        if (left <= 0) break;
        struct pollfd p {daemon_signals.get(), POLLIN, 0};
        if (daemon_signals && poll(&p, 1, static_cast<int>(std::min(left, 1000L))) < 0 &&
            errno != EINTR)
            break;
        again = drain_signals() != 0;
        while (reap_one(false)) {
        }
    }
    for (worker &w : workers) {
        kill(w.pid, SIGKILL);
        AUDIT_LOG(4, "audit_worker: worker %d for task %d's %s stopped with the daemon after %ld "
                     "ms%s",
                  static_cast<int>(w.pid), w.job.task, w.job.what(), elapsed_ms(w.started),
                  w.job.kind == JOB_END ? "; the report is made at the next start" : "");
    }
    while (!workers.empty()) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno != EINTR) break;
        audit_courier_reaped(pid, status);
        for (auto it = workers.begin(); it != workers.end(); ++it) {
            if (it->pid != pid) continue;
            remove_temporaries(*it);
            // The stop ended this attempt, not the report: it is given back.
            if (it->job.kind == JOB_END)
                audit_note_end_attempts(it->job.trecord.c_str(), it->job.attempt - 1);
            else
                sign_done(it->job.uid);
            workers.erase(it);
            break;
        }
    }
    publish();
}

int audit_workers_running() { return running_of(JOB_END); }

int audit_workers_queued() { return static_cast<int>(ends.size()); }

int audit_sign_requests_running() { return running_of(JOB_SIGN); }

int audit_sign_requests_queued() { return static_cast<int>(signs.size()); }
