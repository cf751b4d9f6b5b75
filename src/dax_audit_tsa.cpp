// The time-stamping authority's client: the RFC 3161 request over a ledger line, its POST
// through libcurl, the check of the reply, the token files in the report area and beside the
// destinations, and the outbox's STAMP handler. OpenSSL's TS API does the protocol; this file
// decides what is stamped, what a reply must prove before it is kept, and where it goes.
#include "dax_audit_tsa.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit_ledger.h"
#include "handles.h"

namespace {

inline void x509_stack_free(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void curl_slist_free(curl_slist *l) { curl_slist_free_all(l); }
inline void openssl_free(char *p) { OPENSSL_free(p); }
using ts_req_ptr = std::unique_ptr<TS_REQ, c_free<TS_REQ_free>>;
using ts_resp_ptr = std::unique_ptr<TS_RESP, c_free<TS_RESP_free>>;
using ts_verify_ctx_ptr = std::unique_ptr<TS_VERIFY_CTX, c_free<TS_VERIFY_CTX_free>>;
using ts_msg_imprint_ptr = std::unique_ptr<TS_MSG_IMPRINT, c_free<TS_MSG_IMPRINT_free>>;
using x509_algor_ptr = std::unique_ptr<X509_ALGOR, c_free<X509_ALGOR_free>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, c_free<X509_STORE_free>>;
using x509_signers_ptr = std::unique_ptr<STACK_OF(X509), c_free<x509_stack_free>>;
using bignum_ptr = std::unique_ptr<BIGNUM, c_free<BN_free>>;
using asn1_integer_ptr = std::unique_ptr<ASN1_INTEGER, c_free<ASN1_INTEGER_free>>;
using openssl_text_ptr = std::unique_ptr<char, c_free<openssl_free>>;
using curl_ptr = std::unique_ptr<CURL, c_free<curl_easy_cleanup>>;
using curl_slist_ptr = std::unique_ptr<curl_slist, c_free<curl_slist_free>>;

// The most telling line of OpenSSL's error queue ("message imprint mismatch", "nonce
// mismatch"), which is then emptied; fallback when the queue is empty.
std::string openssl_reason(const char *fallback)
{
    std::string why;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        const char *r = ERR_reason_error_string(e);
        // The first reason is the deepest: the check that failed, not the caller's summary.
        if (why.empty() && r) why = r;
    }
    return why.empty() ? fallback : why;
}

// The request: version 1, the SHA-256 of data, a 64-bit random nonce, the certificate asked for.
ts_req_ptr make_request(std::string_view data)
{
    unsigned char md[AUDIT_SHA256_LEN];
    audit_sha256(data.data(), data.size(), md);
    ts_req_ptr req(TS_REQ_new());
    ts_msg_imprint_ptr imprint(TS_MSG_IMPRINT_new());
    x509_algor_ptr algo(X509_ALGOR_new());
    bignum_ptr bn(BN_new());
    if (!req || !imprint || !algo || !bn) return nullptr;
    if (X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), md, sizeof md) != 1 ||
        TS_REQ_set_version(req.get(), 1) != 1 ||
        TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
        BN_rand(bn.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
        return nullptr;
    asn1_integer_ptr nonce(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!nonce || TS_REQ_set_nonce(req.get(), nonce.get()) != 1 ||
        TS_REQ_set_cert_req(req.get(), 1) != 1)
        return nullptr;
    return req;
}

ts_resp_ptr parse_reply(std::string_view reply)
{
    const auto *p = reinterpret_cast<const unsigned char *>(reply.data());
    ts_resp_ptr resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
    // Trailing bytes after the reply are no part of anything the TSA signed: refused.
    if (resp && p != reinterpret_cast<const unsigned char *>(reply.data()) + reply.size())
        resp.reset();
    return resp;
}

// The certificate the reply names for its signer, from those it carries; null when it carries
// none (a request without certReq, or a reply made for another request).
X509 *reply_signer(TS_RESP *resp)
{
    PKCS7 *token = TS_RESP_get_token(resp);
    if (!token || !PKCS7_type_is_signed(token)) return nullptr;
    x509_signers_ptr signers(PKCS7_get0_signers(token, nullptr, 0));
    return signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
}

// A store that trusts exactly the signer's own certificate (the unit knows no TSA's CA), or
// the CAs of ca_file; certificates are judged at the token's own time, so that a token stays
// verifiable after the TSA's certificate expired, as long as it was valid when it stamped.
x509_store_ptr make_store(TS_RESP *resp, const char *ca_file, std::string *why)
{
    x509_store_ptr store(X509_STORE_new());
    if (!store) {
        *why = "out of memory";
        return nullptr;
    }
    if (ca_file) {
        if (X509_STORE_load_file(store.get(), ca_file) != 1) {
            *why = std::string("cannot read the CA certificates in ") + ca_file + ": " +
                   openssl_reason("no certificate");
            return nullptr;
        }
    } else {
        X509 *signer = reply_signer(resp);
        if (!signer) {
            *why = "the reply carries no certificate of its signer";
            return nullptr;
        }
        X509_STORE_add_cert(store.get(), signer);
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    }
    TS_TST_INFO *tst = TS_RESP_get_tst_info(resp);
    struct tm tm {};
    if (tst && ASN1_TIME_to_tm(TS_TST_INFO_get_time(tst), &tm) == 1)
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), timegm(&tm));
    return store;
}

// The reply's status: false with *why (and *refused for a rejection) unless granted.
bool granted(TS_RESP *resp, std::string *why, bool *refused)
{
    TS_STATUS_INFO *si = TS_RESP_get_status_info(resp);
    long status = si ? ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(si)) : -1;
    if (status == 0 || status == 1) return true;
    static const char *const words[] = {
        "granted", "granted with modifications", "rejection",
        "waiting", "revocation warning",         "revocation notification"};
    *why = std::string("the TSA answered \"") +
           (status >= 0 && status < 6 ? words[status] : "an unknown status") + "\"";
    if (si && TS_STATUS_INFO_get0_text(si) &&
        sk_ASN1_UTF8STRING_num(TS_STATUS_INFO_get0_text(si)) > 0) {
        ASN1_UTF8STRING *t = sk_ASN1_UTF8STRING_value(TS_STATUS_INFO_get0_text(si), 0);
        std::string text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)),
                         static_cast<size_t>(ASN1_STRING_length(t)));
        for (char &c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        *why += ": " + text.substr(0, 200);
    }
    *refused = status == 2;
    return false;
}

void read_info(TS_RESP *resp, audit_tsa_token_info *info)
{
    TS_TST_INFO *tst = TS_RESP_get_tst_info(resp);
    if (!tst) return;
    const ASN1_GENERALIZEDTIME *gt = TS_TST_INFO_get_time(tst);
    struct tm tm {};
    if (ASN1_TIME_to_tm(gt, &tm) == 1) info->time = timegm(&tm);
    char buf[32];
    if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) > 0) info->time_text = buf;
    if (X509 *signer = reply_signer(resp)) {
        openssl_text_ptr subject(X509_NAME_oneline(X509_get_subject_name(signer), nullptr, 0));
        if (subject) info->tsa = subject.get();
    }
    bignum_ptr serial(ASN1_INTEGER_to_BN(TS_TST_INFO_get_serial(tst), nullptr));
    if (serial) {
        openssl_text_ptr hex(BN_bn2hex(serial.get()));
        if (hex) info->serial = hex.get();
    }
}

size_t collect(char *data, size_t size, size_t n, void *user)
{
    auto *out = static_cast<std::string *>(user);
    // A reply beyond the limit ends the transfer (curl reports a write error).
    if (out->size() + size * n > AUDIT_TSA_REPLY_MAX) return 0;
    out->append(data, size * n);
    return size * n;
}

// POSTs the request; AUDIT_TSA_STAMPED here means an HTTP 200 with a body in *body.
audit_tsa_outcome post(const std::string &url, const std::string &query, long timeout_ms,
                       std::string *body, std::string *why)
{
    static bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    curl_ptr c(initialised ? curl_easy_init() : nullptr);
    if (!c) {
        *why = "libcurl could not be set up";
        return AUDIT_TSA_AWAY;
    }
    curl_slist_ptr headers(curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
    if (headers) {
        curl_slist *h = curl_slist_append(headers.get(), "Accept: application/timestamp-reply");
        if (h) h = curl_slist_append(h, "Expect:");
        if (!h) headers.reset();
    }
    if (!headers) {
        *why = "out of memory";
        return AUDIT_TSA_AWAY;
    }
    char error[CURL_ERROR_SIZE] = "";
    std::string got;
    CURL *h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only the web: no file://, no other protocol a URL could name; redirects are not followed
    // (a TSA answers where it is configured, or it does not answer).
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, query.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE, static_cast<long>(AUDIT_TSA_REPLY_MAX));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED) {
        *why = "the reply is larger than " + std::to_string(AUDIT_TSA_REPLY_MAX / 1024) +
               " KiB; it is no time-stamp reply";
        return AUDIT_TSA_AWAY;
    }
    if (rc != CURLE_OK) {
        *why = error[0] ? error : curl_easy_strerror(rc);
        return AUDIT_TSA_AWAY;
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        *why = "the TSA answered HTTP " + std::to_string(code);
        if (code >= 300 && code < 400) *why += " (a redirect, which is not followed)";
        return code >= 300 && code < 500 ? AUDIT_TSA_REFUSED : AUDIT_TSA_AWAY;
    }
    const char *type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    if (type && strncasecmp(type, "application/timestamp-reply", 27) != 0) {
        *why = "the answer is no time-stamp reply (Content-Type " +
               std::string(type, strnlen(type, 100)) + ")";
        return AUDIT_TSA_AWAY;
    }
    *body = std::move(got);
    return AUDIT_TSA_STAMPED;
}

int write_pair(const char *who, const std::string &token_path, const std::string &line_path,
               int dir_token, const char *name_token, int dir_line, const char *name_line,
               std::string_view reply, std::string_view stamped)
{
    // The token first: a line without its token is what a crash between the two leaves, and a
    // line alone never claims a token.
    const char *step = "";
    int rc = dir_token < 0
                 ? audit_fs_write_file(token_path.c_str(), reply.data(), reply.size(), 0644,
                                       AUDIT_FS_EXACT_MODE, &step)
                 : audit_fs_write_file_at(dir_token, name_token, token_path.c_str(), reply.data(),
                                          reply.size(), 0644, AUDIT_FS_EXACT_MODE, &step);
    const std::string *failed = &token_path;
    if (rc == 0) {
        rc = dir_line < 0
                 ? audit_fs_write_file(line_path.c_str(), stamped.data(), stamped.size(), 0644,
                                       AUDIT_FS_EXACT_MODE, &step)
                 : audit_fs_write_file_at(dir_line, name_line, line_path.c_str(), stamped.data(),
                                          stamped.size(), 0644, AUDIT_FS_EXACT_MODE, &step);
        failed = &line_path;
    }
    if (rc < 0)
        AUDIT_LOG(4, "%s: cannot write '%s': %s: %s", who, failed->c_str(), step, strerror(-rc));
    return rc;
}

// The token of the report area over exactly these bytes, when it is there and holds.
bool area_token(const audit_report_paths &paths, std::string_view stamped, std::string *reply)
{
    std::string line, token;
    if (audit_read_small(AT_FDCWD, paths.of(AUDIT_REPORT_LEDGER_LINE).c_str(), 4096, &line) != 0 ||
        line != stamped ||
        audit_read_small(AT_FDCWD, paths.of(AUDIT_REPORT_TOKEN).c_str(), AUDIT_TSA_REPLY_MAX,
                         &token) != 0)
        return false;
    audit_tsa_token_info info;
    std::string why;
    if (audit_tsa_check(token, stamped, nullptr, &info, &why) != 0) return false;
    *reply = std::move(token);
    return true;
}

// Whether dst still holds the report of this line: the drive of a destination may be gone by
// the time a late token comes, or its prefix given to other copies since; a token beside
// another report's copies would only read as tampering.
bool reachable(const std::string &dst, const audit_ledger_line &line)
{
    std::string text;
    std::vector<audit_manifest_entry> entries;
    std::string why;
    struct stat st;
    return stat(audit_report_destination(AUDIT_REPORT_XML, dst).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) &&
           audit_read_small(AT_FDCWD, audit_report_destination(AUDIT_REPORT_MANIFEST, dst).c_str(),
                            AUDIT_MANIFEST_MAX, &text) == 0 &&
           audit_manifest_parse(text, &entries, &why) == 0 &&
           audit_tsa_area_manifest_sha256(entries, line.name) == line.manifest;
}

} // namespace

std::string audit_tsa_stamped(std::string_view line_text)
{
    std::string s(line_text);
    s += '\n';
    return s;
}

std::string audit_tsa_area_manifest_sha256(const std::vector<audit_manifest_entry> &entries,
                                           const std::string &name)
{
    std::vector<audit_manifest_entry> area;
    for (int r = 0; r < AUDIT_REPORT_FILES; r++)
        for (const audit_manifest_entry &e : entries) {
            std::string stem;
            if (audit_report_role_of(e.name, &stem) == r)
                area.push_back(
                    {e.sha256, audit_report_listed_name(static_cast<audit_report_role>(r), name)});
        }
    return audit_sha256_hex(audit_manifest_text(area));
}

std::string audit_tsa_report_note()
{
    if (!audit_outbox_wanted(AUDIT_OUTBOX_STAMP)) return "";
    static const char hex[] = "0123456789ABCDEF";
    std::string note = "tsa=\"";
    for (unsigned char c : audit_peer_shown(audit_peers().tsa_url)) {
        if (c > 0x20 && c < 0x7f && c != '"' && c != '>') {
            note += static_cast<char>(c);
        } else {
            note += '%';
            note += hex[c >> 4];
            note += hex[c & 15];
        }
    }
    return note + "\"";
}

audit_tsa_outcome audit_tsa_request(const std::string &url, std::string_view data, long timeout_ms,
                                    std::string *reply, std::string *why)
{
    ERR_clear_error();
    ts_req_ptr req = make_request(data);
    unsigned char *der = nullptr;
    int len = req ? i2d_TS_REQ(req.get(), &der) : -1;
    if (len <= 0) {
        *why = "the request could not be made: " + openssl_reason("out of memory");
        return AUDIT_TSA_AWAY;
    }
    std::string query(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);

    std::string body;
    audit_tsa_outcome out = post(url, query, timeout_ms, &body, why);
    if (out != AUDIT_TSA_STAMPED) return out;
    ts_resp_ptr resp = parse_reply(body);
    if (!resp) {
        ERR_clear_error();
        *why = "the answer is no time-stamp reply";
        return AUDIT_TSA_AWAY;
    }
    bool refused = false;
    if (!granted(resp.get(), why, &refused)) return refused ? AUDIT_TSA_REFUSED : AUDIT_TSA_AWAY;
    // What the reply must prove before it is kept: our nonce and imprint, version 1, and a
    // signature by the certificate it carries, fit for time-stamping.
    ts_verify_ctx_ptr ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    x509_store_ptr store = ctx ? make_store(resp.get(), nullptr, why) : nullptr;
    if (!ctx || !store) {
        if (!ctx) *why = "out of memory";
        return AUDIT_TSA_AWAY;
    }
    TS_VERIFY_CTX_add_flags(ctx.get(), TS_VFY_SIGNATURE);
    TS_VERIFY_CTX_set_store(ctx.get(), store.release());
    if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1) {
        *why = "the reply does not hold: " + openssl_reason("it does not verify");
        return AUDIT_TSA_AWAY;
    }
    *reply = std::move(body);
    return AUDIT_TSA_STAMPED;
}

int audit_tsa_check(std::string_view reply, std::string_view data, const char *ca_file,
                    audit_tsa_token_info *info, std::string *why)
{
    ERR_clear_error();
    ts_resp_ptr resp = parse_reply(reply);
    if (!resp) {
        ERR_clear_error();
        *why = "it is no time-stamp reply";
        return -1;
    }
    bool refused = false;
    if (!granted(resp.get(), why, &refused)) return -1;
    ts_verify_ctx_ptr ctx(TS_VERIFY_CTX_new());
    bio_ptr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    x509_store_ptr store = ctx && bio ? make_store(resp.get(), ca_file, why) : nullptr;
    if (!ctx || !bio || !store) {
        if (!ctx || !bio) *why = "out of memory";
        return -1;
    }
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_data(ctx.get(), bio.release());
    TS_VERIFY_CTX_set_store(ctx.get(), store.release());
    if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1) {
        *why = openssl_reason("it does not verify");
        return -1;
    }
    audit_tsa_token_info got;
    read_info(resp.get(), &got);
    *info = std::move(got);
    return 0;
}

int audit_tsa_write_area(const audit_report_paths &paths, std::string_view reply,
                         std::string_view stamped)
{
    return write_pair("audit_tsa", paths.of(AUDIT_REPORT_TOKEN), paths.of(AUDIT_REPORT_LEDGER_LINE),
                      -1, nullptr, -1, nullptr, reply, stamped);
}

int audit_tsa_write_destination(const std::string &dst, std::string_view reply,
                                std::string_view stamped)
{
    static const char who[] = "audit_tsa";
    const std::string token = audit_report_destination(AUDIT_REPORT_TOKEN, dst);
    const std::string line = audit_report_destination(AUDIT_REPORT_LEDGER_LINE, dst);
    audit_event_target t, l;
    if (int rc = audit_open_event_target(who, token.c_str(), &t); rc < 0) return rc;
    if (int rc = audit_open_event_target(who, line.c_str(), &l); rc < 0) return rc;
    return write_pair(who, token, line, t.dir.get(), t.name.c_str(), l.dir.get(), l.name.c_str(),
                      reply, stamped);
}

void audit_tsa_task_end(const char *name, const audit_report_paths &paths,
                        const std::string &line_text, const std::vector<std::string> &dsts)
{
    if (!audit_outbox_wanted(AUDIT_OUTBOX_STAMP) || line_text.empty()) return;
    const std::string url = audit_peers().tsa_url;
    const std::string stamped = audit_tsa_stamped(line_text);
    audit_ledger_line line;
    audit_ledger_parse(line_text, &line);
    std::string reply, why;
    bool ready = area_token(paths, stamped, &reply);
    if (!ready) {
        audit_tsa_outcome out =
            audit_tsa_request(url, stamped, audit_peers().tsa_timeout_ms, &reply, &why);
        ready = out == AUDIT_TSA_STAMPED && audit_tsa_write_area(paths, reply, stamped) == 0;
        if (out == AUDIT_TSA_STAMPED && !ready) why = "its token could not be written";
    }
    if (ready) {
        audit_tsa_token_info info;
        std::string ignored;
        audit_tsa_check(reply, stamped, nullptr, &info, &ignored);
        AUDIT_LOG(0, "audit_tsa: report '%s' (line %llu) is time-stamped by %s at %s: %s", name,
                  line.seq, audit_peer_shown(url).c_str(), info.time_text.c_str(),
                  paths.of(AUDIT_REPORT_TOKEN).c_str());
        for (const std::string &d : dsts)
            if (audit_tsa_write_destination(d, reply, stamped) == 0)
                AUDIT_LOG(0, "audit_tsa: time-stamp token of report '%s' delivered to %s", name,
                          d.c_str());
        return;
    }
    audit_outbox_entry e;
    e.kind = AUDIT_OUTBOX_STAMP;
    e.name = name;
    e.seq = line.seq;
    e.fields["ledger_line"] = line_text;
    std::string list;
    for (const std::string &d : dsts) list += d + "\n";
    e.fields["destinations"] = list;
    if (audit_outbox_record(e) == 0)
        AUDIT_LOG(4,
                  "audit_tsa: no time-stamp token for report '%s' (line %llu) from %s: %s; the "
                  "report is delivered without it, and the token is requested again from the "
                  "outbox",
                  name, line.seq, audit_peer_shown(url).c_str(), why.c_str());
    else
        AUDIT_LOG(5,
                  "audit_tsa: no time-stamp token for report '%s' (line %llu) from %s: %s; "
                  "and the request could not be kept in the outbox: this report will have "
                  "no token",
                  name, line.seq, audit_peer_shown(url).c_str(), why.c_str());
}

audit_outbox_result audit_tsa_stamp_late(const audit_outbox_entry &entry, std::string *error)
{
    auto field = [&](const char *key) {
        auto it = entry.fields.find(key);
        return it == entry.fields.end() ? std::string() : it->second;
    };
    const std::string text = field("ledger_line");
    audit_ledger_line line;
    if (audit_ledger_parse(text, &line) != 0 || line.name != entry.name || line.seq != entry.seq) {
        *error = "the entry holds no ledger line of report '" + entry.name + "'";
        return AUDIT_OUTBOX_HELD;
    }
    const audit_report_paths paths = audit_report_paths_of(entry.name.c_str());
    // A report made again under its name since (daxaudit report --force) has a newer line: the
    // files beside it are that line's, and a token of the old one there would contradict them.
    audit_ledger_line newest;
    if (audit_ledger_find(paths.xml.substr(0, paths.xml.rfind('/')), entry.name, &newest) == 1 &&
        newest.seq != line.seq) {
        AUDIT_LOG(4, "audit_tsa: report '%s' was entered again since line %llu (line %llu); no "
                     "token for the old line is written beside it",
                  entry.name.c_str(), line.seq, newest.seq);
        return AUDIT_OUTBOX_DONE;
    }
    const std::string stamped = audit_tsa_stamped(text);
    std::string reply;
    if (!area_token(paths, stamped, &reply)) {
        std::string why;
        audit_tsa_outcome out = audit_tsa_request(audit_peers().tsa_url, stamped,
                                                  audit_peers().tsa_timeout_ms, &reply, &why);
        if (out != AUDIT_TSA_STAMPED) {
            *error = why;
            return out == AUDIT_TSA_REFUSED ? AUDIT_OUTBOX_HELD : AUDIT_OUTBOX_AGAIN;
        }
        if (audit_tsa_write_area(paths, reply, stamped) != 0) {
            *error = "the token could not be written to the report area";
            return AUDIT_OUTBOX_AGAIN;
        }
    }
    audit_tsa_token_info info;
    std::string ignored;
    audit_tsa_check(reply, stamped, nullptr, &info, &ignored);
    AUDIT_LOG(0, "audit_tsa: late time-stamp token of report '%s' (line %llu), TSA time %s: %s",
              entry.name.c_str(), line.seq, info.time_text.c_str(),
              paths.of(AUDIT_REPORT_TOKEN).c_str());
    const std::string list = field("destinations");
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        const std::string d = list.substr(at, end - at);
        at = end + 1;
        if (d.empty()) continue;
        if (!reachable(d, line))
            AUDIT_LOG(4,
                      "audit_tsa: late time-stamp token of report '%s' not delivered to %s: the "
                      "report is not there any more; the token is in the report area",
                      entry.name.c_str(), d.c_str());
        else if (audit_tsa_write_destination(d, reply, stamped) == 0)
            AUDIT_LOG(0, "audit_tsa: late time-stamp token of report '%s' delivered to %s",
                      entry.name.c_str(), d.c_str());
    }
    return AUDIT_OUTBOX_DONE;
}
