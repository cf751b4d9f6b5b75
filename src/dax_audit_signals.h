// The signals the daemon handles, listed once: the installer in the daemon shell and the
// worker, which gives every one of them back to its default, both read this table.
#pragma once

#include <signal.h>

enum audit_signal_kind {
    AUDIT_SIGNAL_CRASH, // crash log, "daxauditd(ERROR)", exit status 1
    AUDIT_SIGNAL_STOP,  // orderly stop, "daxauditd(TERM)", exit status 0
};

struct audit_signal {
    int signo;
    audit_signal_kind kind;
};

// In the order of installation: the fatal signals first (SIGHUP counts as one), then the two
// stop signals.
inline constexpr audit_signal AUDIT_DAEMON_SIGNALS[] = {
    {SIGSEGV, AUDIT_SIGNAL_CRASH}, {SIGHUP, AUDIT_SIGNAL_CRASH}, {SIGQUIT, AUDIT_SIGNAL_CRASH},
    {SIGILL, AUDIT_SIGNAL_CRASH},  {SIGABRT, AUDIT_SIGNAL_CRASH}, {SIGBUS, AUDIT_SIGNAL_CRASH},
    {SIGFPE, AUDIT_SIGNAL_CRASH},  {SIGINT, AUDIT_SIGNAL_STOP},   {SIGTERM, AUDIT_SIGNAL_STOP},
};
