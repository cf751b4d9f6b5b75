// Signed SHA-256 manifests and the report ledger: what lets anyone check every delivered file
// with coreutils and openssl alone, and see a report that was removed or replaced afterwards.
// A manifest is `sha256sum` output ("HASH  NAME" per file, names relative to its directory)
// with a detached RSA/SHA-256 signature beside it ("X.sha256", "X.sha256.sig"). The ledger is
// one line per finished report, each chained to the one before by SHA-256, its newest line
// signed in "ledger.sig".
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "dax_audit_utils.h"

struct audit_event_target;

inline constexpr char AUDIT_MANIFEST_SUFFIX[] = ".sha256";
inline constexpr char AUDIT_MANIFEST_SIG_SUFFIX[] = ".sha256.sig";
inline constexpr char AUDIT_LEDGER_NAME[] = "ledger";
inline constexpr char AUDIT_LEDGER_SIG_NAME[] = "ledger.sig";
// The chain hash that stands before the first line.
inline constexpr char AUDIT_LEDGER_GENESIS[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct audit_manifest_entry {
    std::string sha256; // 64 lower-case hex digits
    std::string name;   // relative to the manifest's directory
};

// The manifest text, one line per entry in order, in the form `sha256sum` writes and
// `sha256sum -c` reads (a name holding "\" or a line feed is escaped as sha256sum escapes it).
std::string audit_manifest_text(const std::vector<audit_manifest_entry> &entries);
// Reads a manifest text. 0, or -EINVAL with *why naming the first bad line; *out untouched then.
int audit_manifest_parse(std::string_view text, std::vector<audit_manifest_entry> *out,
                         std::string *why);

// The report area's manifest of a report: NAME.sha256 beside NAME.xml.
std::string audit_manifest_path_of(const audit_report_paths &paths);

// After a report's files are made: NAME.sha256 and NAME.sha256.sig in the report area over the
// files that are there, then the report's line in the ledger. 0, or -1 (logged).
int audit_manifest_report(const char *name, const audit_report_paths &paths);
// After the copies to one destination prefix: dst.sha256 (the report area's hashes under the
// destination's four names) and dst.sha256.sig, written as the copies are. Nothing when the
// report area has no manifest. 0, or -1 (logged).
int audit_manifest_deliver(const audit_report_paths &paths, const char *dst);
// After a sign request's signature file is written: the manifest of the signed file (its
// name and SHA-256) and its signature, beside the signature file, named after it without
// ".xml". 0, or -1 (logged).
int audit_manifest_sign_request(const audit_event_target &signature, const char *sign_path,
                                const char *signed_name, const unsigned char *sha256);

// The names of the manifest and its signature for a signature file name ("x_sign.xml" gives
// "x_sign.sha256" and "x_sign.sha256.sig").
std::string audit_manifest_name_for_signature(std::string_view sign_name);

// ---- Ledger --------------------------------------------------------------------------------

struct audit_ledger_line {
    unsigned long long seq = 0;
    std::string time;     // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string name;     // the report's base name, unescaped
    std::string manifest; // SHA-256 of its manifest, hex
    std::string chain;    // SHA-256 over the previous chain hash, " " and this line's fields
};

// The line's first four fields as written: "SEQ TIME NAME MANIFEST", the name with bytes up to
// space, "%" and DEL written as "%XX".
std::string audit_ledger_fields(const audit_ledger_line &line);
// The chain hash that follows prev for these fields.
std::string audit_ledger_chain(std::string_view prev, std::string_view fields);
// Reads one line (without its line feed). 0, or -EINVAL.
int audit_ledger_parse(std::string_view text, audit_ledger_line *out);

// Appends the report's line to dir/ledger under an exclusive lock (report workers may finish
// at once), forces it to storage and replaces dir/ledger.sig with the signature of the new
// line. 0, or -1 (logged).
int audit_ledger_append(const std::string &dir, const char *name, const std::string &manifest,
                        time_t when);

// True when the report of this name is already finished: a ledger line enters it with the
// manifest that is in the report area, and every file that manifest lists is there unchanged.
// A task end that finds it so (its trecord outlived a power cut or a stop) delivers that report
// instead of making and entering a second one under the same name.
bool audit_report_ledgered(const char *name, const audit_report_paths &paths);

// At start-up: when a crash came between an append's line and its ledger.sig, signs that line,
// provided it follows from the line before (which ledger.sig signs) and enters a manifest that
// the unit signed. 0 when the head is signed (or there is no ledger), -1 otherwise (logged).
int audit_ledger_mend_head(const std::string &dir);

// True when sig is an RSA/SHA-256 signature of size bytes at data made with key.
bool audit_verify_sha256_sig(EVP_PKEY *key, const void *data, size_t size,
                             const std::string &sig);
