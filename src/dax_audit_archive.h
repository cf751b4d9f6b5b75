// The write-once archive: every report's files and its ledger line shipped to an S3 bucket with
// Object Lock, each under COMPLIANCE retention, so that nobody on the unit can remove or replace
// them before the retention ends. The S3 client is libcurl with its own SigV4 signer; the
// courier calls audit_archive_ship for each shipment the task end recorded.
//
// Keys, under the URL's prefix (P/ when there is one):
//   P/SERIAL/reports/NAME/NAME.xml, NAME_sign.xml, NAME.html, NAME.pdf, NAME.sha256,
//                    NAME.sha256.sig (and NAME.tsr, NAME.ledger when the unit made them)
//   P/SERIAL/ledger/SEQ       the ledger line, SEQ zero-padded to 20 digits, with its line feed
//   P/SERIAL/ledger/SEQ.sig   the ledger.sig written with that line (it signs that line)
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "dax_audit_outbox.h"

// Where the archive is: http(s)://HOST[:PORT]/BUCKET[/PREFIX], path-style.
struct audit_archive_location {
    std::string endpoint; // scheme://host[:port]
    std::string bucket;
    std::string prefix; // without a leading or trailing "/", "" for none
};
// 0, or -EINVAL with *why (one line).
int audit_archive_parse_url(const std::string &url, audit_archive_location *out, std::string *why);

// The access key id and secret key, first and second line of the credentials file. Kept in
// memory that is locked where the system allows it and cleansed when released; never logged.
class audit_archive_credentials {
  public:
    audit_archive_credentials();
    ~audit_archive_credentials();
    audit_archive_credentials(const audit_archive_credentials &) = delete;
    audit_archive_credentials &operator=(const audit_archive_credentials &) = delete;
    // Reads the file as the pass phrase is read: a regular file (a link is refused), two
    // lines, a warning (naming the file only) when group or others may read it. 0, or -errno
    // with *why in words (never the file's content).
    int load(const char *path, std::string *why);
    // "ACCESS:SECRET", as libcurl takes them; "" until loaded.
    const char *userpwd() const;

  private:
    char *buf_;
    bool loaded_ = false;
};

// One S3 answer. status 0: no answer (curl says why in error).
struct audit_s3_reply {
    long status = 0;
    bool timed_out = false;
    std::string error; // curl's or the store's error in words ("" on success)
    std::string code;  // the store's error code (<Code>), "" when none
    std::string body;  // the answer's body when it was kept
    std::string etag;  // without its quotes
    std::string sha256_meta;
    std::string version_id;
    std::string last_modified;
};

// One version of a key as ListObjectVersions gives it.
struct audit_s3_version {
    std::string key, version_id, etag, last_modified;
    unsigned long long size = 0;
    bool latest = false, delete_marker = false;
};

// The S3 client on one connection (kept alive between requests). Not for use by two threads.
class audit_s3 {
  public:
    audit_s3(audit_archive_location where, std::string region,
             const audit_archive_credentials *creds);
    ~audit_s3();
    audit_s3(const audit_s3 &) = delete;
    audit_s3 &operator=(const audit_s3 &) = delete;

    const audit_archive_location &where() const { return where_; }
    // The key of a name under the URL's prefix.
    std::string key(const std::string &name) const;

    // PUT of data (or, with data null, of the regular file at path) to key under COMPLIANCE
    // retention until retain_until (0: no lock headers), with x-amz-content-sha256 and
    // Content-MD5, which the store checks, and the SHA-256 as x-amz-meta-sha256.
    audit_s3_reply put(const std::string &key, const std::string *data, const char *path,
                       const unsigned char *sha256, const unsigned char *md5, time_t retain_until);
    audit_s3_reply head(const std::string &key, const std::string &version = "");
    // GET into *out (up to max bytes), or, with sha256 given, only its SHA-256.
    audit_s3_reply get(const std::string &key, const std::string &version, std::string *out,
                       size_t max, unsigned char *sha256 = nullptr);
    // The retention of a version: mode ("COMPLIANCE", "GOVERNANCE") and its date as text.
    audit_s3_reply retention(const std::string &key, const std::string &version,
                             std::string *mode, std::string *until);
    audit_s3_reply put_retention(const std::string &key, const std::string &version,
                                 const std::string &mode, time_t until);
    audit_s3_reply remove(const std::string &key, const std::string &version = "");
    // Every version and delete marker under prefix, all pages.
    audit_s3_reply versions(const std::string &prefix, std::vector<audit_s3_version> *out);
    // The names one level below prefix ("P/A/x" and "P/B/y" under "P/" give "A", "B"), from
    // ListObjectsV2 with a delimiter, all pages.
    audit_s3_reply children(const std::string &prefix, std::vector<std::string> *out);
    // Creates the bucket, with Object Lock enabled unless told otherwise (for tests and the
    // lab's set-up).
    audit_s3_reply create_bucket(bool object_lock = true);

    // What a PUT sends: bytes in memory or a regular file.
    struct body_source;

  private:
    audit_s3_reply request(const char *method, const std::string &key, const std::string &query,
                           const std::vector<std::string> &headers, body_source *body,
                           std::string *out, size_t max, unsigned char *sha256);
    audit_archive_location where_;
    std::string region_;
    const audit_archive_credentials *creds_;
    void *curl_;
};

// The key part of a name: percent-encoded but for RFC 3986's unreserved characters and "/".
std::string audit_s3_encode(const std::string &text, bool keep_slash = true);

// What a failed answer means for a shipment: AGAIN (no answer, a timeout, 5xx, 429) or HELD
// (a refusal a retry does not mend: 403, bad credentials, no Object Lock, no such bucket).
audit_outbox_result audit_archive_classify(const audit_s3_reply &reply);
// The reply in words for the log and status ("403 AccessDenied", "connection refused").
std::string audit_archive_reply_text(const audit_s3_reply &reply);

// The archive's keys of one unit: P/SERIAL.
std::string audit_archive_unit(const std::string &serial);
std::string audit_archive_ledger_key(const std::string &serial, unsigned long long seq);

// The serials the archive holds reports of (the names under the URL's prefix). 0, or -1 with
// *why.
int audit_archive_serials(audit_s3 &s3, std::vector<std::string> *out, std::string *why);

// The courier's handler of a shipment: every file of the report set, then the ledger line and
// its ledger.sig, each skipped when the archive already holds it with the same SHA-256. DONE
// only when every object is confirmed.
audit_outbox_result audit_archive_ship(const audit_outbox_entry &entry, std::string *error);
