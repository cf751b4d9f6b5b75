// Digests, hex and key fingerprints, shared by signing, sign requests, the report job and the
// CLI's verify and keygen.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/evp.h>

constexpr size_t AUDIT_MD5_LEN = 16;
constexpr size_t AUDIT_SHA256_LEN = 32;

// MD5 of a whole file into digest[16]. 0 on success; 1 open failure; -1 status failure;
// another non-zero value when a digest step fails. Failures are printed and logged.
int gen_md5(const char *path, unsigned char *digest);
// The same for a file the caller opened as fd, path naming it in messages; fd < 0 stands for a
// file that could not be opened and fails as gen_md5 does then. With sha256 given, the
// SHA-256 of the same bytes is made in the same pass (sha256[32]).
int gen_md5_fd(int fd, const char *path, unsigned char *digest, unsigned char *sha256 = nullptr);

// SHA-256 of everything readable from fd (a regular file), into out[32]. 0 or -errno; nothing
// is printed or logged.
int audit_sha256_fd(int fd, unsigned char *out);
// The same for the regular file at path; -EINVAL for anything else.
int audit_sha256_file(const char *path, unsigned char *out);
// SHA-256 of size bytes at data into out[32].
void audit_sha256(const void *data, size_t size, unsigned char *out);

// Lower-case hex of n bytes.
std::string audit_hex(const unsigned char *bytes, size_t n);

// The SHA-256 of the key's DER SubjectPublicKeyInfo, in hex: what
// `openssl pkey -pubin -outform DER | sha256sum` prints for the same key. 0, or -EINVAL with
// *out untouched.
int audit_key_fingerprint(EVP_PKEY *key, std::string *out);
