// The daemon's one log call: evm_log with the source file and line of the caller. Level-5 lines
// (the loss of service or of a task's staging record) also become the status file's last
// critical line.
#pragma once

#include "evmclient.h"

// evm_log at level 5, remembered for the status file. Returns evm_log's result.
int audit_log_critical(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define AUDIT_LOG(level, ...)                                                                      \
    ((level) >= 5 ? audit_log_critical(__FILE_NAME__, __LINE__, __VA_ARGS__)                       \
                  : evm_log((level), __FILE_NAME__, __LINE__, __VA_ARGS__))
