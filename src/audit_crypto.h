// Digests, hex and key fingerprints, shared by signing, sign requests, the report job and the
// CLI's verify and keygen.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/evp.h>

constexpr size_t AUDIT_MD5_LEN = 16;

// MD5 of a whole file into digest[16]. 0 on success; 1 open failure; -1 status failure;
// another non-zero value when a digest step fails. Failures are printed and logged.
int gen_md5(const char *path, unsigned char *digest);
// The same for a file the caller opened as fd, path naming it in messages; fd < 0 stands for a
// file that could not be opened and fails as gen_md5 does then.
int gen_md5_fd(int fd, const char *path, unsigned char *digest);

// Lower-case hex of n bytes.
std::string audit_hex(const unsigned char *bytes, size_t n);

// The SHA-256 of the key's DER SubjectPublicKeyInfo, in hex: what
// `openssl pkey -pubin -outform DER | sha256sum` prints for the same key. 0, or -EINVAL with
// *out untouched.
int audit_key_fingerprint(EVP_PKEY *key, std::string *out);
