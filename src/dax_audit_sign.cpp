// The AuditSignature file written with the unit's RSA key and read back for checking, every
// other key operation of the tree (SHA-256 signatures and their verification, the digest
// recovered from a signature, public keys from PEM, new keys), and the signing key's pass
// phrase, which this module alone holds: in one locked page-aligned buffer, wiped at exit.
#include "dax_audit_sign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_log.h"
#include "audit_paths.h"
#include "dax_audit.h"
#include "handles.h"

// The maker's web address on comment line 6 of every signature file.
static constexpr char AUDIT_MAKER_URL[] = "https://www.norvalis.example";

namespace {

// ---- Pass phrase -------------------------------------------------------------------------

// PEM pass phrases are at most PEM_BUFSIZE bytes; one page holds that and stays locked.
constexpr size_t AUDIT_PASSPHRASE_MAX = PEM_BUFSIZE;
alignas(4096) char passphrase_buf[4096];
bool passphrase_loaded = false;
bool passphrase_locked = false;

// OpenSSL asks for the pass phrase through this: never from a terminal, even when none was set.
int passphrase_cb(char *buf, int size, int, void *u)
{
    const char *pass = static_cast<const char *>(u);
    if (!pass) return -1;
    size_t len = strlen(pass);
    if (size <= 0 || len > static_cast<size_t>(size)) return -1;
    memcpy(buf, pass, len);
    return static_cast<int>(len);
}

// ---- Signature file ----------------------------------------------------------------------

// Steps 1 to 4 report in the log (never on standard output, which no daemon component uses),
// then the earliest OpenSSL reason.
void key_step_failed(const char *msg)
{
    unsigned long code = ERR_get_error();
    AUDIT_LOG(4, "%s", msg);
    if (code) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        AUDIT_LOG(4, "%s", text);
    }
    ERR_clear_error();
}

// Steps 1 to 4: the unit's key, read anew from its file. A failure is reported as the
// signature file's steps report it when loud, else only logged (with the OpenSSL reason).
// 0, or -1 with *out untouched.
int audit_load_signing_key(bool loud, evp_pkey_ptr *out)
{
    auto failed = [loud](const char *msg) {
        if (loud) {
            key_step_failed(msg);
        } else {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            AUDIT_LOG(4, "%s <%s>", msg, text);
            ERR_clear_error();
        }
        return -1;
    };
    const std::string key_file = audit_path(AUDIT_KEY_FILE);
    if (access(key_file.c_str(), F_OK) != 0) return failed("Certificate File not Found");
    evp_pkey_ptr pkey;
    {
        bio_ptr key_bio(BIO_new(BIO_s_file()));
        if (!key_bio) return failed("BIO_new failed");
        if (BIO_read_filename(key_bio.get(), key_file.c_str()) <= 0)
            return failed("BIO_read_filename failed");
        pkey.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, passphrase_cb,
                                           const_cast<char *>(audit_passphrase())));
        if (!pkey) return failed("PEM_read_bio_* failed");
    }
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        return failed("EVP_PKEY_get1_RSA failed");
    *out = std::move(pkey);
    return 0;
}

} // namespace

int audit_signature_text(const char *path, const unsigned char *digest, std::string *text)
{
    // Reasons left over from earlier calls would be reported as this call's.
    ERR_clear_error();
    evp_pkey_ptr pkey;
    if (audit_load_signing_key(true, &pkey) != 0) return -1;

    // Raw PKCS #1 v1.5 block type 1 over the 16 digest bytes: no signature digest is set, so
    // no DigestInfo wraps them. Deterministic: one key and one digest, one result.
    int key_size = EVP_PKEY_get_size(pkey.get());
    malloc_ptr sig(key_size > 0 ? static_cast<char *>(calloc(1, static_cast<size_t>(key_size)))
                                : nullptr);
    if (!sig) {
        AUDIT_LOG(4, "Generating signature failed <%s>", "out of memory");
        return -1;
    }
    size_t sig_len = static_cast<size_t>(key_size);
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(sig.get()), &sig_len, digest,
                      AUDIT_MD5_LEN) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        AUDIT_LOG(4, "Generating signature failed <%s>", text);
        ERR_clear_error();
        return -1;
    }

    std::string out = AUDIT_SIGNATURE_HEAD;
    out += "<!--\n"
           "This signature file contains the MD5 and encrypted MD5 checksum of the report.\n"
           "It can be decrypted using the public key included here. For validation purposes,\n"
           "this public key can also be obtained from ";
    out += AUDIT_MAKER_URL;
    out += ".\n-->\n<Version>2</Version>\n<MD5SUM>";
    out += audit_hex(digest, AUDIT_MD5_LEN);
    out += "</MD5SUM>\n<EncryptedSignature>";
    out += audit_hex(reinterpret_cast<const unsigned char *>(sig.get()), sig_len);
    out += "</EncryptedSignature>\n<PublicKey>";

    bio_ptr pub(BIO_new(BIO_s_mem()));
    char *pem = nullptr;
    long pem_len = 0;
    if (!pub || PEM_write_bio_PUBKEY(pub.get(), pkey.get()) != 1 ||
        (pem_len = BIO_get_mem_data(pub.get(), &pem)) <= 0) {
        AUDIT_LOG(4, "Generating signature file <%s> failed!", path);
        ERR_clear_error();
        return -1;
    }
    out.append(pem, static_cast<size_t>(pem_len));
    out += "</PublicKey>\n</AuditSignature>\n";
    *text = std::move(out);
    return 0;
}

namespace {

// Why the signing key was unusable when it was tried at start-up ("" once it was usable).
std::string signing_key_problem;

} // namespace

int audit_signing_key_check(std::string *why, std::string *fingerprint)
{
    const std::string key_file = audit_path(AUDIT_KEY_FILE);
    std::string problem;
    bio_ptr key_bio(BIO_new(BIO_s_file()));
    evp_pkey_ptr pkey;
    if (access(key_file.c_str(), F_OK) != 0)
        problem = "key file '" + key_file + "' not found";
    else if (!key_bio || BIO_read_filename(key_bio.get(), key_file.c_str()) <= 0)
        problem = "key file '" + key_file + "' cannot be read";
    else if (!audit_passphrase())
        problem = "no pass phrase loaded";
    else if (!(pkey.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, passphrase_cb,
                                                  const_cast<char *>(audit_passphrase()))),
               pkey))
        problem = "key file '" + key_file + "' cannot be read with the pass phrase";
    else if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        problem = "key file '" + key_file + "' holds no RSA key";
    if (fingerprint && pkey) audit_key_fingerprint(pkey.get(), fingerprint);
    ERR_clear_error();
    if (why) *why = problem;
    return problem.empty() ? 0 : -1;
}

int audit_signing_key_startup_check(void)
{
    std::string why;
    int rc = audit_signing_key_check(&why);
    signing_key_problem = why;
    if (rc == 0) return 0;
    // One line that says which key and why; OpenSSL's own reasons stay out of the log.
    AUDIT_LOG(5, "Auditor: signing key unusable: %s; reports will not be signed until it is fixed",
              why.c_str());
    return -1;
}

const char *audit_signing_key_problem(void)
{
    return signing_key_problem.empty() ? nullptr : signing_key_problem.c_str();
}

int sign_report(const char *path, const unsigned char *digest)
{
    unsigned char sha256[AUDIT_SHA256_LEN];
    return audit_sign_report_file(path, digest, sha256);
}

int audit_sign_report_file(const char *path, const unsigned char *digest, unsigned char *sha256)
{
    std::string out;
    if (audit_signature_text(path, digest, &out) != 0) return -1;
    // The mode a plain create would give (0666 less the umask).
    int rc = audit_fs_write_file(path, out.data(), out.size(), 0666);
    if (rc != 0) {
        AUDIT_LOG(4, "Generating signature file <%s> failed!", path);
        AUDIT_LOG(4, "sign_report: %s", strerror(-rc));
        return -1;
    }
    audit_sha256(out.data(), out.size(), sha256);
    return 0;
}

int audit_sign_sha256(const void *data, size_t size, std::string *sig)
{
    ERR_clear_error();
    evp_pkey_ptr pkey;
    if (audit_load_signing_key(false, &pkey) != 0) return -1;
    // What `openssl dgst -sha256 -sign` makes: PKCS #1 v1.5 over the DigestInfo of SHA-256.
    evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    std::string out;
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
        EVP_DigestSign(ctx.get(), nullptr, &len, static_cast<const unsigned char *>(data), size) ==
            1) {
        out.resize(len);
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                           static_cast<const unsigned char *>(data), size) == 1) {
            out.resize(len);
            *sig = std::move(out);
            return 0;
        }
    }
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    AUDIT_LOG(4, "Generating signature failed <%s>", text);
    ERR_clear_error();
    return -1;
}

std::string audit_default_passphrase_file()
{
    const char *creds = getenv("CREDENTIALS_DIRECTORY");
    if (!creds || !*creds) return audit_path(AUDIT_PASSPHRASE_FILE);
    std::string path = std::string(creds) + "/" + AUDIT_PASSPHRASE_CREDENTIAL;
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + path;
}

int audit_passphrase_load(const char *path)
{
    audit_paths_guard_passphrase(path);
    audit_passphrase_wipe();
    passphrase_loaded = false;
    if (!passphrase_locked) {
        // Kept out of swap and out of core dumps, where the system allows it.
        passphrase_locked = mlock(passphrase_buf, sizeof passphrase_buf) == 0;
        madvise(passphrase_buf, sizeof passphrase_buf, MADV_DONTDUMP);
    }

    unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        int err = errno;
        AUDIT_LOG(4, "audit_passphrase_load: cannot read pass phrase file '%s': %s", path,
                  strerror(err));
        return -err;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) {
        int err = errno;
        AUDIT_LOG(4, "audit_passphrase_load: cannot read pass phrase file '%s': %s", path,
                  strerror(err));
        return -err;
    }
    if (!S_ISREG(st.st_mode)) {
        AUDIT_LOG(4, "audit_passphrase_load: pass phrase file '%s' is not a regular file", path);
        return -EINVAL;
    }
    if (st.st_mode & (S_IRGRP | S_IROTH))
        AUDIT_LOG(4, "audit_passphrase_load: pass phrase file '%s' is readable by group or others",
                  path);

    // Read straight into the locked buffer, so that no other copy is made; one byte more than
    // the longest pass phrase tells a line that is too long.
    ssize_t n = audit_read_full(file.get(), passphrase_buf, AUDIT_PASSPHRASE_MAX + 1);
    if (n < 0) {
        audit_passphrase_wipe();
        AUDIT_LOG(4, "audit_passphrase_load: cannot read pass phrase file '%s': %s", path,
                  strerror(static_cast<int>(-n)));
        return static_cast<int>(n);
    }
    const auto *nl =
        static_cast<const char *>(memchr(passphrase_buf, '\n', static_cast<size_t>(n)));
    size_t len = nl ? static_cast<size_t>(nl - passphrase_buf) : static_cast<size_t>(n);
    if (len > AUDIT_PASSPHRASE_MAX) {
        audit_passphrase_wipe();
        AUDIT_LOG(4, "audit_passphrase_load: pass phrase in '%s' is longer than %zu bytes", path,
                  AUDIT_PASSPHRASE_MAX);
        return -EINVAL;
    }
    OPENSSL_cleanse(passphrase_buf + len, sizeof passphrase_buf - len);
    passphrase_loaded = true;
    return 0;
}

const char *audit_passphrase(void)
{
    return passphrase_loaded ? passphrase_buf : nullptr;
}

// Runs in the termination handler: no allocation, no free, no lock.
void audit_passphrase_wipe(void)
{
    OPENSSL_cleanse(passphrase_buf, sizeof passphrase_buf);
    passphrase_loaded = false;
}

// ---- Reading and checking ------------------------------------------------------------------

namespace {

using xml_doc_ptr = std::unique_ptr<xmlDoc, c_free<xmlFreeDoc>>;
inline void xml_free_text(xmlChar *p) { xmlFree(p); }
using xml_text_ptr = std::unique_ptr<xmlChar, c_free<xml_free_text>>;

} // namespace

std::string audit_signature_read(const char *path, audit_signature_fields *out)
{
    xml_doc_ptr doc(
        xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return "not well-formed XML";
    if (doc->intSubset || doc->extSubset) return "it holds a document type declaration";
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root || xmlStrcmp(root->name, BAD_CAST "AuditSignature") != 0)
        return "its root element is not AuditSignature";
    struct field {
        const char *name;
        std::string *text;
        int seen;
    };
    audit_signature_fields sig;
    std::string version;
    field fields[] = {{"Version", &version, 0},
                      {"MD5SUM", &sig.md5sum, 0},
                      {"EncryptedSignature", &sig.encrypted, 0},
                      {"PublicKey", &sig.public_key, 0}};
    for (xmlNode *n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        for (field &f : fields) {
            if (xmlStrcmp(n->name, BAD_CAST f.name) != 0) continue;
            if (f.seen++) return std::string("it holds more than one ") + f.name;
            xml_text_ptr text(xmlNodeGetContent(n));
            *f.text = text ? reinterpret_cast<const char *>(text.get()) : "";
        }
    }
    for (const field &f : fields)
        if (!f.seen) return std::string("it has no ") + f.name;
    if (version != "2") return "its Version is not 2";
    *out = std::move(sig);
    return "";
}

evp_pkey_ptr audit_public_key_from_pem(std::string_view pem)
{
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    evp_pkey_ptr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

evp_pkey_ptr audit_public_key_from_file(const char *path)
{
    bio_ptr bio(BIO_new_file(path, "r"));
    evp_pkey_ptr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

std::string audit_recover_digest(EVP_PKEY *key, const std::vector<unsigned char> &sig,
                                 std::vector<unsigned char> *digest)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "the embedded key is not an RSA key";
    if (sig.size() != static_cast<size_t>(EVP_PKEY_get_size(key)))
        return "EncryptedSignature is not as long as the embedded key";
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::vector<unsigned char> out(sig.size(), 0);
    size_t len = out.size();
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()) != 1) {
        ERR_clear_error();
        return "EncryptedSignature cannot be decrypted with the embedded key";
    }
    out.resize(len);
    *digest = std::move(out);
    return "";
}

bool audit_verify_sha256_sig(EVP_PKEY *key, const void *data, size_t size,
                             const std::string &sig)
{
    evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    bool ok = ctx && key &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()),
                               sig.size(), static_cast<const unsigned char *>(data), size) == 1;
    ERR_clear_error();
    return ok;
}

bool audit_same_key(EVP_PKEY *a, EVP_PKEY *b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

// ---- Making a key --------------------------------------------------------------------------

int audit_make_signing_key(int bits, audit_new_key *out, std::string *why)
{
    const char *pass = audit_passphrase();
    size_t pass_len = pass ? strlen(pass) : 0;
    if (pass_len == 0) {
        *why = "no pass phrase";
        return -1;
    }
    evp_pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    bio_ptr priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
    audit_new_key made;
    char *data = nullptr;
    long len = 0;
    bool ok = key && priv && pub &&
              PEM_write_bio_PrivateKey(priv.get(), key.get(), EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char *>(pass),
                                       static_cast<int>(pass_len), nullptr, nullptr) == 1 &&
              (len = BIO_get_mem_data(priv.get(), &data)) > 0;
    if (ok) made.private_pem.assign(data, static_cast<size_t>(len));
    ok = ok && PEM_write_bio_PUBKEY(pub.get(), key.get()) == 1 &&
         (len = BIO_get_mem_data(pub.get(), &data)) > 0;
    if (ok) made.public_pem.assign(data, static_cast<size_t>(len));
    if (!ok || audit_key_fingerprint(key.get(), &made.fingerprint) != 0) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        OPENSSL_cleanse(made.private_pem.data(), made.private_pem.size());
        *why = std::string("making the key failed: ") + text;
        return -1;
    }
    *out = std::move(made);
    return 0;
}
