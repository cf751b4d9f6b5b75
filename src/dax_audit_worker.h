// The report worker: task ends and sign requests run in forked child processes with resource
// limits and a lower priority, so that the listener goes straight back to staging every other
// task's events. At most AUDIT_MAX_WORKERS run at once; further jobs wait in order of arrival.
// Without audit_worker_start (unit tests, the CLI) a job runs at once in the caller.
#pragma once

#include <functional>
#include <string>

#include "dax_audit.h"
#include "evmclient.h"

constexpr int AUDIT_MAX_WORKERS = 2;
// The niceness a worker adds to its own: the listener's staging comes first.
constexpr int AUDIT_WORKER_NICE = 10;

struct audit_worker_limits {
    unsigned long long address_space = 4ULL << 30; // bytes; 0: none
    unsigned long cpu_seconds = 30 * 60;           // 0: none
};

// Makes later jobs run in workers, reaped from the listener loop of evmp (through a signalfd
// for SIGCHLD, which is blocked in the daemon from here on). 0 or -errno (jobs then run in the
// caller, logged).
int audit_worker_start(evm_handle_t evmp, const audit_worker_limits &limits);

// Runs job in a worker as soon as one is free. task and what name the job in log lines
// ("report", "sign request"); trecord is the trecord the job reads ("" for none), named with
// the recovery command when the worker dies. Returns 0 once started or queued; when no worker
// was started, job's own result.
int audit_worker_submit(int task, const char *what, const std::string &trecord,
                        std::function<int()> job);

// The task end after the trecord was closed: the report job of the slot's task (name, trecord
// and destinations taken out of the slot, whose destination list is empty at once, so that
// the slot can start again). Returns as audit_worker_submit.
int audit_worker_end(int task, audit_rec *rec);

// Reaps the workers that ended (logging any that died or hit a limit) and starts queued jobs.
// The listener loop calls it; tests may too.
void audit_worker_reap();

// Workers running, and jobs waiting for one.
int audit_workers_running();
int audit_workers_queued();
