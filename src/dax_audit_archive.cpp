// The write-once archive's S3 client (libcurl, signed with its SigV4 signer), the credentials
// file, and the courier's shipment handler.
//
// The store is told the exact bytes of every object twice, and checks both: the signed payload
// hash (x-amz-content-sha256, the SHA-256 of the body, which libcurl 7.88 does not send itself)
// and Content-MD5. An object is confirmed when the store answers 200 with the ETag that is the
// MD5 of the bytes sent (a single-part upload's ETag).
#include "dax_audit_archive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_log.h"
#include "dax_audit_ledger.h"
#include "dax_audit_manifest.h"
#include "dax_audit_report_set.h"
#include "handles.h"
#include "platform_defs.h"

namespace {

constexpr size_t CREDENTIALS_MAX = 4096;
constexpr char EMPTY_SHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr long CONNECT_TIMEOUT_S = 10;
// A transfer that moves nothing for this long is given up (and tried again later).
constexpr long STALL_S = 30;

// The SHA-256 (the signed payload hash) and the MD5 (Content-MD5, the ETag) of a body held in
// memory.
void digest_bytes(const std::string &data, audit_file_digest *out)
{
    audit_sha256(data.data(), data.size(), out->sha256);
    EVP_Digest(data.data(), data.size(), out->md5, nullptr, EVP_md5(), nullptr);
}

std::string base64(const unsigned char *data, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data,
                              static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

std::string utc_text(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

using xml_doc_ptr = std::unique_ptr<xmlDoc, c_free<xmlFreeDoc>>;

xml_doc_ptr parse_xml(const std::string &body)
{
    if (body.empty()) return nullptr;
    return xml_doc_ptr(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool named(const xmlNode *n, const char *name)
{
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

std::string text_of(const xmlNode *n)
{
    std::string out;
    for (const xmlNode *c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE && c->content) out += reinterpret_cast<const char *>(c->content);
    return out;
}

// The text of the first child element of parent with that name, "" when none.
std::string child_text(const xmlNode *parent, const char *name)
{
    for (const xmlNode *c = parent->children; c; c = c->next)
        if (named(c, name)) return text_of(c);
    return "";
}

std::string unquote(std::string s)
{
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

} // namespace

// ---- Location and credentials ----------------------------------------------------------

int audit_archive_parse_url(const std::string &url, audit_archive_location *out, std::string *why)
{
    size_t scheme_end = url.find("://");
    std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") {
        *why = "the archive's URL must begin with http:// or https://";
        return -EINVAL;
    }
    size_t host_begin = scheme_end + 3;
    size_t slash = url.find('/', host_begin);
    std::string host = url.substr(host_begin, slash == std::string::npos ? std::string::npos
                                                                         : slash - host_begin);
    if (host.empty() || host.find('@') != std::string::npos ||
        host.find_first_of("?# ") != std::string::npos) {
        *why = "the archive's URL needs a host (without user information)";
        return -EINVAL;
    }
    std::string path = slash == std::string::npos ? "" : url.substr(slash + 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t bslash = path.find('/');
    std::string bucket = path.substr(0, bslash);
    std::string prefix = bslash == std::string::npos ? "" : path.substr(bslash + 1);
    // A bucket's name as S3 allows it: lower-case letters, digits, "." and "-".
    bool bucket_ok = bucket.size() >= 3 && bucket.size() <= 63;
    for (char c : bucket)
        if (!(islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
              c == '.' || c == '-'))
            bucket_ok = false;
    if (!bucket_ok) {
        *why = "the archive's URL must name a bucket (3 to 63 of a-z, 0-9, '.', '-'): "
               "http(s)://HOST[:PORT]/BUCKET[/PREFIX]";
        return -EINVAL;
    }
    if (prefix.find_first_of("?#") != std::string::npos || prefix.find("//") != std::string::npos ||
        prefix.find("..") != std::string::npos) {
        *why = "the archive's prefix holds '?', '#', '//' or '..'";
        return -EINVAL;
    }
    *out = {scheme + "://" + host, bucket, prefix};
    return 0;
}

audit_archive_credentials::audit_archive_credentials()
{
    buf_ = static_cast<char *>(
        mmap(nullptr, CREDENTIALS_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (buf_ == MAP_FAILED) {
        buf_ = nullptr;
        return;
    }
    // Out of swap and out of core dumps, where the system allows it.
    mlock(buf_, CREDENTIALS_MAX);
    madvise(buf_, CREDENTIALS_MAX, MADV_DONTDUMP);
}

audit_archive_credentials::~audit_archive_credentials()
{
    if (!buf_) return;
    OPENSSL_cleanse(buf_, CREDENTIALS_MAX);
    munlock(buf_, CREDENTIALS_MAX);
    munmap(buf_, CREDENTIALS_MAX);
}

const char *audit_archive_credentials::userpwd() const { return loaded_ ? buf_ : ""; }

int audit_archive_credentials::load(const char *path, std::string *why)
{
    loaded_ = false;
    if (!buf_) {
        *why = "no memory for the archive's credentials";
        return -ENOMEM;
    }
    OPENSSL_cleanse(buf_, CREDENTIALS_MAX);
    const std::string shown = path ? path : "";
    if (!path || path[0] != '/') {
        *why = "the archive's credentials file '" + shown + "' is not an absolute path";
        return -EINVAL;
    }
    unique_fd fd;
    const char *what = nullptr;
    if (int rc = audit_fs_open_regular(path, &fd, &what); rc < 0) {
        *why = "cannot read the archive's credentials file '" + shown +
               "': " + (what ? std::string("it is ") + what : strerror(-rc));
        return rc;
    }
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        AUDIT_LOG(4, "audit_archive: the archive's credentials file '%s' is readable by group or "
                     "others",
                  path);
    // Read straight into the locked buffer; no other copy of the secret is made here.
    char *raw = buf_ + CREDENTIALS_MAX / 2;
    ssize_t n = audit_read_full(fd.get(), raw, CREDENTIALS_MAX / 2 - 1);
    auto fail = [&](const char *reason) {
        OPENSSL_cleanse(buf_, CREDENTIALS_MAX);
        *why = "the archive's credentials file '" + shown + "' " + reason;
        return -EINVAL;
    };
    if (n < 0) return fail("cannot be read");
    if (static_cast<size_t>(n) >= CREDENTIALS_MAX / 2 - 1) return fail("is too long");
    // Two lines: the access key id, then the secret key; a CR before a line feed is dropped.
    size_t at = 0, len = static_cast<size_t>(n), out = 0;
    for (int field = 0; field < 2; field++) {
        size_t begin = at;
        while (at < len && raw[at] != '\n') at++;
        size_t end = at;
        if (end > begin && raw[end - 1] == '\r') end--;
        if (end == begin) return fail("must hold the access key id and the secret key, one per line");
        for (size_t i = begin; i < end; i++) {
            unsigned char c = static_cast<unsigned char>(raw[i]);
            if (c <= ' ' || c >= 0x7f || (field == 0 && c == ':'))
                return fail("holds a character that no access key id or secret key has");
            buf_[out++] = raw[i];
        }
        if (field == 0) buf_[out++] = ':';
        at++;
    }
    buf_[out] = '\0';
    OPENSSL_cleanse(raw, CREDENTIALS_MAX / 2);
    loaded_ = true;
    return 0;
}

// ---- The client --------------------------------------------------------------------------

std::string audit_s3_encode(const std::string &text, bool keep_slash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct audit_s3::body_source {
    const std::string *data = nullptr;
    int fd = -1;
    size_t size = 0, at = 0;
};

namespace {

struct transfer {
    std::string *out = nullptr;
    size_t max = 0;
    bool too_long = false;
    audit_digest digest;
    bool hashing = false;
    audit_s3_reply *reply = nullptr;
};

size_t on_body(char *data, size_t size, size_t n, void *user)
{
    auto *t = static_cast<transfer *>(user);
    size_t len = size * n;
    if (t->hashing) {
        if (t->digest.update(data, len) != 0) return 0;
        return len;
    }
    if (!t->out) return len;
    if (t->out->size() + len > t->max) {
        t->too_long = true;
        return 0;
    }
    t->out->append(data, len);
    return len;
}

size_t on_header(char *data, size_t size, size_t n, void *user)
{
    auto *r = static_cast<transfer *>(user)->reply;
    size_t len = size * n;
    std::string line(data, len);
    size_t colon = line.find(':');
    if (colon == std::string::npos) return len;
    std::string name = line.substr(0, colon);
    for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    if (name == "etag") r->etag = unquote(value);
    else if (name == "x-amz-meta-sha256") r->sha256_meta = value;
    else if (name == "x-amz-version-id") r->version_id = value;
    else if (name == "last-modified") r->last_modified = value;
    return len;
}

size_t on_read(char *buf, size_t size, size_t n, void *user)
{
    auto *b = static_cast<audit_s3::body_source *>(user);
    size_t want = size * n;
    if (b->at >= b->size) return 0;
    if (want > b->size - b->at) want = b->size - b->at;
    if (b->data) {
        memcpy(buf, b->data->data() + b->at, want);
    } else {
        ssize_t got = audit_pread_full(b->fd, buf, want, static_cast<off_t>(b->at));
        // A file that shrank under the upload: the store then refuses the body for its hash.
        if (got <= 0) return CURL_READFUNC_ABORT;
        want = static_cast<size_t>(got);
    }
    b->at += want;
    return want;
}

} // namespace

audit_s3::audit_s3(audit_archive_location where, std::string region,
                   const audit_archive_credentials *creds)
    : where_(std::move(where)), region_(std::move(region)), creds_(creds), curl_(curl_easy_init())
{
}

audit_s3::~audit_s3()
{
    if (curl_) curl_easy_cleanup(static_cast<CURL *>(curl_));
}

std::string audit_s3::key(const std::string &name) const
{
    return where_.prefix.empty() ? name : where_.prefix + "/" + name;
}

audit_s3_reply audit_s3::request(const char *method, const std::string &key,
                                 const std::string &query, const std::vector<std::string> &headers,
                                 body_source *body, std::string *out, size_t max,
                                 unsigned char *sha256)
{
    audit_s3_reply reply;
    CURL *c = static_cast<CURL *>(curl_);
    if (!c) {
        reply.error = "libcurl could not be started";
        return reply;
    }
    curl_easy_reset(c);
    std::string url = where_.endpoint + "/" + where_.bucket;
    if (!key.empty()) url += "/" + audit_s3_encode(key);
    if (!query.empty()) url += "?" + query;
    const std::string sigv4 = "aws:amz:" + region_ + ":s3";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, creds_ ? creds_->userpwd() : "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, STALL_S);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

    curl_slist *list = nullptr;
    auto add = [&](const std::string &h) {
        if (curl_slist *l = curl_slist_append(list, h.c_str())) list = l;
    };
    for (const std::string &h : headers) add(h);
    // (No "Expect:" removal here: libcurl's signer would sign the empty header it never sends.)
    bool has_payload_hash = false;
    for (const std::string &h : headers)
        if (h.rfind("x-amz-content-sha256:", 0) == 0) has_payload_hash = true;
    if (!has_payload_hash) add(std::string("x-amz-content-sha256: ") + EMPTY_SHA256);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    transfer t;
    t.out = out;
    t.max = max;
    t.reply = &reply;
    if (sha256) {
        t.hashing = t.digest.start(false) == 0;
        if (!t.hashing) {
            curl_slist_free_all(list);
            reply.error = "no memory for a digest";
            return reply;
        }
    }
    std::string error_body;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const std::string m = method;
    if (m == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, body);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size : 0));
    } else if (m == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (m != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    }
    // An error answer's body is kept to name the store's code, whatever the caller asked for.
    std::string kept;
    if (!out && !sha256) {
        t.out = &kept;
        t.max = 1 << 16;
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && !(t.too_long && status >= 200 && status < 300)) {
        reply.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        reply.error = curl_easy_strerror(rc);
        reply.status = rc == CURLE_WRITE_ERROR && status >= 300 ? status : 0;
        if (reply.status == 0) return reply;
    }
    reply.status = status;
    if (t.too_long) {
        reply.status = 0;
        reply.error = "the answer is longer than " + std::to_string(max) + " bytes";
        return reply;
    }
    const std::string &text = out ? *out : kept;
    if (status < 200 || status >= 300) {
        if (xml_doc_ptr doc = parse_xml(text)) {
            xmlNode *root = xmlDocGetRootElement(doc.get());
            if (root && named(root, "Error")) {
                reply.code = child_text(root, "Code");
                std::string message = child_text(root, "Message");
                reply.error = reply.code + (message.empty() ? "" : ": " + message);
            }
        }
        if (reply.error.empty()) reply.error = "HTTP status " + std::to_string(status);
        if (out) out->clear();
    } else if (sha256) {
        audit_file_digest d;
        if (t.digest.finish(&d) != 0) {
            reply.status = 0;
            reply.error = "the digest failed";
        } else {
            memcpy(sha256, d.sha256, AUDIT_SHA256_LEN);
        }
    }
    if (!out) reply.body = kept;
    return reply;
}

audit_s3_reply audit_s3::put(const std::string &key, const std::string *data, const char *path,
                             const unsigned char *sha256, const unsigned char *md5,
                             time_t retain_until)
{
    body_source body;
    unique_fd fd;
    if (data) {
        body.data = data;
        body.size = data->size();
    } else {
        struct stat st;
        if (audit_fs_open_regular(path, &fd) != 0 || fstat(fd.get(), &st) != 0) {
            audit_s3_reply r;
            r.error = std::string("cannot read '") + path + "': " + strerror(errno);
            return r;
        }
        body.fd = fd.get();
        body.size = static_cast<size_t>(st.st_size);
    }
    const std::string hex = audit_hex(sha256, AUDIT_SHA256_LEN);
    std::vector<std::string> headers = {
        "x-amz-content-sha256: " + hex,
        "x-amz-meta-sha256: " + hex,
        "Content-MD5: " + base64(md5, AUDIT_MD5_LEN),
        "Content-Type: application/octet-stream",
    };
    if (retain_until) {
        headers.push_back("x-amz-object-lock-mode: COMPLIANCE");
        headers.push_back("x-amz-object-lock-retain-until-date: " + utc_text(retain_until));
    }
    audit_s3_reply r = request("PUT", key, "", headers, &body, nullptr, 0, nullptr);
    // Confirmed: the store took exactly these bytes (its ETag is their MD5).
    if (r.status == 200 && r.etag != audit_hex(md5, AUDIT_MD5_LEN)) {
        r.status = 0;
        r.error = "the store's ETag " + r.etag + " is not the MD5 of the bytes sent";
    }
    return r;
}

namespace {
std::string version_query(const std::string &sub, const std::string &version)
{
    // Sorted by name, as the signer's canonical request wants them.
    std::string q = sub.empty() ? "" : sub + "=";
    if (!version.empty()) q += (q.empty() ? "" : "&") + std::string("versionId=") +
                               audit_s3_encode(version, false);
    return q;
}
} // namespace

audit_s3_reply audit_s3::head(const std::string &key, const std::string &version)
{
    return request("HEAD", key, version_query("", version), {}, nullptr, nullptr, 0, nullptr);
}

audit_s3_reply audit_s3::get(const std::string &key, const std::string &version, std::string *out,
                             size_t max, unsigned char *sha256)
{
    return request("GET", key, version_query("", version), {}, nullptr, out, max, sha256);
}

audit_s3_reply audit_s3::retention(const std::string &key, const std::string &version,
                                   std::string *mode, std::string *until)
{
    std::string body;
    audit_s3_reply r =
        request("GET", key, version_query("retention", version), {}, nullptr, &body, 1 << 16, nullptr);
    mode->clear();
    until->clear();
    if (r.status == 200) {
        xml_doc_ptr doc = parse_xml(body);
        xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        if (root && named(root, "Retention")) {
            *mode = child_text(root, "Mode");
            *until = child_text(root, "RetainUntilDate");
        }
    }
    return r;
}

audit_s3_reply audit_s3::put_retention(const std::string &key, const std::string &version,
                                       const std::string &mode, time_t until)
{
    const std::string xml = "<Retention xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Mode>" +
                            mode + "</Mode><RetainUntilDate>" + utc_text(until) +
                            "</RetainUntilDate></Retention>";
    audit_file_digest d;
    digest_bytes(xml, &d);
    body_source body;
    body.data = &xml;
    body.size = xml.size();
    return request("PUT", key, version_query("retention", version),
                   {"x-amz-content-sha256: " + audit_hex(d.sha256, AUDIT_SHA256_LEN),
                    "Content-MD5: " + base64(d.md5, AUDIT_MD5_LEN)},
                   &body, nullptr, 0, nullptr);
}

audit_s3_reply audit_s3::remove(const std::string &key, const std::string &version)
{
    return request("DELETE", key, version_query("", version), {}, nullptr, nullptr, 0, nullptr);
}

audit_s3_reply audit_s3::versions(const std::string &prefix, std::vector<audit_s3_version> *out)
{
    out->clear();
    std::string key_marker, version_marker;
    for (;;) {
        // Parameters in name order, each value encoded, as the signer's canonical form wants.
        std::string q;
        if (!key_marker.empty()) q += "key-marker=" + audit_s3_encode(key_marker, false) + "&";
        q += "max-keys=1000&prefix=" + audit_s3_encode(prefix, false);
        if (!version_marker.empty())
            q += "&version-id-marker=" + audit_s3_encode(version_marker, false);
        q += "&versions=";
        std::string body;
        audit_s3_reply r = request("GET", "", q, {}, nullptr, &body, 64u << 20, nullptr);
        if (r.status != 200) return r;
        xml_doc_ptr doc = parse_xml(body);
        xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        if (!root || !named(root, "ListVersionsResult")) {
            r.status = 0;
            r.error = "the store's list of versions is not readable";
            return r;
        }
        for (xmlNode *n = root->children; n; n = n->next) {
            bool marker = named(n, "DeleteMarker");
            if (!marker && !named(n, "Version")) continue;
            audit_s3_version v;
            v.key = child_text(n, "Key");
            v.version_id = child_text(n, "VersionId");
            v.etag = unquote(child_text(n, "ETag"));
            v.last_modified = child_text(n, "LastModified");
            v.size = strtoull(child_text(n, "Size").c_str(), nullptr, 10);
            v.latest = child_text(n, "IsLatest") == "true";
            v.delete_marker = marker;
            out->push_back(std::move(v));
        }
        if (child_text(root, "IsTruncated") != "true") return r;
        key_marker = child_text(root, "NextKeyMarker");
        version_marker = child_text(root, "NextVersionIdMarker");
        if (key_marker.empty()) {
            r.status = 0;
            r.error = "the store's list of versions is cut without a marker to go on from";
            return r;
        }
    }
}

audit_s3_reply audit_s3::children(const std::string &prefix, std::vector<std::string> *out)
{
    out->clear();
    std::string token;
    for (;;) {
        std::string q;
        if (!token.empty()) q += "continuation-token=" + audit_s3_encode(token, false) + "&";
        q += "delimiter=%2F&list-type=2&max-keys=1000&prefix=" + audit_s3_encode(prefix, false);
        std::string body;
        audit_s3_reply r = request("GET", "", q, {}, nullptr, &body, 16u << 20, nullptr);
        if (r.status != 200) return r;
        xml_doc_ptr doc = parse_xml(body);
        xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        if (!root || !named(root, "ListBucketResult")) {
            r.status = 0;
            r.error = "the store's list of objects is not readable";
            return r;
        }
        for (xmlNode *n = root->children; n; n = n->next) {
            if (!named(n, "CommonPrefixes")) continue;
            std::string p = child_text(n, "Prefix");
            if (p.size() > prefix.size() + 1 && p.compare(0, prefix.size(), prefix) == 0)
                out->push_back(p.substr(prefix.size(), p.size() - prefix.size() - 1));
        }
        if (child_text(root, "IsTruncated") != "true") return r;
        token = child_text(root, "NextContinuationToken");
        if (token.empty()) {
            r.status = 0;
            r.error = "the store's list of objects is cut without a token to go on from";
            return r;
        }
    }
}

int audit_archive_serials(audit_s3 &s3, std::vector<std::string> *out, std::string *why)
{
    audit_s3_reply r = s3.children(s3.key(""), out);
    if (r.status == 200) return 0;
    *why = "listing " + s3.where().endpoint + "/" + s3.where().bucket + ": " +
           audit_archive_reply_text(r);
    return -1;
}

audit_s3_reply audit_s3::create_bucket(bool object_lock)
{
    std::vector<std::string> headers;
    if (object_lock) headers.push_back("x-amz-bucket-object-lock-enabled: true");
    return request("PUT", "", "", headers, nullptr, nullptr, 0, nullptr);
}

// ---- What an answer means --------------------------------------------------------------

audit_outbox_result audit_archive_classify(const audit_s3_reply &reply)
{
    if (reply.status == 0 || reply.status >= 500 || reply.status == 429 || reply.status == 408)
        return AUDIT_OUTBOX_AGAIN;
    // A body the store refused for its hash or MD5 changed on the way: sent again.
    if (reply.code == "BadDigest" || reply.code == "XAmzContentSHA256Mismatch" ||
        reply.code == "RequestTimeout" || reply.code == "SlowDown")
        return AUDIT_OUTBOX_AGAIN;
    return AUDIT_OUTBOX_HELD;
}

std::string audit_archive_reply_text(const audit_s3_reply &reply)
{
    if (reply.status == 0) return reply.error.empty() ? "no answer" : reply.error;
    std::string text = std::to_string(reply.status);
    if (!reply.error.empty()) text += " " + reply.error;
    if (reply.status == 403 && reply.code != "InvalidAccessKeyId" &&
        reply.code != "SignatureDoesNotMatch")
        text += " (the archive's policy forbids it)";
    if (reply.code == "InvalidAccessKeyId" || reply.code == "SignatureDoesNotMatch")
        text += " (the archive's credentials are not accepted)";
    if (reply.code == "InvalidRequest" || reply.code == "InvalidBucketState" ||
        reply.code == "ObjectLockConfigurationNotFoundError")
        text += " (is Object Lock enabled on the bucket?)";
    if (reply.code == "NoSuchBucket") text += " (no such bucket)";
    return text;
}

std::string audit_archive_unit(const std::string &serial) { return serial; }

std::string audit_archive_ledger_key(const std::string &serial, unsigned long long seq)
{
    char digits[32];
    snprintf(digits, sizeof digits, "%020llu", seq);
    return audit_archive_unit(serial) + "/ledger/" + digits;
}

// ---- The shipment ----------------------------------------------------------------------

namespace {

struct object {
    std::string key;
    const std::string *data = nullptr; // or the file at path
    std::string path;
    audit_file_digest digest;
};

// One object to the archive unless it is there already with the same SHA-256. AGAIN/HELD with
// *error, or DONE.
audit_outbox_result ship_object(audit_s3 &s3, const object &o, time_t retain_until,
                                std::string *error)
{
    const std::string key = s3.key(o.key);
    const std::string sha = audit_hex(o.digest.sha256, AUDIT_SHA256_LEN);
    audit_s3_reply head = s3.head(key);
    if (head.status == 200 && head.sha256_meta == sha &&
        head.etag == audit_hex(o.digest.md5, AUDIT_MD5_LEN))
        return AUDIT_OUTBOX_DONE;
    const std::string shown = s3.where().endpoint + "/" + s3.where().bucket + "/" + key;
    // A HEAD's refusal has no body to name its reason (and a policy may grant PutObject alone):
    // the PUT's answer says which it is.
    if (head.status != 200 && head.status != 404 && audit_archive_classify(head) == AUDIT_OUTBOX_AGAIN) {
        *error = "HEAD " + shown + ": " + audit_archive_reply_text(head);
        return AUDIT_OUTBOX_AGAIN;
    }
    audit_s3_reply put = s3.put(key, o.data, o.data ? nullptr : o.path.c_str(), o.digest.sha256,
                                o.digest.md5, retain_until);
    if (put.status == 200) return AUDIT_OUTBOX_DONE;
    *error = "PUT " + shown + ": " + audit_archive_reply_text(put);
    return audit_archive_classify(put);
}

int digest_file(const std::string &path, audit_file_digest *out)
{
    unique_fd fd;
    if (int rc = audit_fs_open_regular(path.c_str(), &fd); rc < 0) return rc;
    return gen_md5_fd(fd.get(), path.c_str(), out->md5, out->sha256) == 0 ? 0 : -EIO;
}

} // namespace

audit_outbox_result audit_archive_ship(const audit_outbox_entry &entry, std::string *error)
{
    const audit_peer_settings &peers = audit_peers();
    audit_archive_location where;
    if (audit_archive_parse_url(peers.archive_url, &where, error) != 0) return AUDIT_OUTBOX_HELD;
    audit_archive_credentials creds;
    if (creds.load(peers.archive_credentials.c_str(), error) != 0) return AUDIT_OUTBOX_HELD;
    const char *serial = get_unit_serial();
    if (!serial || !*serial || strchr(serial, '/')) {
        *error = "the unit's serial number is not known; shipments wait for it";
        return AUDIT_OUTBOX_HELD;
    }
    auto field = [&](const char *name) {
        auto it = entry.fields.find(name);
        return it == entry.fields.end() ? std::string() : it->second;
    };
    const std::string line_text = field("ledger_line");
    audit_ledger_line line;
    if (audit_ledger_parse(line_text, &line) != 0 || line.seq != entry.seq ||
        line.name != entry.name) {
        *error = "the shipment of '" + entry.name + "' does not carry its ledger line";
        return AUDIT_OUTBOX_HELD;
    }
    std::vector<unsigned char> sig_bytes;
    const std::string sig_hex = field("ledger_sig");
    if (!sig_hex.empty() && !audit_unhex(sig_hex, &sig_bytes)) {
        *error = "the shipment of '" + entry.name + "' carries a ledger.sig that is not hex";
        return AUDIT_OUTBOX_HELD;
    }

    // The report's files as its manifest lists them, each checked against it before it leaves:
    // a file changed since it was made is never shipped as the report.
    const audit_report_paths paths = audit_report_paths_of(entry.name.c_str());
    const std::string unit = audit_archive_unit(serial);
    const std::string dir = unit + "/reports/" + entry.name + "/";
    std::vector<object> objects;
    std::string manifest_text;
    const std::string manifest_path = audit_manifest_path_of(paths);
    bool report_current = false;
    if (audit_read_small(AT_FDCWD, manifest_path.c_str(), AUDIT_MANIFEST_MAX, &manifest_text) == 0 &&
        audit_sha256_hex(manifest_text) == line.manifest) {
        report_current = true;
        std::vector<audit_manifest_entry> listed;
        std::string why;
        if (audit_manifest_parse(manifest_text, &listed, &why) != 0) {
            *error = "the manifest of '" + entry.name + "' is unreadable: " + why;
            return AUDIT_OUTBOX_HELD;
        }
        std::map<std::string, std::string> sha_of;
        for (const audit_manifest_entry &e : listed) sha_of[e.name] = e.sha256;
        for (int r = 0; r < AUDIT_REPORT_ROLES; r++) {
            auto role = static_cast<audit_report_role>(r);
            const std::string listed_name = audit_report_listed_name(role, entry.name);
            object o;
            o.path = paths.of(role);
            o.key = dir + o.path.substr(o.path.rfind('/') + 1);
            if (r < AUDIT_REPORT_FILES && !sha_of.count(listed_name)) continue; // not made
            // The time-stamping authority's token and the line it stamps, when the unit has
            // them (a token that comes late is not waited for).
            if (role == AUDIT_REPORT_TOKEN || role == AUDIT_REPORT_LEDGER_LINE) {
                if (digest_file(o.path, &o.digest) == 0) objects.push_back(std::move(o));
                continue;
            }
            if (int rc = digest_file(o.path, &o.digest); rc < 0) {
                *error = "'" + o.path + "' of report '" + entry.name + "' cannot be read: " +
                         strerror(-rc);
                return AUDIT_OUTBOX_HELD;
            }
            if (r < AUDIT_REPORT_FILES &&
                audit_hex(o.digest.sha256, AUDIT_SHA256_LEN) != sha_of[listed_name]) {
                *error = "'" + o.path + "' is not the file the manifest of '" + entry.name +
                         "' lists; it is not shipped";
                return AUDIT_OUTBOX_HELD;
            }
            objects.push_back(std::move(o));
        }
    } else {
        // Made again (or its renderings) since this line: the later line's shipment carries
        // the files; this one carries the ledger line alone.
        AUDIT_LOG(0, "audit_archive: report '%s' is no longer the one ledger line %llu entered; "
                     "that line is shipped alone",
                  entry.name.c_str(), entry.seq);
    }
    // The ledger line with its line feed, and the ledger.sig written with it.
    const std::string line_object = line_text + "\n";
    const std::string sig_object(sig_bytes.begin(), sig_bytes.end());
    {
        object o;
        o.key = audit_archive_ledger_key(serial, entry.seq);
        o.data = &line_object;
        digest_bytes(line_object, &o.digest);
        objects.push_back(std::move(o));
    }
    if (!sig_object.empty()) {
        object o;
        o.key = audit_archive_ledger_key(serial, entry.seq) + ".sig";
        o.data = &sig_object;
        digest_bytes(sig_object, &o.digest);
        objects.push_back(std::move(o));
    }

    const time_t retain_until = time(nullptr) + static_cast<time_t>(peers.archive_retain_days) * 86400;
    audit_s3 s3(where, peers.archive_region, &creds);
    for (const object &o : objects)
        if (audit_outbox_result r = ship_object(s3, o, retain_until, error); r != AUDIT_OUTBOX_DONE)
            return r;
    AUDIT_LOG(0, "audit_archive: report '%s' (ledger line %llu) shipped to %s: %zu objects%s",
              entry.name.c_str(), entry.seq, audit_peer_shown(peers.archive_url).c_str(),
              objects.size(), report_current ? "" : " (the ledger line alone)");
    return AUDIT_OUTBOX_DONE;
}
