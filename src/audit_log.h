// The daemon's one log call: evm_log with the source file and line of the caller. Level-5 lines
// (the loss of service or of a task's staging record) also become the status file's last
// critical line. Lines that a sender can cause in bulk are rate limited per sender.
#pragma once

#include "evmclient.h"

// evm_log at level 5, remembered for the status file. Returns evm_log's result.
int audit_log_critical(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define AUDIT_LOG(level, ...)                                                                      \
    ((level) >= 5 ? audit_log_critical(__FILE_NAME__, __LINE__, __VA_ARGS__)                       \
                  : evm_log((level), __FILE_NAME__, __LINE__, __VA_ARGS__))

// Lines about one sender's events that it can send by the thousand. Each kind is limited per
// sender (the user of the event in hand) as the transport limits refused connections: the
// first few of an interval are logged, the rest counted and said in one line "N more ...
// suppressed" when the interval ends.
enum class audit_flood {
    out_of_range,  // an event for a task number outside the table
    not_running,   // an event for a slot with no running task
    line_breaks,   // an event text whose line breaks were made spaces
    destinations,  // a destination refused, or beyond the table of a task
};
// Whether the line of this kind about the event in hand is to be logged (always, with no
// event in hand).
bool audit_log_admit(audit_flood kind);
// Ends the intervals that are over; from the listener's tick.
void audit_log_limits_tick();
