// daxaudit verify: checks a report against its AuditSignature file (digest, signature, and the
// key against a pinned public key); daxaudit keygen: makes a unit signing key encrypted under a
// pass phrase. The verifier digests the report itself, strictly: any read error is an I/O error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "dax_audit_utils.h"
#include "daxaudit.h"
#include "evmclient.h"
#include "handles.h"

namespace {

using xml_doc_ptr = std::unique_ptr<xmlDoc, c_free<xmlFreeDoc>>;
inline void xml_free_text(xmlChar *p)
{
    xmlFree(p);
}
using xml_text_ptr = std::unique_ptr<xmlChar, c_free<xml_free_text>>;

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(std::string_view hex, std::vector<unsigned char> &out)
{
    if (hex.empty() || hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

// Exit status for a file that cannot be read: not found is a wrong thing checked, anything
// else an I/O error.
int file_error(const char *what, const char *path, int err)
{
    return daxaudit_fail(err == ENOENT ? 1 : 2, "%s %s: %s", what, path,
                         err == ENOENT ? "not found" : strerror(err));
}

// MD5 of a whole regular file; 0 or -errno.
int digest_file(const char *path, unsigned char *digest)
{
    unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return -errno;
    struct stat st;
    if (fstat(file.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -EIO;
    std::vector<unsigned char> block(1 << 20);
    for (;;) {
        ssize_t n = read(file.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1) return -EIO;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != AUDIT_MD5_LEN) return -EIO;
    return 0;
}

// The key's fingerprint for messages; "?" when it cannot be made.
std::string key_fingerprint(EVP_PKEY *key)
{
    std::string fp;
    return audit_key_fingerprint(key, &fp) == 0 ? fp : "?";
}

struct signature_file {
    std::string md5sum, encrypted, public_key;
};

// Reads an AuditSignature file: no network, no entities, no document type at all. "" when it
// is well-formed and complete, else why not.
std::string read_signature_file(const char *path, signature_file &sig)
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
    return "";
}

evp_pkey_ptr read_public_key(const std::string &pem)
{
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return evp_pkey_ptr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// The digest that the signature carries, recovered with the key; "" when it cannot be.
std::string recover_digest(EVP_PKEY *key, const std::vector<unsigned char> &sig,
                           std::vector<unsigned char> &digest)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "the embedded key is not an RSA key";
    if (sig.size() != static_cast<size_t>(EVP_PKEY_get_size(key)))
        return "EncryptedSignature is not as long as the embedded key";
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
    digest.assign(sig.size(), 0);
    size_t len = digest.size();
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), digest.data(), &len, sig.data(), sig.size()) != 1) {
        ERR_clear_error();
        return "EncryptedSignature cannot be decrypted with the embedded key";
    }
    digest.resize(len);
    return "";
}

int verify_usage(FILE *out, int status)
{
    fprintf(out, "usage: daxaudit verify REPORT.xml [SIGNATURE.xml] [--pubkey PEM]\n"
                 "Checks the report's MD5 against the signature file, the signature with the key\n"
                 "the file embeds, and with --pubkey that this key is the unit's published key.\n"
                 "SIGNATURE.xml defaults to REPORT_sign.xml. Exit 0 only when every check passes\n"
                 "with a pinned key; 1 when something is wrong or the key is not pinned; 2 on\n"
                 "usage or I/O errors.\n");
    return status;
}

int keygen_usage(FILE *out, int status)
{
    fprintf(out, "usage: daxaudit keygen --out PEM --passphrase-file FILE [--bits 3072] "
                 "[--pubout PEM]\n"
                 "Makes an RSA signing key encrypted under the first line of FILE, written to PEM\n"
                 "with mode 0600 (an existing file is never overwritten); --pubout also writes\n"
                 "its public key.\n");
    return status;
}

// "--name VALUE" or "--name=VALUE" at argv[i]; advances i past a separate value.
bool take_option(int argc, char **argv, int &i, const char *name, const char *&value, bool &bad)
{
    size_t len = strlen(name);
    if (strncmp(argv[i], name, len) != 0) return false;
    if (argv[i][len] == '=') {
        value = argv[i] + len + 1;
        return true;
    }
    if (argv[i][len] != '\0') return false;
    if (i + 1 >= argc) {
        bad = true;
        return true;
    }
    value = argv[++i];
    return true;
}

} // namespace

int daxaudit_verify(int argc, char **argv)
{
    const char *report = nullptr, *sig_path_arg = nullptr, *pubkey_path = nullptr;
    for (int i = 1; i < argc; i++) {
        bool bad = false;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return verify_usage(stdout, 0);
        if (take_option(argc, argv, i, "--pubkey", pubkey_path, bad)) {
            if (bad) return daxaudit_fail(2, "verify: --pubkey needs a file");
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            daxaudit_fail(2, "verify: unknown option '%s'", argv[i]);
            return verify_usage(stderr, 2);
        } else if (!report) {
            report = argv[i];
        } else if (!sig_path_arg) {
            sig_path_arg = argv[i];
        } else {
            daxaudit_fail(2, "verify: too many arguments");
            return verify_usage(stderr, 2);
        }
    }
    if (!report) return verify_usage(stderr, 2);
    evm_set_log_sink(nullptr, 1);

    std::string sig_path;
    if (sig_path_arg) {
        sig_path = sig_path_arg;
    } else {
        std::string_view r = report;
        if (r.size() > 4 && r.substr(r.size() - 4) == ".xml") r.remove_suffix(4);
        sig_path = std::string(r) + "_sign.xml";
    }

    evp_pkey_ptr pinned;
    if (pubkey_path) {
        bio_ptr bio(BIO_new_file(pubkey_path, "r"));
        if (!bio) {
            int err = errno ? errno : EIO;
            ERR_clear_error();
            return daxaudit_fail(2, "verify: cannot read public key %s: %s", pubkey_path,
                                 strerror(err));
        }
        pinned.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        if (!pinned) {
            ERR_clear_error();
            return daxaudit_fail(2, "verify: %s holds no PEM public key", pubkey_path);
        }
    }

    unsigned char digest[AUDIT_MD5_LEN];
    int rc = digest_file(report, digest);
    if (rc == -EINVAL) return daxaudit_fail(2, "verify: %s is not a regular file", report);
    if (rc != 0) return file_error("verify: report", report, -rc);

    if (access(sig_path.c_str(), R_OK) != 0)
        return file_error("verify: signature file", sig_path.c_str(), errno);
    signature_file sig;
    std::string why = read_signature_file(sig_path.c_str(), sig);
    if (!why.empty())
        return daxaudit_fail(1, "verify: %s is not a valid signature file: %s", sig_path.c_str(),
                             why.c_str());

    std::vector<unsigned char> claimed, encrypted, recovered;
    if (!from_hex(sig.md5sum, claimed) || claimed.size() != AUDIT_MD5_LEN)
        return daxaudit_fail(1,
                             "verify: %s is not a valid signature file: MD5SUM is not 32 "
                             "hexadecimal digits",
                             sig_path.c_str());
    if (!from_hex(sig.encrypted, encrypted))
        return daxaudit_fail(1,
                             "verify: %s is not a valid signature file: EncryptedSignature "
                             "is not hexadecimal",
                             sig_path.c_str());
    evp_pkey_ptr embedded = read_public_key(sig.public_key);
    ERR_clear_error();
    if (!embedded)
        return daxaudit_fail(1,
                             "verify: %s is not a valid signature file: PublicKey holds no "
                             "PEM public key",
                             sig_path.c_str());

    printf("report:    %s\nsignature: %s\n", report, sig_path.c_str());

    const std::string ours = audit_hex(digest, AUDIT_MD5_LEN);
    const bool digest_ok = memcmp(digest, claimed.data(), AUDIT_MD5_LEN) == 0;
    if (digest_ok)
        printf("digest:    ok: the report's MD5 %s is the MD5SUM of the signature file\n",
               ours.c_str());
    else
        printf("digest:    FAILED: the report's MD5 is %s, the signature file's MD5SUM is %s\n",
               ours.c_str(), audit_hex(claimed.data(), AUDIT_MD5_LEN).c_str());

    why = recover_digest(embedded.get(), encrypted, recovered);
    bool sig_ok = false;
    if (!why.empty()) {
        printf("signature: FAILED: %s\n", why.c_str());
    } else if (recovered.size() != AUDIT_MD5_LEN || memcmp(recovered.data(), claimed.data(), AUDIT_MD5_LEN)) {
        printf("signature: FAILED: the embedded key decrypts EncryptedSignature to %s, not to "
               "the MD5SUM\n",
               audit_hex(recovered.data(), recovered.size()).c_str());
    } else {
        sig_ok = true;
        printf("signature: ok: EncryptedSignature decrypts to the MD5SUM with the embedded key\n");
    }

    const std::string fp = key_fingerprint(embedded.get());
    bool key_ok = false;
    if (!pinned) {
        printf("key:       not pinned: the embedded key (SHA-256 %s) was not compared with the "
               "unit's published key; give --pubkey\n",
               fp.c_str());
    } else if (EVP_PKEY_eq(embedded.get(), pinned.get()) == 1) {
        key_ok = true;
        printf("key:       ok: the embedded key is the pinned key (SHA-256 %s)\n", fp.c_str());
    } else {
        printf("key:       FAILED: the embedded key (SHA-256 %s) is not the pinned key (SHA-256 "
               "%s)\n",
               fp.c_str(), key_fingerprint(pinned.get()).c_str());
    }
    ERR_clear_error();

    int status = 1;
    if (!digest_ok)
        printf("verdict:   TAMPERED: the report is not the one this signature file was made for\n");
    else if (!sig_ok)
        printf("verdict:   TAMPERED: the signature file's MD5SUM was not signed with its key\n");
    else if (pinned && !key_ok)
        printf("verdict:   REJECTED: signed with another key than the pinned one (re-signed)\n");
    else if (!pinned)
        printf("verdict:   UNCONFIRMED: consistent, but the key is not pinned; anyone who edits a "
               "report can re-sign it with a key of their own\n");
    else {
        printf("verdict:   verified\n");
        status = 0;
    }
    fflush(stdout);
    return status;
}

int daxaudit_keygen(int argc, char **argv)
{
    const char *out = nullptr, *pass_file = nullptr, *bits_text = nullptr, *pubout = nullptr;
    for (int i = 1; i < argc; i++) {
        bool bad = false;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return keygen_usage(stdout, 0);
        if (take_option(argc, argv, i, "--out", out, bad) ||
            take_option(argc, argv, i, "--passphrase-file", pass_file, bad) ||
            take_option(argc, argv, i, "--bits", bits_text, bad) ||
            take_option(argc, argv, i, "--pubout", pubout, bad)) {
            if (bad) return daxaudit_fail(2, "keygen: %s needs a value", argv[i]);
        } else {
            daxaudit_fail(2, "keygen: unexpected argument '%s'", argv[i]);
            return keygen_usage(stderr, 2);
        }
    }
    if (!out || !pass_file) return keygen_usage(stderr, 2);
    long bits = 3072;
    if (bits_text) {
        char *end = nullptr;
        errno = 0;
        bits = strtol(bits_text, &end, 10);
        if (errno || end == bits_text || *end || bits < 2048 || bits > 16384)
            return daxaudit_fail(2, "keygen: --bits must be a number from 2048 to 16384");
    }
    evm_set_log_sink(nullptr, 1);

    struct stat st;
    if (lstat(out, &st) == 0)
        return daxaudit_fail(2, "keygen: %s exists; a signing key is never overwritten", out);
    int rc = audit_passphrase_load(pass_file);
    if (rc != 0)
        return daxaudit_fail(2, "keygen: cannot read the pass phrase from %s: %s", pass_file,
                             strerror(-rc));
    const char *pass = audit_passphrase();
    size_t pass_len = pass ? strlen(pass) : 0;
    if (pass_len == 0) {
        audit_passphrase_wipe();
        return daxaudit_fail(2, "keygen: the pass phrase in %s is empty", pass_file);
    }

    evp_pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    bio_ptr pem(BIO_new(BIO_s_mem()));
    bool ok = key && pem &&
              PEM_write_bio_PrivateKey(pem.get(), key.get(), EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char *>(pass),
                                       static_cast<int>(pass_len), nullptr, nullptr) == 1;
    audit_passphrase_wipe();
    if (!ok) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        return daxaudit_fail(2, "keygen: making the key failed: %s", text);
    }
    char *data = nullptr;
    long len = BIO_get_mem_data(pem.get(), &data);
    rc = audit_fs_write_file(out, data, static_cast<size_t>(len), 0600,
                             AUDIT_FS_EXACT_MODE | AUDIT_FS_NO_REPLACE);
    if (rc != 0) return daxaudit_fail(2, "keygen: cannot write %s: %s", out, strerror(-rc));

    if (pubout) {
        bio_ptr pub(BIO_new(BIO_s_mem()));
        if (!pub || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
            ERR_clear_error();
            return daxaudit_fail(2, "keygen: cannot encode the public key");
        }
        len = BIO_get_mem_data(pub.get(), &data);
        rc = audit_fs_write_file(pubout, data, static_cast<size_t>(len), 0644,
                                 AUDIT_FS_EXACT_MODE);
        if (rc != 0) return daxaudit_fail(2, "keygen: cannot write %s: %s", pubout, strerror(-rc));
    }
    printf("wrote a %ld-bit RSA signing key to %s (mode 0600)\n", bits, out);
    if (pubout) printf("wrote its public key to %s\n", pubout);
    printf("public key SHA-256: %s\n", key_fingerprint(key.get()).c_str());
    return 0;
}
