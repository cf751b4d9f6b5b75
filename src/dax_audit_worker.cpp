// The report worker processes: forking with limits and a lower priority, the queue of jobs
// waiting for a worker, and reaping through a signalfd watched by the listener loop. Owns the
// running workers and the queue. A worker that dies leaves its trecord where it is: the log
// names the recovery command.
#include "dax_audit_worker.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "audit_log.h"
#include "dax_audit_destinations.h"
#include "dax_audit_status.h"
#include "dax_audit_task_end.h"
#include "dax_common.h"
#include "handles.h"

namespace {

struct worker_job {
    int task;
    std::string what;
    std::string trecord;
    std::function<int()> run;
};

struct worker {
    pid_t pid;
    worker_job job;
};

bool started = false;
audit_worker_limits limits;
evm_handle_t loop = nullptr;
unique_fd child_signals;
std::deque<worker_job> waiting;
std::vector<worker> workers;

// The handlers the daemon installs: a worker must not write the daemon's crash log or remove
// its pid file, and a stop signal simply ends it.
constexpr int AUDIT_DAEMON_SIGNALS[] = {SIGINT, SIGTERM, SIGSEGV, SIGHUP, SIGQUIT,
                                        SIGILL, SIGABRT, SIGBUS,  SIGFPE};

void set_limit(int resource, rlim_t soft, rlim_t hard)
{
    struct rlimit rl {soft, hard};
    if (setrlimit(resource, &rl) != 0)
        AUDIT_LOG(4, "audit_worker: cannot set limit %d: %s", resource, strerror(errno));
}

// Everything a fresh worker does before its job.
void worker_setup(pid_t daemon)
{
    for (int signo : AUDIT_DAEMON_SIGNALS) signal(signo, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A worker does not outlive the daemon: a restarted daemon finds the trecord of an
    // unfinished report where it lies, and no worker still reading it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != daemon) _exit(1);
    child_signals.reset();
    evm_forget_in_child(loop);
    daemon_forget_in_child();

#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory alone is far beyond any sensible address-space limit.
    if (limits.address_space) set_limit(RLIMIT_AS, limits.address_space, limits.address_space);
#endif
    // SIGXCPU at the limit, SIGKILL a little later if it is caught or ignored.
    if (limits.cpu_seconds) set_limit(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 5);
    errno = 0;
    if (setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + AUDIT_WORKER_NICE) != 0)
        AUDIT_LOG(0, "audit_worker: cannot lower the priority: %s", strerror(errno));
}

void launch(worker_job job)
{
    pid_t daemon = getpid();
    fflush(nullptr); // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) {
        // The work is not lost: it runs here, holding up the listener as the design did.
        AUDIT_LOG(4, "audit_worker: cannot start a worker for task %d's %s: %s; it runs in the "
                     "listener",
                  job.task, job.what.c_str(), strerror(errno));
        job.run();
        return;
    }
    if (pid == 0) {
        worker_setup(daemon);
        job.run();
        fflush(nullptr);
        // No exit handlers, no stream flushes of the daemon's other files: they belong to it.
        _exit(0);
    }
    AUDIT_LOG(0, "audit_worker: worker %d makes task %d's %s", static_cast<int>(pid), job.task,
              job.what.c_str());
    workers.push_back({pid, std::move(job)});
}

void start_waiting()
{
    while (static_cast<int>(workers.size()) < AUDIT_MAX_WORKERS && !waiting.empty()) {
        worker_job job = std::move(waiting.front());
        waiting.pop_front();
        launch(std::move(job));
    }
    audit_status_set_ends(audit_workers_running(), audit_workers_queued());
}

// Why a worker ended without finishing its job; "" when it finished.
std::string end_reason(int status)
{
    char text[160];
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return "";
        snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
        return text;
    }
    if (!WIFSIGNALED(status)) return "";
    int sig = WTERMSIG(status);
    const char *name = strsignal(sig);
    if (sig == SIGXCPU || (sig == SIGKILL && limits.cpu_seconds))
        snprintf(text, sizeof text, "was killed by signal %d (%s)%s", sig, name ? name : "?",
                 sig == SIGXCPU ? ": its CPU-time limit was reached" : "");
    else if (sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS)
        snprintf(text, sizeof text, "died of signal %d (%s); its address-space limit is %llu MiB",
                 sig, name ? name : "?", limits.address_space >> 20);
    else
        snprintf(text, sizeof text, "was killed by signal %d (%s)", sig, name ? name : "?");
    return text;
}

void worker_ended(const worker &w, int status)
{
    std::string why = end_reason(status);
    if (why.empty()) return;
    if (!w.job.trecord.empty())
        AUDIT_LOG(5,
                  "audit_worker: worker %d for task %d's %s %s; trecord <%s> kept; recover it "
                  "with: daxaudit report %s",
                  static_cast<int>(w.pid), w.job.task, w.job.what.c_str(), why.c_str(),
                  w.job.trecord.c_str(), w.job.trecord.c_str());
    else
        AUDIT_LOG(5, "audit_worker: worker %d for task %d's %s %s", static_cast<int>(w.pid),
                  w.job.task, w.job.what.c_str(), why.c_str());
}

void on_child_signal(evm_handle_t, int) { audit_worker_reap(); }

// A task end's slot contents, owned by its job (the destination buffers are released with it).
struct end_job {
    int task = 0;
    audit_rec rec{};
    ~end_job() { audit_dst_clear(&rec); }
};

} // namespace

int audit_worker_start(evm_handle_t evmp, const audit_worker_limits &set)
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &chld, nullptr) != 0) {
        int err = errno;
        AUDIT_LOG(4, "audit_worker_start: cannot block SIGCHLD: %s", strerror(err));
        return -err;
    }
    unique_fd fd(signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) {
        int err = errno;
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        AUDIT_LOG(4, "audit_worker_start: cannot watch for ended workers: %s; task ends run in "
                     "the listener",
                  strerror(err));
        return -err;
    }
    limits = set;
    loop = evmp;
    child_signals = std::move(fd);
    evm_watch_fd(evmp, child_signals.get(), on_child_signal);
    started = true;
    return 0;
}

int audit_worker_submit(int task, const char *what, const std::string &trecord,
                        std::function<int()> job)
{
    if (!started) {
        // In the caller: the status shows the end in progress while it runs.
        audit_status_set_ends(1, 0);
        int result = job();
        audit_status_check_key();
        audit_status_set_ends(0, 0);
        return result;
    }
    waiting.push_back({task, what, trecord, std::move(job)});
    start_waiting();
    return 0;
}

int audit_worker_end(int task, audit_rec *rec)
{
    auto job = std::make_shared<end_job>();
    job->task = task;
    audit_copy_text(job->rec.name, rec->name);
    audit_copy_text(job->rec.path, rec->path);
    job->rec.start_time = rec->start_time;
    audit_dst_move(&job->rec, rec);
    std::string trecord = rec->path;
    return audit_worker_submit(task, "report", trecord,
                               [job] { return process_audit_finish(job->task, &job->rec); });
}

void audit_worker_reap()
{
    if (child_signals) {
        signalfd_siginfo info;
        while (read(child_signals.get(), &info, sizeof info) == sizeof info) {
        }
    }
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        for (auto it = workers.begin(); it != workers.end(); ++it) {
            if (it->pid != pid) continue;
            worker_ended(*it, status);
            workers.erase(it);
            break;
        }
    }
    // A worker may have found the key unusable; the status file says so from here.
    audit_status_check_key();
    start_waiting();
}

int audit_workers_running() { return static_cast<int>(workers.size()); }

int audit_workers_queued() { return static_cast<int>(waiting.size()); }
