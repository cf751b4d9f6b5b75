// The report worker: task ends and sign requests run in forked child processes with resource
// limits and a lower priority, so that the listener goes straight back to staging every other
// task's events. Task ends and sign requests wait in two queues: task ends go first and always
// have a worker place of their own, and each sender may have only a few sign requests running
// and queued (see dax_audit_policy.h). A task end whose worker dies is made once more; an
// orderly stop lets running workers finish, and leaves what is queued for the next start.
// Without audit_worker_start (unit tests, the CLI) a job runs at once in the caller.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "dax_audit.h"
#include "dax_audit_policy.h"
#include "evmclient.h"

// Exit status of a worker that ran out of memory (it says so in the log before it ends).
inline constexpr int AUDIT_WORKER_EXIT_NO_MEMORY = 3;

// Called on the listener thread when a stop signal arrives once workers are started; it does
// not return.
using audit_stop_handler = void (*)(int signo);

// Makes later jobs run in workers, reaped from the listener loop of evmp through a signalfd for
// SIGCHLD; SIGINT and SIGTERM come through it too (they are blocked in the daemon from here on)
// and call on_stop. Starts the task ends queued by audit_worker_resume. 0 or -errno (jobs then
// run in the caller, logged).
int audit_worker_start(evm_handle_t evmp, const audit_worker_limits &limits,
                       audit_stop_handler on_stop);

// A sign request from the sender uid: runs job in a worker as soon as a place for sign requests
// is free. 0 once started or queued, -EBUSY when the sender (or all senders together) already
// has as many as allowed (logged, the first few times); when no worker was started, job's own
// result.
int audit_worker_sign(int task, uid_t uid, const std::string &request, std::function<int()> job);
// Whether audit_worker_sign would take a request of uid now.
bool audit_worker_sign_admits(uid_t uid);

// The task end after the trecord was closed: the report job of the slot's task (name, trecord
// and destinations taken out of the slot, whose destination list is empty at once, so that
// the slot can start again). 0 once started or queued; when no worker was started, the job's
// own result.
int audit_worker_end(int task, audit_rec *rec);

// At start-up, before audit_worker_start: the report of an ended trecord is made again, with
// rec's name, trecord and destinations (taken out of rec). attempts: the attempts already
// started on it. Queued; it starts with the workers.
void audit_worker_resume(int task, audit_rec *rec, int attempts);

// Reaps the workers that ended (logging any that died or hit a limit, removing the temporary
// files they left) and starts queued jobs. The listener loop calls it; tests may too.
void audit_worker_reap();

// The orderly stop: nothing queued is started any more (queued task ends wait for the next
// start, queued sign requests are dropped, each logged), running workers get wait_ms to
// finish, then are killed; a report so stopped is made at the next start. Returns once no
// worker runs. A stop signal that arrives meanwhile ends the wait at once.
void audit_worker_stop(long wait_ms);

// A child of the daemon that runs beside the listener for as long as the daemon does (the
// outbox's courier): set up as a worker is, with the service's own limits. The child's pid in
// the daemon, 0 in the child, -1 when it cannot be started (logged). Its end is reaped with the
// workers' and handed to audit_courier_reaped.
pid_t audit_worker_fork_service(const char *what);

// Task ends being made and waiting; sign requests being made and waiting.
int audit_workers_running();
int audit_workers_queued();
int audit_sign_requests_running();
int audit_sign_requests_queued();

// "ran out of memory: limit 512 MiB" for this process's address-space limit ("ran out of
// memory" without one).
std::string audit_out_of_memory_text();
