// The end of a task as one job on its closed trecord: the report generated and finished
// (digest, signature file, renderings), the four files delivered to the task's destinations,
// the trecord removed. `daxaudit report` runs the same job without delivery.
#pragma once

#include "dax_audit.h"
#include "dax_audit_report_gen.h"

enum audit_task_end_steps : unsigned {
    AUDIT_END_DELIVER = 1u << 0,        // copy the files to the destinations, then release them
    AUDIT_END_REMOVE_TRECORD = 1u << 1, // remove the trecord once it was read
    AUDIT_END_KEEP_LEDGERED = 1u << 2,  // a report already finished and entered is delivered,
                                        // not made again
};

// Runs the job for the slot: rec->path names the closed trecord, paths are the report's files
// (audit_report_paths_of(rec->name)). The trecord and its destination file are forced to
// storage before anything is made from them. Returns the result of process_audit_report (0 once the
// trecord was read, -1 when it could not be) or, when that was 0, the number of delivery
// copies that failed. The trecord's destination file is removed with it.
int audit_task_end_job(audit_rec *rec, const audit_report_paths &paths, unsigned steps,
                       audit_report_outcome *outcome = nullptr);

// The daemon's task end after the trecord is closed: the whole job, between the "Processing"
// and "Processed" log lines. Returns the job's result.
int process_audit_finish(int task, audit_rec *rec);
