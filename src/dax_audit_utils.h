// Utilities of the audit daemon: record decomposition, the event-word split and report naming
// (the report's files are described in dax_audit_report_set.h, signing in dax_audit_sign.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "dax_audit_report_set.h"

#include "handles.h"

// Bracket form: "Name|{[Key=Value]...}". Cuts text in place; keys and values point into it.
// The list is emptied first. Always 0.
int decompose_record(char *text, audit_kv_list *list);
// Parameter form: "Key#Value;Key#Value". Cuts text in place; keys and values point into it.
// The list is emptied first. Always 0.
int decompose_record_params(char *text, audit_kv_list *list);

// Task number from bits 31..16 (signed), type from bits 15..0; returns the type.
int audit_get_task_and_event_id(int word, int *task, int *type);

// The size of a report base name with its terminating NUL.
constexpr std::size_t AUDIT_NAME_SIZE = 128;

// A newly allocated (malloc, AUDIT_NAME_SIZE bytes) report base name unique in the report
// directory, or null when the block cannot be allocated.
char *generate_audit_name(const char *method, const char *caseid);
// Control characters (C0 and DEL: an escape sequence typed or read from a drive's firmware)
// in a text that names a report, each made a space, as a line break in a staged text is; a
// name reaches file names, listings and terminals. Returns text itself when it holds none,
// else buf's text.
const char *audit_name_without_controls(const char *text, std::string &buf);

// The daemon's rule for a numbered report name: base "-" n, the base cut so that the number
// always fits the 128-byte name whole. `daxaudit report` moves on by the same rule.
std::string audit_numbered_name(const char *base, long n);
// The next free name by that rule: base-n, base-(n+1) ... up to INT_MAX, the first that
// is_free accepts; "" when none is. The daemon's naming and `daxaudit report` both move on by it.
std::string audit_next_free_name(const char *base, long n,
                                 const std::function<bool(const std::string &)> &is_free);

