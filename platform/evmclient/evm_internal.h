// Shared by the two halves of this stand-in (transport and log): the log hands the transport
// the reason a refused event gets, and says where its lines go.
#pragma once
#include <cstddef>

extern "C" {
// Until called again with size 0, the first line of level 4 or 5 logged on this thread is
// also formatted (message only) into buf, which is emptied now.
__attribute__((visibility("hidden"))) void evm_reason_capture(char *buf, size_t size);
// Where the log's lines go, for a sender: the log file's path, syslog or standard error.
__attribute__((visibility("hidden"))) void evm_log_where(char *buf, size_t size);
}
