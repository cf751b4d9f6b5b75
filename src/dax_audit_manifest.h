// Signed SHA-256 manifests: what lets anyone check every delivered file with coreutils and
// openssl alone. A manifest is `sha256sum` output ("HASH  NAME" per file, names relative to its
// directory) with a detached RSA/SHA-256 signature beside it ("X.sha256", "X.sha256.sig").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dax_audit_ledger.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_report_set.h"

struct audit_event_target;

inline constexpr const char *AUDIT_MANIFEST_SUFFIX = audit_report_set[AUDIT_REPORT_MANIFEST].suffix;
inline constexpr const char *AUDIT_MANIFEST_SIG_SUFFIX =
    audit_report_set[AUDIT_REPORT_MANIFEST_SIG].suffix;

// A manifest we would read is small: four lines of at most a few hundred bytes.
inline constexpr size_t AUDIT_MANIFEST_MAX = 64 * 1024;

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

// The manifest of the files a report made, from the digests taken as they were written, under
// their names in the report area (name_of gives a role's name).
std::string audit_manifest_of(const audit_report_outcome &made,
                              std::string (*name_of)(audit_report_role, const std::string &),
                              const std::string &base);

// After a report's files are made: NAME.sha256 and NAME.sha256.sig in the report area over the
// files this report made, then the report's line in the ledger. *written tells whether
// NAME.sha256 was put in place; *entered (when given) the ledger line and its ledger.sig. 0,
// or -1 (logged).
int audit_manifest_report(const char *name, const audit_report_paths &paths,
                          const audit_report_outcome &made, bool *written,
                          audit_ledger_entered *entered = nullptr);
// After the copies to one destination prefix: dst.sha256 (the report's hashes under the
// destination's four names) and dst.sha256.sig, written as the copies are. 0, or -1 (logged).
// *written (when given) counts the files of the two that were put in place.
int audit_manifest_deliver(const audit_report_paths &paths, const audit_report_outcome &made,
                           const char *dst, int *written = nullptr);
// After a sign request's signature file is written: the manifest of the signed file (its
// name and SHA-256) and its signature, beside the signature file, named after it without
// ".xml". 0, or -1 (logged).
int audit_manifest_sign_request(const audit_event_target &signature, const char *sign_path,
                                const char *signed_name, const unsigned char *sha256);

// The name of the report manifest in the directory dir that lists the file name there and
// carries the unit's signature (D.sha256 for D_sign.xml at a destination), or "" when none
// does: a report's delivered file that a sign request must never replace.
std::string audit_manifest_report_listing(int dir, const std::string &name);

// The names of the manifest and its signature for a signature file name ("x_sign.xml" gives
// "x_sign.sha256" and "x_sign.sha256.sig").
std::string audit_manifest_name_for_signature(std::string_view sign_name);

// True when the report of this name is already finished: the ledger's newest line of the name
// enters the manifest that is in the report area, and every file that manifest lists is there unchanged;
// *made (when given) then tells which files there are and their SHA-256. A task end that finds
// it so (its trecord outlived a power cut or a stop) delivers that report instead of making and
// entering a second one under the same name.
bool audit_report_ledgered(const char *name, const audit_report_paths &paths,
                           audit_report_outcome *made = nullptr);
