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
