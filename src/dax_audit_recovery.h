// What lets a task outlive the daemon: its destinations written down beside its trecord as they
// arrive (NAME-TASK.dst, one path a line), and, at start-up, the running tasks of the process
// before re-adopted from their trecords, so that their later events and their end go on as if
// nothing had happened.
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

// At start-up, before any event: for each slot, the newest trecord whose task has not ended and
// whose report is still only reserved (an empty NAME.xml) is reopened for appending, with its
// name, start time and destinations restored; one level-4 line per adopted task. Every other
// trecord found is listed at level 4 with the command that recovers it. Returns the number of
// tasks adopted.
int audit_recover_tasks();

// The start time written in a trecord's start line (its Date and local Time with the zone's
// offset). False when the line does not hold them.
bool audit_start_time_of_line(const char *line, time_t *out);
