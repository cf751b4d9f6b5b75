// The daemon's policy for its report workers, in one place: how many run, how a sign request
// waits beside task ends, the limits each worker runs under, how often a task end is tried and
// how long an orderly stop waits for the workers. The two limits can be set on the daemon's
// command line (--worker-memory, --worker-cpu); the daemon takes those options out of its
// command line before the platform library parses the rest.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Workers running at once. One place is always kept for task ends: sign requests use at most
// AUDIT_MAX_WORKERS - 1, so a task end never waits behind a digest of someone's disk image.
inline constexpr int AUDIT_MAX_WORKERS = 2;
inline constexpr int AUDIT_SIGN_WORKERS = AUDIT_MAX_WORKERS - 1;
// Sign requests of one sender (uid), running and queued; further ones are refused.
inline constexpr int AUDIT_SIGN_PER_SENDER = 4;
// Sign requests queued from all senders together.
inline constexpr int AUDIT_SIGN_QUEUE_MAX = 32;
// The niceness a worker adds to its own: the listener's staging comes first.
inline constexpr int AUDIT_WORKER_NICE = 10;
// Attempts at one trecord's report, across restarts: a report that kills its worker is tried
// once more, then left to the operator.
inline constexpr int AUDIT_END_ATTEMPTS = 2;
// How long an orderly stop waits for running workers. The service's TimeoutStopSec (90 s)
// leaves ten seconds beyond it for the rest of the stop. DAXAUDIT_STOP_WAIT_MS in the daemon's
// environment sets another wait (for tests).
inline constexpr int AUDIT_STOP_WAIT_SECONDS = 80;

// The address-space limit of a service child (the outbox's courier): an HTTP client and the
// report set's files streamed through it.
inline constexpr unsigned long long AUDIT_SERVICE_ADDRESS_SPACE = 512ULL << 20;

struct audit_worker_limits {
    // bytes; 0: none. The largest report of any shape makes its renderings in 160 MiB.
    unsigned long long address_space = 512ULL << 20;
    unsigned long cpu_seconds = 30 * 60;           // 0: none
};

// Takes --worker-memory SIZE and --worker-cpu SECONDS (also in the --name=value form) out of
// argv, shifting the other arguments down, and sets *limits from them. SIZE is bytes or a
// number with K, M or G. 0 once done; -1 with *message (one line and a hint) on a bad value.
int audit_policy_take_options(int *argc, char **argv, audit_worker_limits *limits,
                              std::string *message);
// The daemon's own options taken out of argv before the platform library reads the rest: each
// of names as "--name VALUE" or "--name=VALUE" is handed to set (its index and value), which
// says what it wants instead when the value will not do. Everything after "--" is kept. 0, or
// -1 with *message ("daxauditd: option '--name' needs a value" / "... wants W, not 'V'").
using audit_option_setter =
    std::function<bool(int which, const std::string &value, std::string *wants)>;
int audit_take_daemon_options(int *argc, char **argv, const std::vector<std::string_view> &names,
                              const audit_option_setter &set, std::string *message);

// The lines that --help adds for these options.
extern const char AUDIT_POLICY_USAGE[];

// The stop wait in milliseconds (AUDIT_STOP_WAIT_SECONDS unless the environment sets one).
long audit_stop_wait_ms();

// "2 GiB", "512 MiB", "1000 bytes": a limit in words.
std::string audit_size_text(unsigned long long bytes);
