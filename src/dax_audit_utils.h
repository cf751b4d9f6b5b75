// Utilities of the audit daemon: record decomposition, the event-word split, report naming,
// the signature file and the signing key's pass phrase.
#pragma once

#include <string>

#include "handles.h"

// Bracket form: "Name|{[Key=Value]...}". Cuts text in place; keys and values point into it.
// The list is emptied first. Always 0.
int decompose_record(char *text, audit_kv_list *list);
// Parameter form: "Key#Value;Key#Value". Cuts text in place; keys and values point into it.
// The list is emptied first. Always 0.
int decompose_record_params(char *text, audit_kv_list *list);

// Task number from bits 31..16 (signed), type from bits 15..0; returns the type.
int audit_get_task_and_event_id(int word, int *task, int *type);

// A newly allocated (malloc, 128 bytes) report base name unique in the report directory, or
// null when the block cannot be allocated.
char *generate_audit_name(const char *method, const char *caseid);
// Control characters (C0 and DEL: an escape sequence typed or read from a drive's firmware)
// in a text that names a report, each made a space, as a line break in a staged text is; a
// name reaches file names, listings and terminals. Returns text itself when it holds none,
// else buf's text.
const char *audit_name_without_controls(const char *text, std::string &buf);

// The four files of one report, named after its base name; made once per report.
struct audit_report_paths {
    std::string xml;  // <report dir>/NAME.xml
    std::string sign; // <report dir>/NAME_sign.xml
    std::string html; // <report dir>/html/NAME.html
    std::string pdf;  // <report dir>/pdf/NAME.pdf
};
audit_report_paths audit_report_paths_of(const char *name);

// Writes the AuditSignature file for the digest at path with the unit's key. 0 or -1.
int sign_report(const char *path, const unsigned char *digest);
// The whole text of that file into *out, for a caller that writes it itself; the messages of a
// failure name path. 0 or -1.
int audit_signature_text(const char *path, const unsigned char *digest, std::string *out);
// The RSA signature with SHA-256 (PKCS #1 v1.5, as `openssl dgst -sha256 -sign` makes it) of
// size bytes at data, with the unit's key, into *sig. A key that cannot be used is logged, not
// printed. 0 or -1.
int audit_sign_sha256(const void *data, size_t size, std::string *sig);
// How every signature file begins.
inline constexpr char AUDIT_SIGNATURE_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditSignature>\n";

// Whether the unit's key can be read with the pass phrase and is an RSA key, without signing
// anything and without a word on standard output or in the log. 0, or -1 with *why saying what
// is wrong.
int audit_signing_key_check(std::string *why);

// The signing key's pass phrase: read once at start-up from the settings' file, wiped at exit.
int audit_passphrase_load(const char *path);
// The key check at start-up: 0, or -1 after one level-5 line that says which key and why it
// cannot be used (the reason is kept for the log lines of the reports left unsigned).
int audit_signing_key_startup_check(void);
// Why the key could not be used when it was tried, or null (usable, or never tried).
const char *audit_signing_key_problem(void);
const char *audit_passphrase(void);
void audit_passphrase_wipe(void);
