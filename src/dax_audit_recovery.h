// What lets a task outlive the daemon: its destinations written down beside its trecord as they
// arrive (NAME-TASK.dst, one path a line), the attempts at its report (NAME-TASK.tries), and, at
// start-up, the running tasks of the process before re-adopted from their trecords, so that
// their later events and their end go on as if nothing had happened, and the reports of ended
// tasks that were not finished made again and delivered.
#pragma once

#include <ctime>
#include <string>

#include "dax_audit.h"

// The destination file of a trecord: the trecord's path and ".dst".
std::string audit_dst_file_of(const char *trecord);

// A running task's destination, appended to its destination file. 0 or -errno (logged).
int audit_note_destination(int task, const audit_rec *rec, const char *path);
// The destination file goes with its trecord (removed, or emptied at a new start).
void audit_forget_destinations(const char *trecord);
// The destinations written down for trecord, each checked against the destination rules again,
// appended to rec's list (up to AUDIT_MAX_DST; rec owns them). Returns the number added.
int audit_recorded_destinations(const char *trecord, audit_rec *rec);

// The attempt file of a trecord: the trecord's path and ".tries".
std::string audit_attempts_file_of(const char *trecord);
// The attempts started on a trecord's report: 0 when none is written down, or
// AUDIT_END_GIVEN_UP once its last attempt failed and the operator was told.
inline constexpr int AUDIT_END_GIVEN_UP = -1;
int audit_end_attempts(const char *trecord);
// Writes the attempts down, forced to storage (0 removes the file). 0 or -errno (logged).
int audit_note_end_attempts(const char *trecord, int attempts);

// At start-up, before anything is written in them: the temporary files (".dax.XXXXXX") that a
// killed process left in the staging and report areas and in html/ and pdf/ are removed, one
// level-4 line each, and attempt files whose trecord is gone. Returns the number removed.
int audit_sweep_temporaries();

// At start-up, before any event: for each slot, the newest trecord whose task has not ended and
// whose report is still only reserved (an empty NAME.xml) is reopened for appending, with its
// name, start time and destinations restored; one level-4 line per adopted task. A trecord that
// holds its task's end has its report made again by a worker and delivered to its written-down
// destinations (audit_worker_resume), unless it was tried AUDIT_END_ATTEMPTS times already:
// then one level-5 line names the recovery command. Every other trecord found is listed at
// level 4 with the command that recovers it. Returns the number of tasks adopted.
int audit_recover_tasks();

// The start time written in a trecord's start line (its Date and local Time with the zone's
// offset). False when the line does not hold them.
bool audit_start_time_of_line(const char *line, time_t *out);
