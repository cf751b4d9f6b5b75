// Readiness, watchdog and status for a service manager through libsystemd's sd_notify. The
// watchdog is fed from the listener loop itself, so a loop that stops turning is noticed.
// Owns the last status sent.
#include "dax_audit_notify.h"
#include "dax_audit_outbox.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <systemd/sd-daemon.h>

#include "audit_log.h"
#include "dax_audit.h"
#include "dax_audit_status.h"
#include "dax_audit_worker.h"

namespace {

// Without a watchdog the status is still refreshed this often.
constexpr int AUDIT_STATUS_INTERVAL_MS = 5000;
// The status file's line counts follow the staging this closely.
constexpr int AUDIT_STATUS_FILE_TICK_MS = 1000;

std::string last_status;
bool watchdog = false;
int notify_interval_ms = 0; // 0: no service manager to tell
int64_t next_notify_ms = 0;

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void audit_notify_tick(evm_handle_t)
{
    std::string status = audit_notify_status();
    std::string message = watchdog ? "WATCHDOG=1" : "";
    if (status != last_status) {
        if (!message.empty()) message += '\n';
        message += "STATUS=" + status;
    }
    if (message.empty()) return;
    int rc = sd_notify(0, message.c_str());
    if (rc < 0)
        AUDIT_LOG(4, "audit_notify: cannot notify the service manager: %s", strerror(-rc));
    else
        last_status = status;
}

// The listener's one tick: the status file's pending counts, and the service manager when due.
void audit_loop_tick(evm_handle_t evmp)
{
    audit_status_tick();
    audit_log_limits_tick();
    audit_courier_tick();
    if (notify_interval_ms <= 0) return;
    int64_t now = monotonic_ms();
    if (now < next_notify_ms) return;
    next_notify_ms = now + notify_interval_ms;
    audit_notify_tick(evmp);
}

} // namespace

std::string audit_notify_status()
{
    int running = 0;
    for (const audit_rec &rec : audit_record) running += rec.fp != nullptr;
    std::string status =
        std::to_string(running) + (running == 1 ? " task running" : " tasks running");
    // Reports in the making and task ends waiting for a worker, once there are any.
    int making = audit_workers_running(), queued = audit_workers_queued();
    if (making || queued)
        status += "; " + std::to_string(making) + (making == 1 ? " report" : " reports") +
                  " in the making, " + std::to_string(queued) + " queued";
    return status;
}

void audit_notify_ready(evm_handle_t evmp)
{
    const char *socket = getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) {
        evm_set_tick(evmp, AUDIT_STATUS_FILE_TICK_MS, audit_loop_tick);
        return;
    }
    last_status = audit_notify_status();
    std::string message = "READY=1\nSTATUS=" + last_status;
    int rc = sd_notify(0, message.c_str());
    if (rc < 0) {
        AUDIT_LOG(4, "audit_notify: cannot notify the service manager: %s", strerror(-rc));
        evm_set_tick(evmp, AUDIT_STATUS_FILE_TICK_MS, audit_loop_tick);
        return;
    }
    uint64_t usec = 0;
    watchdog = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
    // Half the interval, as systemd advises, so that one late round does not trip it.
    int interval = watchdog ? static_cast<int>(std::clamp<uint64_t>(usec / 2000, 1, INT_MAX))
                            : AUDIT_STATUS_INTERVAL_MS;
    notify_interval_ms = interval;
    next_notify_ms = 0;
    evm_set_tick(evmp, std::min(interval, AUDIT_STATUS_FILE_TICK_MS), audit_loop_tick);
}

void audit_notify_stopping()
{
    sd_notify(0, "STOPPING=1");
}
