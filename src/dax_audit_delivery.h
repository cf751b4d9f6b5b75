// Durable file copies for the delivery of a task's report files to its destinations.
#pragma once

#include "audit_fs.h"
