// Tells a service manager how the daemon is doing (sd_notify): READY=1 once the event socket
// listens, WATCHDOG=1 from the listener loop, STATUS= with the work under way. Nothing is sent
// when no service manager asked for it (no NOTIFY_SOCKET).
#pragma once

#include <string>

#include "evmclient.h"

// The STATUS= text, for `systemctl status`: the tasks running, the reports being made and the
// task ends waiting for a worker.
std::string audit_notify_status();
// Once the event socket listens: READY=1 with the status, and a tick of the listener loop
// that sends WATCHDOG=1 at half the watchdog interval and the status whenever it changed.
void audit_notify_ready(evm_handle_t evmp);
// On an orderly stop (not from a signal handler).
void audit_notify_stopping();
