// The files one report is made of, described once: their roles, their names in the report
// area, at a destination and in a manifest, which of them are delivered and in what order.
// Generation, the task end, manifests, the ledger, delivery, `daxaudit report` and `verify`
// iterate this description; a new file of a report is added here.
#pragma once

#include <cstddef>
#include <string>

#include "dax_audit.h"

enum audit_report_role : int {
    AUDIT_REPORT_XML,          // NAME.xml, the AuditReport
    AUDIT_REPORT_SIGNATURE,    // NAME_sign.xml, its AuditSignature
    AUDIT_REPORT_HTML,         // html/NAME.html
    AUDIT_REPORT_PDF,          // pdf/NAME.pdf
    AUDIT_REPORT_MANIFEST,     // NAME.sha256, sha256sum's form over the four above
    AUDIT_REPORT_MANIFEST_SIG, // NAME.sha256.sig, openssl dgst -sha256 -sign of it
    // With a time-stamping authority: its RFC 3161 reply over the report's ledger line, and
    // that line itself (its exact bytes and a line feed), which the token stamps.
    AUDIT_REPORT_TOKEN,        // NAME.tsr
    AUDIT_REPORT_LEDGER_LINE,  // NAME.ledger
    AUDIT_REPORT_ROLES,
};
// The report's own files: the ones a manifest lists and a destination receives.
constexpr int AUDIT_REPORT_FILES = AUDIT_REPORT_PDF + 1;

struct audit_report_artefact {
    audit_report_role role;
    const char *area_dir;  // the directory of the report area it lives in (a system path)
    const char *listed_as; // the directory part of its name in the report area's manifest
    const char *suffix;    // after the base name, in the report area and at a destination
    const char *what;      // for messages
};

// In the order manifests list them.
inline constexpr audit_report_artefact audit_report_set[AUDIT_REPORT_ROLES] = {
    {AUDIT_REPORT_XML, AUDIT_REPORT_DIR, "", ".xml", "report"},
    {AUDIT_REPORT_SIGNATURE, AUDIT_REPORT_DIR, "", "_sign.xml", "signature file"},
    {AUDIT_REPORT_HTML, AUDIT_HTML_DIR, "html/", ".html", "HTML rendering"},
    {AUDIT_REPORT_PDF, AUDIT_PDF_DIR, "pdf/", ".pdf", "PDF rendering"},
    {AUDIT_REPORT_MANIFEST, AUDIT_REPORT_DIR, "", ".sha256", "manifest"},
    {AUDIT_REPORT_MANIFEST_SIG, AUDIT_REPORT_DIR, "", ".sha256.sig", "manifest signature"},
    {AUDIT_REPORT_TOKEN, AUDIT_REPORT_DIR, "", ".tsr", "time-stamp token"},
    {AUDIT_REPORT_LEDGER_LINE, AUDIT_REPORT_DIR, "", ".ledger", "stamped ledger line"},
};

// The order of the copies to a destination: the report last, so that a report at a
// destination means its signature and renderings arrived before it.
inline constexpr audit_report_role AUDIT_DELIVERY_ORDER[AUDIT_REPORT_FILES] = {
    AUDIT_REPORT_HTML, AUDIT_REPORT_PDF, AUDIT_REPORT_SIGNATURE, AUDIT_REPORT_XML};

// The report area's paths of one report's files, made once per report.
struct audit_report_paths {
    std::string xml;  // <report dir>/NAME.xml
    std::string sign; // <report dir>/NAME_sign.xml
    std::string html; // <report dir>/html/NAME.html
    std::string pdf;  // <report dir>/pdf/NAME.pdf
    // The path of a role's file; the manifest's two are named after the report's XML.
    std::string of(audit_report_role role) const;
};
audit_report_paths audit_report_paths_of(const char *name);

// A role's name in the report area's manifest ("NAME.xml", "html/NAME.html").
std::string audit_report_listed_name(audit_report_role role, const std::string &name);
// A role's name at a destination prefix ("PREFIX.xml", "PREFIX_sign.xml", "PREFIX.sha256").
std::string audit_report_destination(audit_report_role role, const std::string &prefix);
// The base name of a report from the path of one of its files, and the role that path has
// by its name; -1 (and *name untouched) when the path ends in none of the set's suffixes.
int audit_report_role_of(const std::string &path, std::string *name);
