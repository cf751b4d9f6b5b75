// Durable file copies for the delivery of a task's report files to its destinations.
#pragma once

#include <string>

// Copies src to dst so that a crash never leaves a partial file under dst: the bytes go to a
// new temporary file in dst's directory, which is forced to storage and renamed over dst (a
// symlink planted at dst is replaced, never written through), then the directory is forced to
// storage. 0, or -errno with *why naming the step that failed; no temporary file is left.
int copy_file_durably(const char *src, const char *dst, std::string *why = nullptr);
