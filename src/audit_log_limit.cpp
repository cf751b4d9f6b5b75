// Rate limits of the lines that senders can cause in bulk, per sender and kind, with the one
// mechanism the transport uses for refused connections (dax_log_limit.h). Owns the intervals
// and the texts of their "N more ... suppressed" lines.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "audit_log.h"
#include "dax_audit.h"
#include "dax_log_limit.h"

namespace {

constexpr unsigned AUDIT_LOG_BURST = 5;
constexpr int AUDIT_LOG_INTERVAL_MS = 30000;
// Senders times kinds followed at once; more ends the oldest interval early.
constexpr int AUDIT_LOG_PLACES = 32;

int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The interval of the transport's rate limit, which tests shorten through its environment.
int64_t interval_ms()
{
    const char *text = getenv("DAXAUDIT_EVM_LOG_INTERVAL_MS");
    if (!text || !*text) return AUDIT_LOG_INTERVAL_MS;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    return errno || *end || v <= 0 || v > INT_MAX ? AUDIT_LOG_INTERVAL_MS : v;
}

dax_log_limit<AUDIT_LOG_PLACES> &limits()
{
    static dax_log_limit<AUDIT_LOG_PLACES> l = [] {
        dax_log_limit<AUDIT_LOG_PLACES> made;
        made.burst = AUDIT_LOG_BURST;
        made.interval_ms = interval_ms();
        return made;
    }();
    return l;
}

void say_suppressed(uint64_t key, uint64_t n)
{
    unsigned long long count = static_cast<unsigned long long>(n);
    unsigned uid = static_cast<unsigned>(key & 0xffffffffu);
    switch (static_cast<audit_flood>(key >> 32)) {
    case audit_flood::out_of_range:
        AUDIT_LOG(4, "cb_process_audit_events: %llu more events for tasks out of range from "
                     "uid %u suppressed",
                  count, uid);
        break;
    case audit_flood::not_running:
        AUDIT_LOG(4, "process_audit_event: %llu more events for tasks not running from uid %u "
                     "suppressed",
                  count, uid);
        break;
    case audit_flood::line_breaks:
        AUDIT_LOG(4, "process_audit_event: %llu more events with line breaks made spaces from "
                     "uid %u suppressed",
                  count, uid);
        break;
    case audit_flood::destinations:
        AUDIT_LOG(4, "process_audit_dest: %llu more destinations refused or dropped from uid %u "
                     "suppressed",
                  count, uid);
        break;
    }
}

} // namespace

bool audit_log_admit(audit_flood kind)
{
    uid_t uid = 0;
    pid_t pid = 0;
    // Without an event in hand (a restart's recovery, a direct call) no sender caused the line.
    if (evm_get_event_sender(evmp, &uid, &pid) != 0) return true;
    uint64_t key = static_cast<uint64_t>(kind) << 32 | uid;
    return limits().admit(key, monotonic_ms(), say_suppressed);
}

void audit_log_limits_tick() { limits().end_due(monotonic_ms(), say_suppressed); }
