// Digests, hex and key fingerprints: the SHA-256 of bytes in memory, the one hex encoding of
// digests and signatures, and the SHA-256 fingerprint by which a public key is named. File
// digests are in audit_digest.cpp.
#include "audit_crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "audit_log.h"
#include "handles.h"

void audit_sha256(const void *data, size_t size, unsigned char *out)
{
    unsigned int len = 0;
    EVP_Digest(data, size, out, &len, EVP_sha256(), nullptr);
}

std::string audit_sha256_hex(std::string_view data)
{
    unsigned char md[AUDIT_SHA256_LEN];
    audit_sha256(data.data(), data.size(), md);
    return audit_hex(md, sizeof md);
}

int audit_digest::start(bool md5)
{
    md5_.reset(md5 ? EVP_MD_CTX_new() : nullptr);
    sha256_.reset(EVP_MD_CTX_new());
    failed_ = false;
    if ((md5 && (!md5_ || EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) != 1)) || !sha256_ ||
        EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr) != 1) {
        md5_.reset();
        sha256_.reset();
        return -ENOMEM;
    }
    return 0;
}

int audit_digest::update(const void *data, size_t size)
{
    if (!sha256_ || failed_) return -EIO;
    if ((md5_ && EVP_DigestUpdate(md5_.get(), data, size) != 1) ||
        EVP_DigestUpdate(sha256_.get(), data, size) != 1)
        failed_ = true;
    return failed_ ? -EIO : 0;
}

int audit_digest::finish(audit_file_digest *out)
{
    if (!sha256_ || failed_) return -EIO;
    audit_file_digest d;
    unsigned int md5_len = AUDIT_MD5_LEN, sha_len = 0;
    bool ok = (!md5_ || EVP_DigestFinal_ex(md5_.get(), d.md5, &md5_len) == 1) &&
              md5_len == AUDIT_MD5_LEN &&
              EVP_DigestFinal_ex(sha256_.get(), d.sha256, &sha_len) == 1 &&
              sha_len == AUDIT_SHA256_LEN;
    md5_.reset();
    sha256_.reset();
    if (!ok) return -EIO;
    *out = d;
    return 0;
}

std::string audit_hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool audit_unhex(std::string_view hex, std::vector<unsigned char> *out)
{
    if (hex.empty() || hex.size() % 2) return false;
    std::vector<unsigned char> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    *out = std::move(bytes);
    return true;
}

bool audit_is_sha256_hex(std::string_view text)
{
    if (text.size() != 2 * AUDIT_SHA256_LEN) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int audit_key_fingerprint(EVP_PKEY *key, std::string *out)
{
    unsigned char *der = nullptr;
    int len = key ? i2d_PUBKEY(key, &der) : 0;
    if (len <= 0) return -EINVAL;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) return -EINVAL;
    *out = audit_hex(md, md_len);
    return 0;
}
