// Time from outside the unit: an RFC 3161 time-stamp token over each report's ledger line from
// a configured time-stamping authority (TSA), kept as NAME.tsr beside the stamped line
// (NAME.ledger) in the report area and as D.tsr / D.ledger beside every destination. The task
// end asks once with a short timeout; when the TSA cannot be reached the work waits in the
// outbox and the courier stamps the line later.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "dax_audit_manifest.h"
#include "dax_audit_outbox.h"
#include "dax_audit_report_set.h"

// The bytes a token stamps: the ledger line exactly as the ledger holds it, with its line
// feed, which is also the whole content of NAME.ledger and D.ledger. So
// `openssl ts -verify -data D.ledger -in D.tsr -CAfile TSA-CA.pem` checks a token alone.
std::string audit_tsa_stamped(std::string_view line_text);

// A TSA's reply is small (a token with the TSA's certificate is about 3 KB); anything larger
// is refused as it arrives.
inline constexpr size_t AUDIT_TSA_REPLY_MAX = 64 * 1024;

enum audit_tsa_outcome {
    AUDIT_TSA_STAMPED = 0, // a checked reply
    AUDIT_TSA_AWAY,        // no answer (refused, timeout, 5xx) or an answer that is no reply:
                           // worth asking again later
    AUDIT_TSA_REFUSED,     // the TSA (or what answers at the URL) said no: an HTTP 3xx or 4xx
                           // (redirects are never followed), or a reply that rejects the request
};

// Asks url for a token over data (SHA-256 imprint, a fresh random nonce, the TSA's certificate
// requested) with a timeout in milliseconds, and checks the reply: status granted, the nonce and
// imprint of the request, and a signature that the certificate the reply carries for its signer
// verifies, that certificate's extended key usage being timeStamping alone and critical. What
// the unit cannot check is whether that certificate belongs to a TSA anyone trusts: it knows no
// TSA's CA; `daxaudit verify --tsa-ca` checks that. *reply: the DER TimeStampResp; *why: one
// line in words for the log and status otherwise.
audit_tsa_outcome audit_tsa_request(const std::string &url, std::string_view data, long timeout_ms,
                                    std::string *reply, std::string *why);

// The SHA-256 (hex) that a ledger line enters for report name, from a manifest of the report's
// files under any names (a destination's D.sha256): that of the report area's manifest, which
// lists the same hashes under the area's names. What ties a delivered copy to a stamped line.
std::string audit_tsa_area_manifest_sha256(const std::vector<audit_manifest_entry> &entries,
                                           const std::string &name);

// What a token says, read by audit_tsa_check.
struct audit_tsa_token_info {
    time_t time = 0;       // the TSA's time (genTime), UTC
    std::string time_text; // as the token holds it, e.g. "Jan  4 16:31:10 2027 GMT"
    std::string tsa;       // the signer's subject, one line
    std::string serial;    // the token's serial number, hex
};

// Checks a stored reply (reply, DER) over data: imprint, signature, and with ca_file the signer
// certificate's chain up to a CA in that PEM file and its timeStamping purpose; without it, the
// same checks the unit makes when it receives a reply (the signer's own certificate). 0 with
// *info, or -1 with *why.
int audit_tsa_check(std::string_view reply, std::string_view data, const char *ca_file,
                    audit_tsa_token_info *info, std::string *why);

// Writes NAME.tsr and NAME.ledger of a report: the token first, then the line it stamps, each
// durably. 0, or -errno (logged).
int audit_tsa_write_area(const audit_report_paths &paths, std::string_view reply,
                         std::string_view stamped);
// Writes D.tsr and D.ledger beside the destination prefix dst (refused as other files written
// on an event's behalf are, when dst leads into a guarded area). 0, or -errno (logged).
int audit_tsa_write_destination(const std::string &dst, std::string_view reply,
                                std::string_view stamped);

// The report is written before its ledger line exists, so it can only say that a token over
// that line is requested: with a TSA configured, a processing instruction before the report's
// root element, <?daxaudit-time-stamp tsa="URL"?> (the URL without user information, '"', '>'
// and bytes outside printable ASCII percent-encoded), read by the stylesheet's Signature
// section. "" without a TSA.
inline constexpr char AUDIT_TSA_REPORT_PI[] = "daxaudit-time-stamp";
std::string audit_tsa_report_note();

// The task end's step once the report's ledger line is entered and the report delivered to the
// prefixes dsts: with a TSA configured, requests the token with the task end's short timeout,
// writes it to the report area and beside each destination; when no token came, the work goes
// to the outbox and the report stays as it is. A token already in the report area over this
// line is delivered as it is. Nothing happens without a TSA or without a line.
void audit_tsa_task_end(const char *name, const audit_report_paths &paths,
                        const std::string &line_text, const std::vector<std::string> &dsts);

// The outbox's handler for a STAMP entry (fields "ledger_line", "destinations"), run by the
// courier: requests the token, writes it to the report area and beside each destination that is
// still reachable, with a log line each. AGAIN while the TSA is away.
audit_outbox_result audit_tsa_stamp_late(const audit_outbox_entry &entry, std::string *error);
