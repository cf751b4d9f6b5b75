// The daemon's one log call: evm_log with the source file and line of the caller.
#pragma once

#include "evmclient.h"

#define AUDIT_LOG(level, ...) evm_log((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
