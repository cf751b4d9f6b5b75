// The status file: what the daemon is doing right now, for the operator (`daxaudit status`) and
// for monitoring. One JSON object in the staging area, replaced whole on every change: the
// running tasks, the task ends in progress, whether the signing key is usable and the last
// level-5 line. Only the daemon process that started it writes the file.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit_json.h"

inline constexpr char AUDIT_STATUS_FILE[] = "/var/run/dax_audit/status.json";
// The last task end's outcome, written by whichever process made it (a report worker, most
// often) and taken into the status object by the daemon.
inline constexpr char AUDIT_LAST_REPORT_FILE[] = "/var/run/dax_audit/last-report.json";
// The areas whose free space `daxaudit status` shows.
inline constexpr char AUDIT_STATUS_REPORT_AREA[] = "/var/log/dax_audit";
inline constexpr char AUDIT_STATUS_STAGING_AREA[] = "/var/run/dax_audit";

// The daemon starts writing the status file (once its working areas exist). Other programs
// that link the core (the CLI, tests) never write it unless they call this.
void audit_status_init();
// An orderly stop: the file goes with the daemon. Async-signal-safe.
void audit_status_remove();

// A task started (its start line staged) or was adopted after a restart with lines staged.
void audit_status_task_started(int task);
void audit_status_task_adopted(int task, long lines);
// Something else in the task table changed (a start that failed, an end): rewritten now.
void audit_status_changed();
// One more line staged for task. Counted at once; the file follows within a second (from the
// listener's tick), so that staging does not pay for a rewrite per event.
void audit_status_line_staged(int task);
// Task ends in progress: being finished, and waiting for their turn.
void audit_status_set_ends(int running, int queued);
// Sign requests in progress: being made, and waiting for their turn.
void audit_status_set_sign_requests(int running, int queued);
// Checks that the signing key can be read with the pass phrase and records the answer.
void audit_status_check_key();
// A level-5 line was logged (audit_log_critical calls it).
void audit_status_critical(const char *text);
// A task end finished: the report's name, the end's result (0, or the failed copies, or -1),
// whether the report was written and signed, and per destination prefix the files delivered
// out of those due. Written down only in the daemon and its workers.
struct audit_status_delivery {
    std::string destination;
    int delivered = 0, due = 0;
};
void audit_status_report_done(const char *name, int result, bool written, bool signed_ok,
                              const std::vector<audit_status_delivery> &deliveries);
// From the listener loop, about once a second: writes what changed since the last write.
void audit_status_tick();

// The status object as it would be written now (for tests and the tick).
std::string audit_status_json(time_t now);

