// daxaudit verify: checks any delivered file against the signed SHA-256 manifest beside it and,
// for a report or a signed file, against its AuditSignature file (digest, signature, and the
// key against a pinned public key); with --ledger, the report ledger's chain, its signed head
// and every report it lists. The verifier digests files itself, strictly: any read error is an
// I/O error. Key operations and digests are the core's (dax_audit_sign.h, audit_crypto.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_json.h"
#include "dax_audit_manifest.h"
#include "dax_audit_ledger.h"
#include "dax_audit_sign.h"
#include "dax_audit_tsa.h"
#include "dax_audit_utils.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "evmclient.h"
#include "handles.h"

namespace {

namespace fs = std::filesystem;
using xml_doc_ptr = std::unique_ptr<xmlDoc, c_free<xmlFreeDoc>>;
inline void xml_free_text(xmlChar *p)
{
    xmlFree(p);
}
using xml_text_ptr = std::unique_ptr<xmlChar, c_free<xml_free_text>>;

std::string key_fingerprint(EVP_PKEY *key)
{
    std::string fp;
    return audit_key_fingerprint(key, &fp) == 0 ? fp : "?";
}

int verify_usage(FILE *out, int status)
{
    fprintf(out,
            "usage: daxaudit verify FILE [SIGNATURE.xml] [--manifest FILE] [--pubkey PEM]\n"
            "                       [--tsa-ca PEM] [--json]\n"
            "       daxaudit verify --ledger LEDGER [--reports DIR] [--pubkey PEM]\n"
            "                       [--tsa-ca PEM --witness DIR...] [--json]\n"
            "\n"
            "FILE is a report NAME.xml, its NAME_sign.xml, html/NAME.html or pdf/NAME.pdf, a\n"
            "destination's copy of one of them, or a file signed on request. The signed SHA-256\n"
            "manifest beside it (NAME.sha256 and NAME.sha256.sig, or --manifest) is checked with\n"
            "the pinned key, then the file's SHA-256; a report or a file given with SIGNATURE.xml\n"
            "(default NAME_sign.xml) is also checked against that signature file's MD5.\n"
            "--ledger checks the report ledger: the chain of its lines, ledger.sig on the newest\n"
            "line, and every listed report's manifest and files in DIR (default: the ledger's\n"
            "directory). One line per check, then the verdict; --json prints one JSON object.\n"
            "--tsa-ca checks the RFC 3161 time-stamp token of the file's report (D.tsr and the\n"
            "line it stamps, D.ledger, beside it) against the TSA's CA, and how far the unit's\n"
            "clock was from the TSA's; with --ledger, --witness DIR checks that the ledger still\n"
            "holds every line stamped by a token in DIR (given again for more directories).\n"
            "Without --pubkey nothing is ever verified.\n"
            "\n"
            "Exit status: 0 verified (a report's file), 1 TAMPERED, 3 REJECTED (signed with\n"
            "another key), 4 UNCONFIRMED (not proven: no pinned key, or no signed manifest of a\n"
            "whole report lists the file), 5 signed on request by the unit's key (not a report),\n"
            "2 usage or I/O error.\n");
    return status;
}

// ---- Checks and the verdict ------------------------------------------------------------

constexpr int VERIFY_OK = 0, VERIFY_TAMPERED = 1, VERIFY_ERROR = 2, VERIFY_REJECTED = 3,
              VERIFY_UNCONFIRMED = 4, VERIFY_ON_REQUEST = 5;

enum class result { ok, failed, rejected, missing, unpinned, warning };

struct check {
    std::string name;
    result res;
    std::string detail;
};

// What one run found: the lines to print and what they add up to.
struct verification {
    std::string file;
    std::vector<std::pair<std::string, std::string>> paths; // label, path (text output only)
    std::vector<check> checks;
    bool proven = false;     // a pinned key vouches for the file
    bool on_request = false; // ... but only as a file signed on request, not as a report
    std::string unproven;    // why it is not proven, when a check knows better than the default
    // A consistent signature by another key: that key's fingerprint and the pinned key's.
    std::string signer_fp, pinned_fp;

    void add(const std::string &name, result res, const std::string &detail)
    {
        checks.push_back({name, res, detail});
    }
    void add_rejected(const std::string &name, const std::string &detail, EVP_PKEY *signer,
                      EVP_PKEY *pinned);
    bool any(result r) const
    {
        for (const check &c : checks)
            if (c.res == r) return true;
        return false;
    }
    int status() const
    {
        if (any(result::failed)) return VERIFY_TAMPERED;
        if (any(result::rejected)) return VERIFY_REJECTED;
        if (proven) return on_request ? VERIFY_ON_REQUEST : VERIFY_OK;
        return VERIFY_UNCONFIRMED;
    }
};

// The key's fingerprint for messages; "?" when it cannot be made.
std::string key_fingerprint(EVP_PKEY *key);

void verification::add_rejected(const std::string &name, const std::string &detail,
                                EVP_PKEY *signer, EVP_PKEY *pinned)
{
    add(name, result::rejected, detail);
    if (signer_fp.empty()) {
        signer_fp = key_fingerprint(signer);
        pinned_fp = key_fingerprint(pinned);
    }
}

const char *result_text(result r)
{
    switch (r) {
    case result::ok: return "ok";
    case result::failed: return "FAILED";
    case result::rejected: return "REJECTED";
    case result::missing: return "missing";
    case result::unpinned: return "not pinned";
    case result::warning: return "WARNING";
    }
    return "?";
}

const char *result_json(result r)
{
    switch (r) {
    case result::ok: return "ok";
    case result::failed: return "failed";
    case result::rejected: return "rejected";
    case result::missing: return "missing";
    case result::unpinned: return "unpinned";
    case result::warning: return "warning";
    }
    return "?";
}

// A JSON string of the --json output, a line feed written "\n"; invalid UTF-8 (a path may
// hold any bytes) becomes U+FFFD.
std::string json_string(const std::string &text)
{
    return audit_json_string(text, AUDIT_JSON_LF_SHORT);
}

void print_line(const std::string &label, const std::string &text)
{
    std::string l = label + ":";
    printf("%-11s%s\n", l.c_str(), text.c_str());
}

int print_verification(const verification &v, bool json, const char *unproven_why)
{
    const int status = v.status();
    const char *word = status == VERIFY_OK           ? "verified"
                       : status == VERIFY_TAMPERED   ? "TAMPERED"
                       : status == VERIFY_REJECTED   ? "REJECTED"
                       : status == VERIFY_ON_REQUEST ? "signed on request"
                                                     : "UNCONFIRMED";
    if (json) {
        std::string out = "{\"file\":" + json_string(v.file) + ",\"checks\":[";
        for (size_t i = 0; i < v.checks.size(); i++) {
            const check &c = v.checks[i];
            if (i) out += ",";
            out += "{\"name\":" + json_string(c.name) + ",\"result\":\"" + result_json(c.res) +
                   "\",\"detail\":" + json_string(c.detail) + "}";
        }
        std::string lower = word;
        for (char &c : lower)
            c = c == ' ' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out += "],\"verdict\":\"" + lower + "\"}\n";
        fputs(out.c_str(), stdout);
        fflush(stdout);
        return status;
    }
    for (const auto &[label, path] : v.paths) print_line(label, path);
    for (const check &c : v.checks)
        print_line(c.name, std::string(result_text(c.res)) + ": " + c.detail);
    std::string verdict = word;
    if (status == VERIFY_TAMPERED) {
        for (const check &c : v.checks)
            if (c.res == result::failed) {
                verdict += ": the " + c.name + " check failed";
                break;
            }
    } else if (status == VERIFY_REJECTED) {
        verdict += ": signed by the key SHA-256 " + v.signer_fp +
                   ", not by the pinned key SHA-256 " + v.pinned_fp +
                   "; most likely the unit's key was rotated since (check with the public key "
                   "that was the unit's when it was signed) or --pubkey names another unit's "
                   "key; otherwise it was signed anew by someone else";
    } else if (status == VERIFY_ON_REQUEST) {
        verdict = "signed on request by this unit's key: not a report";
    } else if (status == VERIFY_UNCONFIRMED) {
        verdict += ": " + (v.unproven.empty() ? std::string(unproven_why) : v.unproven);
    }
    print_line("verdict", verdict);
    fflush(stdout);
    return status;
}

// An I/O or argument error found once the arguments were read: one line on standard error,
// and with --json the same as the object's one check.
int verify_error(bool json, const std::string &file, const std::string &message)
{
    if (json) {
        printf("{\"file\":%s,\"checks\":[{\"name\":\"file\",\"result\":\"error\",\"detail\":%s}],"
               "\"verdict\":\"error\"}\n",
               json_string(file).c_str(), json_string(message).c_str());
        fflush(stdout);
    }
    return daxaudit_fail(VERIFY_ERROR, "verify: %s", message.c_str());
}

std::string errno_text(int err) { return err == ENOENT ? "not found" : strerror(err); }

// ---- Files -----------------------------------------------------------------------------

// MD5 and SHA-256 of a whole regular file in one pass; 0 or -errno (-EINVAL: not regular).
int digest_file(const char *path, unsigned char *md5, unsigned char *sha256)
{
    unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return -errno;
    struct stat st;
    if (fstat(file.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    return gen_md5_fd(file.get(), path, md5, sha256) == 0 ? 0 : -EIO;
}

// A small file read whole (manifests, signatures, the ledger); 0 or -errno.
int read_whole(const std::string &path, std::string *out, size_t max = 256u << 20)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    if (static_cast<uint64_t>(st.st_size) > max) return -EFBIG;
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = audit_read_full(fd.get(), buf, sizeof buf);
        if (n < 0) return static_cast<int>(n);
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > max) return -EFBIG;
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    *out = std::move(text);
    return 0;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of file as a manifest in dir lists it: its path relative to that directory.
std::string name_in(const std::string &dir, const std::string &file)
{
    std::error_code ec;
    fs::path rel = fs::relative(fs::absolute(file, ec), fs::absolute(dir, ec), ec);
    return ec ? base_of(file) : rel.lexically_normal().string();
}

// A signature file's embedded key, when the file is there and well-formed.
evp_pkey_ptr embedded_key(const std::string &sign_path)
{
    audit_signature_fields sig;
    if (access(sign_path.c_str(), R_OK) != 0 || !audit_signature_read(sign_path.c_str(), &sig).empty())
        return nullptr;
    return audit_public_key_from_pem(sig.public_key);
}

evp_pkey_ptr read_pinned_key(const char *path, std::string *why)
{
    if (unique_fd probe(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)); !probe) {
        *why = std::string("cannot read public key ") + path + ": " + strerror(errno);
        return nullptr;
    }
    evp_pkey_ptr key = audit_public_key_from_file(path);
    if (!key) *why = std::string(path) + " holds no PEM public key";
    return key;
}

// ---- A file and its manifest -----------------------------------------------------------

struct manifest_found {
    std::string path;
    std::string text;
    std::vector<audit_manifest_entry> entries;
    std::string entry_name; // the file's name in it
    std::string entry_hash;
};

// The manifests that may list file: NAME.sha256 beside it (D.sha256 for a destination copy,
// NAME.sha256 above html/ and pdf/ for a rendering), and the one named after its signature
// file (a sign request's).
std::vector<std::string> manifest_candidates(const std::string &file, const std::string &sign)
{
    std::vector<std::string> out;
    const std::string dir = dir_of(file), base = base_of(file);
    std::string stem;
    if (int role = audit_report_role_of(base, &stem); role < 0 || role >= AUDIT_REPORT_FILES)
        stem.clear();
    if (!stem.empty()) {
        out.push_back(dir + "/" + stem + AUDIT_MANIFEST_SUFFIX);
        const std::string up = base_of(dir);
        if (up == "html" || up == "pdf") out.push_back(dir + "/../" + stem + AUDIT_MANIFEST_SUFFIX);
    }
    if (!sign.empty())
        out.push_back(dir_of(sign) + "/" + audit_manifest_name_for_signature(base_of(sign)));
    return out;
}

// Reads a manifest and finds file in it. "" when found, else why not.
std::string find_in_manifest(const std::string &path, const std::string &file, manifest_found *m)
{
    std::string text, why;
    if (int r = read_whole(path, &text, 1 << 20); r < 0) return errno_text(-r);
    m->path = path;
    m->text = text;
    m->entry_name = name_in(dir_of(path), file);
    if (audit_manifest_parse(text, &m->entries, &why) != 0) return "unreadable: " + why;
    for (const audit_manifest_entry &e : m->entries)
        if (e.name == m->entry_name) {
            m->entry_hash = e.sha256;
            return "";
        }
    return "it does not list " + m->entry_name;
}

// The key that the manifest's own signature file embeds: the only other key that a re-signed
// manifest can be told apart by.
evp_pkey_ptr manifest_companion_key(const manifest_found &m)
{
    std::vector<std::string> names;
    std::string stem;
    for (const audit_manifest_entry &e : m.entries)
        if (audit_report_role_of(e.name, &stem) == AUDIT_REPORT_SIGNATURE) names.push_back(e.name);
    // The file a manifest is named after: NAME.xml for NAME.sha256, and for a sign request's
    // manifest x_sign.sha256 its signature file x_sign.xml.
    if (audit_report_role_of(base_of(m.path), &stem) == AUDIT_REPORT_MANIFEST)
        names.push_back(audit_report_destination(AUDIT_REPORT_XML, stem));
    for (const std::string &n : names)
        if (evp_pkey_ptr key = embedded_key(dir_of(m.path) + "/" + n)) return key;
    return nullptr;
}

// What a manifest vouches for. A report's manifest lists its XML and signature file under one
// name (in the report area or at a destination) with the file among them, and the renderings
// that were made: only the daemon signs such a manifest, while a sign request's lists the one
// file it signed. Returns "" for a report's manifest, else what it lacks; *renderings names
// the renderings it does not list.
std::string report_manifest_lacks(const manifest_found &m, std::string *renderings)
{
    std::string stem;
    if (int role = audit_report_role_of(m.entry_name, &stem); role < 0 || role >= AUDIT_REPORT_FILES)
        return "the file is none of a report's files by its name";
    std::string lacks;
    for (int r = 0; r < AUDIT_REPORT_FILES; r++) {
        bool listed = false;
        for (const audit_manifest_entry &e : m.entries) {
            std::string s;
            if (audit_report_role_of(e.name, &s) == r && s == stem) listed = true;
        }
        if (listed) continue;
        std::string &to = r == AUDIT_REPORT_HTML || r == AUDIT_REPORT_PDF ? *renderings : lacks;
        to += std::string(to.empty() ? "" : ", ") + audit_report_set[r].what;
    }
    return lacks.empty() ? "" : "it does not list the " + lacks + " of " + stem;
}

// The manifest's signature, then the file's SHA-256 against it.
void check_manifest(verification &v, const manifest_found &m, const unsigned char *sha256,
                    EVP_PKEY *pinned)
{
    const std::string sig_path = m.path + ".sig";
    std::string sig;
    bool signed_ok = false;
    if (int r = read_whole(sig_path, &sig, 1 << 16); r < 0) {
        v.add("manifest", r == -ENOENT ? result::missing : result::failed,
              m.path + " has no readable signature " + sig_path + ": " + errno_text(-r));
    } else if (pinned && audit_verify_sha256_sig(pinned, m.text.data(), m.text.size(), sig)) {
        signed_ok = true;
        v.add("manifest", result::ok,
              m.path + " is signed by the pinned key (SHA-256 " + key_fingerprint(pinned) + ")");
    } else {
        evp_pkey_ptr other = manifest_companion_key(m);
        bool by_other = other && audit_verify_sha256_sig(other.get(), m.text.data(), m.text.size(), sig);
        if (pinned && by_other)
            v.add_rejected("manifest",
                           m.path + " is signed by another key (SHA-256 " +
                               key_fingerprint(other.get()) + "), not by the pinned key (SHA-256 " +
                               key_fingerprint(pinned) + ")",
                           other.get(), pinned);
        else if (pinned)
            v.add("manifest", result::failed,
                  sig_path + " is not the pinned key's signature of " + m.path +
                      ": the manifest or its signature was changed");
        else if (by_other)
            v.add("manifest", result::unpinned,
                  m.path + " is signed by the key its signature file embeds (SHA-256 " +
                      key_fingerprint(other.get()) +
                      "), which was not compared with the unit's key; give --pubkey");
        else if (other)
            v.add("manifest", result::failed,
                  sig_path + " is not a signature of " + m.path +
                      " by the key its signature file embeds: the manifest or its signature "
                      "was changed");
        else
            v.add("manifest", result::unpinned,
                  sig_path + " was not checked: no key to check it with; give --pubkey");
    }
    const std::string ours = audit_hex(sha256, AUDIT_SHA256_LEN);
    if (ours == m.entry_hash) {
        v.add("sha256", result::ok,
              "the file's SHA-256 " + ours + " is the manifest's entry for " + m.entry_name);
        v.proven = v.proven || signed_ok;
    } else {
        v.add("sha256", result::failed,
              "the file's SHA-256 is " + ours + ", the manifest's entry for " + m.entry_name +
                  " is " + m.entry_hash);
    }
}

// Today's checks against an AuditSignature file: MD5SUM, EncryptedSignature with the embedded
// key, and that key against the pinned one.
void check_signature_file(verification &v, const std::string &sig_path, const unsigned char *md5,
                          EVP_PKEY *pinned)
{
    audit_signature_fields sig;
    std::string why = audit_signature_read(sig_path.c_str(), &sig);
    std::vector<unsigned char> claimed, encrypted, recovered;
    evp_pkey_ptr embedded;
    if (why.empty() && (!audit_unhex(sig.md5sum, &claimed) || claimed.size() != AUDIT_MD5_LEN))
        why = "MD5SUM is not 32 hexadecimal digits";
    if (why.empty() && !audit_unhex(sig.encrypted, &encrypted))
        why = "EncryptedSignature is not hexadecimal";
    if (why.empty() && !(embedded = audit_public_key_from_pem(sig.public_key)))
        why = "PublicKey holds no PEM public key";
    if (!why.empty()) {
        v.add("sign file", result::failed, sig_path + " is not a valid signature file: " + why);
        return;
    }
    const std::string ours = audit_hex(md5, AUDIT_MD5_LEN);
    const bool digest_ok = memcmp(md5, claimed.data(), AUDIT_MD5_LEN) == 0;
    if (digest_ok)
        v.add("md5", result::ok, "the file's MD5 " + ours + " is the MD5SUM of " + sig_path);
    else
        v.add("md5", result::failed,
              "the file's MD5 is " + ours + ", the MD5SUM of " + sig_path + " is " +
                  audit_hex(claimed.data(), AUDIT_MD5_LEN));

    why = audit_recover_digest(embedded.get(), encrypted, &recovered);
    bool sig_ok = false;
    if (!why.empty())
        v.add("signature", result::failed, why);
    else if (recovered.size() != AUDIT_MD5_LEN ||
             memcmp(recovered.data(), claimed.data(), AUDIT_MD5_LEN) != 0)
        v.add("signature", result::failed,
              "the embedded key decrypts EncryptedSignature to " +
                  audit_hex(recovered.data(), recovered.size()) + ", not to the MD5SUM");
    else {
        sig_ok = true;
        v.add("signature", result::ok,
              "EncryptedSignature decrypts to the MD5SUM with the embedded key");
    }

    const std::string fp = key_fingerprint(embedded.get());
    if (!pinned) {
        v.add("key", result::unpinned,
              "the embedded key (SHA-256 " + fp +
                  ") was not compared with the unit's published key; give --pubkey");
    } else if (audit_same_key(embedded.get(), pinned)) {
        // The signature file alone proves nothing: a sign request makes one for any file.
        v.add("key", result::ok, "the embedded key is the pinned key (SHA-256 " + fp + ")");
    } else {
        // Only a consistent signature by another key is a re-signing; otherwise the failed
        // check above already says what was changed.
        const std::string detail = "the embedded key (SHA-256 " + fp +
                                   ") is not the pinned key (SHA-256 " + key_fingerprint(pinned) +
                                   ")";
        if (sig_ok)
            v.add_rejected("key", detail, embedded.get(), pinned);
        else
            v.add("key", result::failed, detail);
    }
}

// The token of the file's report (below, with the ledger's witnesses).
void check_token(verification &v, const std::string &file, const manifest_found &m, const char *ca);

int verify_file(const char *file, const char *sign_arg, const char *manifest_arg, EVP_PKEY *pinned,
                bool json, const char *tsa_ca)
{
    unsigned char md5[AUDIT_MD5_LEN], sha256[AUDIT_SHA256_LEN];
    int rc = digest_file(file, md5, sha256);
    if (rc == -EINVAL) return verify_error(json, file, std::string(file) + " is not a regular file");
    if (rc != 0) return verify_error(json, file, std::string(file) + ": " + errno_text(-rc));

    verification v;
    v.file = file;
    v.paths.push_back({"file", file});

    // The signature file: the one named, or a report's NAME_sign.xml when it is there.
    std::string sign;
    if (sign_arg) {
        if (access(sign_arg, R_OK) != 0)
            return verify_error(json, file,
                                std::string("signature file ") + sign_arg + ": " + errno_text(errno));
        sign = sign_arg;
    } else if (std::string stem; audit_report_role_of(file, &stem) == AUDIT_REPORT_XML) {
        // A report's own signature file, beside it.
        std::string f = file;
        std::string dflt = audit_report_destination(
            AUDIT_REPORT_SIGNATURE,
            f.substr(0, f.size() - strlen(audit_report_set[AUDIT_REPORT_XML].suffix)));
        if (access(dflt.c_str(), F_OK) == 0) sign = dflt;
    }

    manifest_found m;
    std::string why;
    if (manifest_arg) {
        why = find_in_manifest(manifest_arg, file, &m);
        if (m.path.empty())
            return verify_error(json, file, std::string("manifest ") + manifest_arg + ": " + why);
    } else {
        std::vector<std::string> looked;
        for (const std::string &c : manifest_candidates(file, sign)) {
            manifest_found found;
            std::string w = find_in_manifest(c, file, &found);
            if (w.empty()) {
                m = std::move(found);
                why.clear();
                break;
            }
            if (!found.path.empty()) {
                m = std::move(found);
                why = w;
                break;
            }
            looked.push_back(c);
        }
        if (m.path.empty()) {
            why = "no manifest lists the file";
            if (!looked.empty()) why += " (looked for";
            for (size_t i = 0; i < looked.size(); i++) why += (i ? ", " : " ") + looked[i];
            if (!looked.empty()) why += ")";
        }
    }
    if (m.path.empty())
        v.add("manifest", result::missing, why);
    else if (!why.empty())
        v.add("manifest", result::failed, m.path + ": " + why);
    else
        check_manifest(v, m, sha256, pinned);
    if (v.proven && m.entries.size() == 1) {
        // A sign request's manifest: the unit signed this file because a sender asked.
        v.on_request = true;
    } else if (v.proven) {
        std::string renderings;
        if (std::string lacks = report_manifest_lacks(m, &renderings); !lacks.empty()) {
            v.proven = false;
            v.unproven = m.path + " is signed but lists no report: " + lacks;
        } else if (!renderings.empty()) {
            v.add("renderings", result::missing,
                  m.path + " does not list the " + renderings +
                      ": it was not made; make it again with daxaudit render");
        }
    }

    if (!sign.empty()) {
        check_signature_file(v, sign, md5, pinned);
    }
    if (tsa_ca) check_token(v, file, m, tsa_ca);
    if (pinned && m.path.empty() && !sign.empty())
        v.unproven = "the SHA-256 manifest is missing; the signature file alone proves no report "
                     "(a sign request makes one for any file)";
    return print_verification(v, json,
                              pinned ? "no signed manifest or signature file vouches for the file"
                                     : "consistent, but the key is not pinned; anyone who edits a "
                                       "report can re-sign it with a key of their own; give "
                                       "--pubkey");
}

// ---- The ledger ------------------------------------------------------------------------

// The ledger's lines, each with its line feed (raw) and as read (lines; a line that is no
// ledger line is kept as an empty one).
struct ledger_text {
    std::vector<std::string> raw;
    std::vector<audit_ledger_line> lines;
};

// The chain: every line follows from the one before. Returns the number of breaks.
size_t check_ledger_chain(verification &v, const std::string &text, ledger_text *out)
{
    size_t at = 0, breaks = 0;
    std::string prev = AUDIT_LEDGER_GENESIS;
    unsigned long long expect = 1;
    for (size_t n = 1; at < text.size(); n++) {
        size_t nl = text.find('\n', at);
        const std::string where = "line " + std::to_string(n);
        if (nl == std::string::npos) {
            v.add("chain", result::failed, where + " is cut short (no line feed at its end)");
            breaks++;
            break;
        }
        std::string_view body(text.data() + at, nl - at);
        out->raw.emplace_back(text, at, nl + 1 - at);
        at = nl + 1;
        audit_ledger_line l;
        if (audit_ledger_parse(body, &l) != 0) {
            v.add("chain", result::failed, where + " is not a ledger line: it was edited");
            breaks++;
            out->lines.push_back({});
            continue;
        }
        const std::string who = where + " (" + l.name + ")";
        if (l.seq != expect) {
            v.add("chain", result::failed,
                  who + " has sequence number " + std::to_string(l.seq) + " where " +
                      std::to_string(expect) + " was due: a line before it was removed or moved");
            breaks++;
        }
        if (audit_ledger_chain(prev, audit_ledger_fields(l)) != l.chain) {
            v.add("chain", result::failed,
                  who + ": its chain hash does not follow from the line before: this line was "
                        "edited, or a line before it edited or removed");
            breaks++;
        }
        expect = l.seq + 1;
        prev = l.chain;
        out->lines.push_back(std::move(l));
    }
    if (out->raw.empty() && breaks == 0) {
        v.add("chain", result::failed, "the ledger holds no line");
        breaks++;
    } else if (breaks == 0) {
        v.add("chain", result::ok,
              "lines 1 to " + std::to_string(out->raw.size()) +
                  " in sequence, each chain hash follows from the line before");
    }
    return breaks;
}

// The head: ledger.sig signs the newest line. True when it does, with the pinned key.
bool check_ledger_head(verification &v, const char *ledger, const ledger_text &lt,
                       EVP_PKEY *pinned, const std::string &reports)
{
    const std::vector<std::string> &raw = lt.raw;
    const std::string sig_path = dir_of(ledger) + "/" + AUDIT_LEDGER_SIG_NAME;
    std::string sig;
    if (int r = read_whole(sig_path, &sig, 1 << 16); r < 0) {
        v.add("head", r == -ENOENT ? result::missing : result::failed,
              sig_path + ": " + errno_text(-r));
    } else if (raw.empty()) {
        v.add("head", result::failed, sig_path + " signs a line the ledger no longer holds");
    } else if (!pinned) {
        v.add("head", result::unpinned, sig_path + " was not checked; give --pubkey");
    } else if (audit_verify_sha256_sig(pinned, raw.back().data(), raw.back().size(), sig)) {
        v.add("head", result::ok,
              sig_path + " signs the newest line (line " + std::to_string(raw.size()) +
                  ") with the pinned key (SHA-256 " + key_fingerprint(pinned) + ")");
        return true;
    } else {
        size_t signed_line = 0;
        for (size_t i = raw.size() - 1; i-- > 0 && !signed_line;)
            if (audit_verify_sha256_sig(pinned, raw[i].data(), raw[i].size(), sig))
                signed_line = i + 1;
        // The key of the newest report's signature file: a ledger signed by the unit's key
        // before a rotation, or by another unit's, is told apart from an edited one.
        evp_pkey_ptr other;
        const std::string &newest = lt.lines.back().name;
        if (!newest.empty() && newest[0] != '/')
            other = embedded_key(reports + "/" +
                                 audit_report_listed_name(AUDIT_REPORT_SIGNATURE, newest));
        if (signed_line)
            // An append writes its line, then ledger.sig; the daemon signs a line left unsigned
            // at its next append or start. The chain check above tells whether the lines follow.
            v.add("head", result::missing,
                  sig_path + " signs line " + std::to_string(signed_line) + ", not the newest line " +
                      std::to_string(raw.size()) + ": lines " + std::to_string(signed_line + 1) +
                      " to " + std::to_string(raw.size()) +
                      " are not signed yet; the daemon signs them at its next report or start");
        else if (other && !audit_same_key(other.get(), pinned) &&
                 audit_verify_sha256_sig(other.get(), raw.back().data(), raw.back().size(), sig))
            v.add_rejected("head",
                           sig_path + " signs the newest line (line " + std::to_string(raw.size()) +
                               ") with another key (SHA-256 " + key_fingerprint(other.get()) +
                               "), not with the pinned key (SHA-256 " + key_fingerprint(pinned) +
                               ")",
                           other.get(), pinned);
        else
            v.add("head", result::failed,
                  sig_path + " is not the pinned key's signature of the newest line (line " +
                      std::to_string(raw.size()) + "): the line or ledger.sig was changed");
    }
    return false;
}

// One report of the ledger: its manifest as the ledger holds it, and every file it lists.
// Adds a failure through fail for each break.
template <typename Fail>
void check_ledger_report(const std::string &reports, const audit_ledger_line &l, Fail fail)
{
    const std::string manifest =
        reports + "/" + audit_report_listed_name(AUDIT_REPORT_MANIFEST, l.name);
    std::string mtext;
    if (int r = read_whole(manifest, &mtext, 1 << 20); r < 0)
        return fail("manifest " + manifest + ": " + errno_text(-r) + ": the report was removed");
    unsigned char md[AUDIT_SHA256_LEN];
    audit_sha256(mtext.data(), mtext.size(), md);
    if (audit_hex(md, sizeof md) != l.manifest)
        return fail("manifest " + manifest + " is not the one the ledger entered: it was replaced");
    std::vector<audit_manifest_entry> entries;
    std::string why;
    if (audit_manifest_parse(mtext, &entries, &why) != 0)
        return fail("manifest " + manifest + " is unreadable: " + why);
    for (const audit_manifest_entry &e : entries) {
        const std::string path = reports + "/" + e.name;
        int r = audit_sha256_file(path.c_str(), md);
        if (r < 0)
            fail(e.name + ": " + errno_text(-r) + ": removed");
        else if (audit_hex(md, sizeof md) != e.sha256)
            fail(e.name + " is not the file its manifest lists: it was replaced or changed");
    }
}

// The reports: each one checked by its newest line (a name entered again is a report made
// anew). Returns the number of breaks.
size_t check_ledger_reports(verification &v, const std::string &reports, const ledger_text &lt)
{
    size_t breaks = 0, checked = 0;
    std::map<std::string, size_t> newest;
    for (size_t i = 0; i < lt.lines.size(); i++)
        if (!lt.lines[i].name.empty()) newest[lt.lines[i].name] = i;
    for (size_t i = 0; i < lt.lines.size(); i++) {
        const audit_ledger_line &l = lt.lines[i];
        if (l.name.empty() || newest[l.name] != i) continue;
        if (std::string what, seq; audit_ledger_break_of(l, &what, &seq)) {
            // Shown for as long as the ledger lasts: what it held before is not vouched for.
            v.add("break", result::failed,
                  "line " + std::to_string(i + 1) + ": the daemon found the ledger " + what +
                      " since its line " + seq + " (chain " + l.manifest +
                      ") and began it anew here; what the lines up to " + seq +
                      " entered is no longer vouched for");
            breaks++;
            continue;
        }
        checked++;
        const std::string who = l.name + " (line " + std::to_string(i + 1) + "): ";
        check_ledger_report(reports, l, [&](const std::string &what) {
            v.add("report", result::failed, who + what);
            breaks++;
        });
    }
    // Every report in the area must have its line: one that has none was made after a ledger
    // was rolled back, or its line removed.
    std::error_code ec;
    std::vector<std::string> unlisted;
    for (fs::directory_iterator it(reports, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        std::string stem;
        int role = audit_report_role_of(file, &stem);
        if (role != AUDIT_REPORT_MANIFEST && role != AUDIT_REPORT_XML) continue;
        if (role == AUDIT_REPORT_XML && (it->symlink_status(ec).type() != fs::file_type::regular ||
                                         it->file_size(ec) == 0))
            continue; // a name a running task end holds for its report
        if (newest.count(stem) || std::find(unlisted.begin(), unlisted.end(), stem) != unlisted.end())
            continue;
        unlisted.push_back(stem);
    }
    std::sort(unlisted.begin(), unlisted.end());
    for (const std::string &stem : unlisted) {
        v.add("report", result::failed,
              stem + ": a report in " + reports +
                  " that the ledger does not list: the ledger was rolled back or its line removed");
        breaks++;
    }
    if (breaks == 0)
        v.add("reports", result::ok,
              std::to_string(checked) + " in " + reports +
                  ": each manifest as the ledger entered it, every file it lists unchanged");
    return breaks;
}

// Reports made again over a listed one (`daxaudit report --force`): each a failed line of its
// own, since the report its first line entered is no longer what the unit made then. Returns
// their number.
size_t check_ledger_replacements(verification &v, const ledger_text &lt)
{
    size_t replaced = 0;
    for (size_t i = 0; i < lt.lines.size(); i++) {
        const audit_ledger_line &l = lt.lines[i];
        if (l.renders) {
            // The report and its signature file stay; its manifest now lists new renderings.
            v.add("rendered", result::ok,
                  "line " + std::to_string(i + 1) + " enters the renderings of line " +
                      std::to_string(l.renders) + " (" + l.name + ") made again on " + l.time);
            continue;
        }
        if (!l.replaces) continue;
        replaced++;
        const audit_ledger_line *old =
            l.replaces <= lt.lines.size() ? &lt.lines[l.replaces - 1] : nullptr;
        std::string what = "line " + std::to_string(i + 1) + " replaces line " +
                           std::to_string(l.replaces) + ": " + l.name + " was made again on " +
                           l.time;
        if (old && !old->name.empty())
            what += "; the report line " + std::to_string(l.replaces) + " entered (" + old->name +
                    ", " + old->time + ") is gone";
        v.add("replaced", result::failed, what);
    }
    return replaced;
}

// ---- Time-stamp tokens -------------------------------------------------------------------

// A token and the ledger line it stamps: D.tsr and D.ledger beside a delivered file, NAME.tsr
// and NAME.ledger beside a report's files in the report area (above html/ and pdf/).
struct token_found {
    std::string tsr, line;
};

token_found find_token(const std::string &file)
{
    std::string stem;
    int role = audit_report_role_of(base_of(file), &stem);
    if (role < 0) return {};
    const std::string prefix =
        file.substr(0, file.size() - strlen(audit_report_set[role].suffix));
    std::vector<std::string> stems = {prefix};
    const std::string dir = dir_of(file), up = base_of(dir);
    if (up == "html" || up == "pdf") stems.push_back(dir_of(dir) + "/" + stem);
    for (const std::string &p : stems) {
        const std::string tsr = audit_report_destination(AUDIT_REPORT_TOKEN, p);
        if (access(tsr.c_str(), F_OK) == 0)
            return {tsr, audit_report_destination(AUDIT_REPORT_LEDGER_LINE, p)};
    }
    return {};
}

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since the epoch; false when it is not that.
bool utc_seconds(const std::string &text, time_t *out)
{
    struct tm tm {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end) return false;
    *out = timegm(&tm);
    return true;
}

std::string span_text(long long s)
{
    if (s < 0) s = -s;
    std::string t = std::to_string(s) + " s";
    if (s >= 3600)
        t += " (" + std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min)";
    else if (s >= 60)
        t += " (" + std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s)";
    return t;
}

// How far the unit's clock (the line's time) was from the TSA's when the line was stamped.
void check_clock(verification &v, const audit_ledger_line &line, const audit_tsa_token_info &info)
{
    time_t unit = 0;
    if (!utc_seconds(line.time, &unit)) {
        v.add("clock", result::warning, "the line's time '" + line.time + "' cannot be read");
        return;
    }
    const long long d = static_cast<long long>(info.time) - static_cast<long long>(unit);
    const std::string both = "the TSA's time " + info.time_text + ", the unit's " + line.time;
    if (d >= -300 && d <= 300)
        v.add("clock", result::ok,
              both + ": the unit's clock was " + span_text(d) + " from the TSA's");
    else if (d > 0)
        // A token is asked for after its line is entered: a TSA's time after the line's is the
        // unit's clock behind, or a token the outbox fetched late.
        v.add("clock", result::warning,
              both + ": the TSA stamped the line " + span_text(d) +
                  " after the unit's time: the unit's clock was behind by that much, or the "
                  "token was fetched late (the TSA was away at the report's end)");
    else
        v.add("clock", result::warning,
              both + ": the TSA stamped the line " + span_text(d) +
                  " before the unit's time: the unit's clock was ahead by that much");
}

// Reads a token and its line and checks one against the other and the CA. 0 with *line and
// *info, or -1 with *why.
int read_token(const token_found &t, const char *ca, std::string *stamped, audit_ledger_line *line,
               audit_tsa_token_info *info, std::string *why)
{
    std::string reply, text;
    if (int r = read_whole(t.tsr, &reply, AUDIT_TSA_REPLY_MAX); r < 0) {
        *why = t.tsr + ": " + errno_text(-r);
        return -1;
    }
    if (int r = read_whole(t.line, &text, 1 << 16); r < 0) {
        *why = t.line + ": " + errno_text(-r);
        return -1;
    }
    if (audit_tsa_check(reply, text, ca, info, why) != 0) {
        *why = t.tsr + " does not verify over " + t.line + ": " + *why;
        return -1;
    }
    if (text.empty() || text.back() != '\n' ||
        audit_ledger_parse(std::string_view(text).substr(0, text.size() - 1), line) != 0) {
        *why = t.line + " is no ledger line (the token stamps it as it is)";
        return -1;
    }
    *stamped = std::move(text);
    return 0;
}

// The token of the file's report: it verifies over its line, chains to the CA, and its line
// enters the manifest that vouches for the file.
void check_token(verification &v, const std::string &file, const manifest_found &m, const char *ca)
{
    token_found t = find_token(file);
    if (t.tsr.empty()) {
        v.add("token", result::missing,
              "no time-stamp token beside " + file +
                  " (a token the TSA gives late reaches the destinations still attached)");
        return;
    }
    std::string stamped, why;
    audit_ledger_line line;
    audit_tsa_token_info info;
    if (read_token(t, ca, &stamped, &line, &info, &why) != 0) {
        v.add("token", result::failed, why);
        return;
    }
    if (!m.path.empty() && audit_tsa_area_manifest_sha256(m.entries, line.name) != line.manifest) {
        v.add("token", result::failed,
              t.line + " (ledger line " + std::to_string(line.seq) + ", " + line.name +
                  ") enters another manifest than " + m.path +
                  ": the token stamps another report");
        return;
    }
    v.add("token", result::ok,
          t.tsr + " stamps " + t.line + " (ledger line " + std::to_string(line.seq) + ", " +
              line.name + "), signed by " + info.tsa + " under " + ca + ", serial " + info.serial +
              (m.path.empty() ? "" : "; the line enters " + m.path));
    v.add("tsa time", result::ok, info.time_text);
    check_clock(v, line, info);
}

// The witnesses: each token found in the directories stamps a line the ledger must still hold
// at its sequence number, byte for byte. Returns the number of breaks.
size_t check_witnesses(verification &v, const ledger_text &lt,
                       const std::vector<std::string> &dirs, const char *ca)
{
    size_t breaks = 0, held = 0;
    for (const std::string &dir : dirs) {
        std::error_code ec;
        std::vector<std::string> tokens;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string stem;
            if (audit_report_role_of(it->path().filename().string(), &stem) == AUDIT_REPORT_TOKEN)
                tokens.push_back(it->path().string());
        }
        if (ec) {
            v.add("witness", result::failed, dir + ": " + ec.message());
            breaks++;
            continue;
        }
        std::sort(tokens.begin(), tokens.end());
        if (tokens.empty()) v.add("witness", result::missing, "no time-stamp token in " + dir);
        for (const std::string &tsr : tokens) {
            const token_found t = {
                tsr, tsr.substr(0, tsr.size() - strlen(audit_report_set[AUDIT_REPORT_TOKEN].suffix)) +
                         audit_report_set[AUDIT_REPORT_LEDGER_LINE].suffix};
            std::string stamped, why;
            audit_ledger_line line;
            audit_tsa_token_info info;
            if (read_token(t, ca, &stamped, &line, &info, &why) != 0) {
                v.add("witness", result::failed, why);
                breaks++;
                continue;
            }
            const std::string what = "line " + std::to_string(line.seq) + " (" + line.name +
                                     "), stamped at " + info.time_text + " by " + tsr;
            if (line.seq == 0 || line.seq > lt.raw.size()) {
                v.add("witness", result::failed,
                      "the ledger lacks the witnessed " + what + ": it holds " +
                          std::to_string(lt.raw.size()) +
                          " lines; it was rolled back or started again");
                breaks++;
            } else if (lt.raw[line.seq - 1] != stamped) {
                v.add("witness", result::failed,
                      "the ledger holds another line at the witnessed " + what +
                          ": it was rewritten from there on");
                breaks++;
            } else {
                held++;
            }
        }
    }
    if (breaks == 0 && held > 0)
        v.add("witness", result::ok,
              std::to_string(held) + " witnessed line" + (held == 1 ? "" : "s") +
                  " held by the ledger as stamped");
    return breaks;
}

int verify_ledger(const char *ledger, const char *reports_arg, EVP_PKEY *pinned, bool json,
                  const char *tsa_ca, const std::vector<std::string> &witnesses)
{
    std::string text;
    if (int r = read_whole(ledger, &text); r < 0)
        return verify_error(json, ledger, std::string("ledger ") + ledger + ": " + errno_text(-r));
    const std::string reports = reports_arg ? reports_arg : dir_of(ledger);
    verification v;
    v.file = ledger;
    v.paths.push_back({"ledger", ledger});
    ledger_text lt;
    size_t breaks = check_ledger_chain(v, text, &lt);
    bool head_ok = check_ledger_head(v, ledger, lt, pinned, reports);
    size_t report_breaks = check_ledger_reports(v, reports, lt);
    report_breaks += check_ledger_replacements(v, lt);
    if (!witnesses.empty()) report_breaks += check_witnesses(v, lt, witnesses, tsa_ca);
    v.proven = head_ok && breaks == 0 && report_breaks == 0;
    return print_verification(v, json,
                              pinned ? "ledger.sig is missing: the newest line is not vouched for"
                                     : "consistent, but the key is not pinned; give --pubkey");
}

} // namespace

int daxaudit_verify(int argc, char **argv)
{
    const char *pubkey_path = nullptr, *manifest = nullptr, *ledger = nullptr,
               *reports = nullptr, *tsa_ca = nullptr;
    bool json = false;
    std::vector<const char *> operands;
    // --witness may be given again and again: its directories are taken out of argv first.
    std::vector<std::string> witnesses;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--") {
            args.insert(args.end(), argv + i, argv + argc);
            break;
        }
        if (a == "--witness" || a.rfind("--witness=", 0) == 0) {
            if (a == "--witness" && i + 1 >= argc)
                return daxaudit_usage_error("verify", "--witness needs a directory");
            witnesses.push_back(a == "--witness" ? argv[++i] : a.substr(10));
            continue;
        }
        args.push_back(argv[i]);
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    int rc = daxaudit_parse_args("verify", argc, argv,
                                 {{"--json", nullptr, &json},
                                  {"--pubkey", &pubkey_path},
                                  {"--manifest", &manifest},
                                  {"--ledger", &ledger},
                                  {"--reports", &reports},
                                  {"--tsa-ca", &tsa_ca}},
                                 2, &operands);
    if (rc == DAXAUDIT_HELP) return verify_usage(stdout, 0);
    if (rc != 0) return rc;
    const char *file = operands.size() > 0 ? operands[0] : nullptr;
    const char *sig_path_arg = operands.size() > 1 ? operands[1] : nullptr;
    if (ledger && (file || manifest))
        return daxaudit_usage_error("verify",
                                    "--ledger checks the ledger alone; no FILE or --manifest with it");
    if (reports && !ledger) return daxaudit_usage_error("verify", "--reports goes with --ledger");
    if (!witnesses.empty() && (!ledger || !tsa_ca))
        return daxaudit_usage_error("verify", "--witness goes with --ledger and --tsa-ca");
    if (!file && !ledger)
        return daxaudit_usage_error("verify", "no FILE to check (or --ledger LEDGER)");
    evm_set_log_sink(nullptr, 1);

    evp_pkey_ptr pinned;
    if (pubkey_path) {
        std::string why;
        pinned = read_pinned_key(pubkey_path, &why);
        if (!pinned) return verify_error(json, ledger ? ledger : file, why);
    }
    if (tsa_ca && access(tsa_ca, R_OK) != 0)
        return verify_error(json, ledger ? ledger : file,
                            std::string("--tsa-ca ") + tsa_ca + ": " + errno_text(errno));
    if (ledger) return verify_ledger(ledger, reports, pinned.get(), json, tsa_ca, witnesses);
    return verify_file(file, sig_path_arg, manifest, pinned.get(), json, tsa_ca);
}
