// Dispatch of one audit event by type, and the handlers of task start, destinations, sign
// requests and task end.
#pragma once

#include "dax_audit.h"

// rec is the task's slot; null only for a sign request whose task number is outside the
// table. Result: see the dispatch table (nobody acts on it).
int process_audit_event(int task, int type, audit_rec *rec, char *args);

// Task start: names the task, creates its trecord with the start line, reserves the name.
int process_audit_start(int task, audit_rec *rec, const char *args);
// Destination event: appends a destination path prefix to the slot.
int process_audit_dest(int task, audit_rec *rec, const char *args);
// Sign request: digests the named file and writes its signature file. Uses no slot.
int process_audit_sign_file(int task, const char *args);
// The work of a sign request after its sender was logged: the checks, the digest and the
// signature file. Runs in a report worker.
int audit_sign_file_job(int task, const char *args);
// Task end, after the end event's own line: the duration line, closing the trecord, then
// process_audit_finish (the task-end job).
int process_audit_end(int task, audit_rec *rec);

// After a restart: the trecord reopened for task already holds bytes of whole lines (where a
// line that fails to be written is cut off again).
void audit_staged_restore(int task, off_t bytes);
