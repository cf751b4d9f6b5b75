// Readiness, watchdog and status for a service manager through libsystemd's sd_notify. The
// watchdog is fed from the listener loop itself, so a loop that stops turning is noticed.
// Owns the last status sent.
#include "dax_audit_notify.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <systemd/sd-daemon.h>

#include "audit_log.h"
#include "dax_audit.h"
#include "dax_audit_worker.h"

namespace {

// Without a watchdog the status is still refreshed this often.
constexpr int AUDIT_STATUS_INTERVAL_MS = 5000;

std::string last_status;
bool watchdog = false;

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
    if (!socket || !*socket) return;
    last_status = audit_notify_status();
    std::string message = "READY=1\nSTATUS=" + last_status;
    int rc = sd_notify(0, message.c_str());
    if (rc < 0) {
        AUDIT_LOG(4, "audit_notify: cannot notify the service manager: %s", strerror(-rc));
        return;
    }
    uint64_t usec = 0;
    watchdog = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
    // Half the interval, as systemd advises, so that one late round does not trip it.
    int interval = watchdog ? static_cast<int>(std::clamp<uint64_t>(usec / 2000, 1, INT_MAX))
                            : AUDIT_STATUS_INTERVAL_MS;
    evm_set_tick(evmp, interval, audit_notify_tick);
}

void audit_notify_stopping()
{
    sd_notify(0, "STOPPING=1");
}
