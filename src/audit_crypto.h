// Digests, hex and key fingerprints, shared by signing, sign requests, the report job and the
// CLI's verify and keygen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "handles.h"

constexpr size_t AUDIT_MD5_LEN = 16;
constexpr size_t AUDIT_SHA256_LEN = 32;

// The two digests of one file's bytes: the MD5 its signature file carries and the SHA-256 its
// manifests list.
struct audit_file_digest {
    unsigned char md5[AUDIT_MD5_LEN] = {};
    unsigned char sha256[AUDIT_SHA256_LEN] = {};
};

// MD5 and SHA-256 of a byte stream taken as it passes, in pieces: the one incremental digest
// of the tree. Whoever writes or copies a file feeds it what was written.
class audit_digest {
  public:
    // Begins a new stream; without md5 only the SHA-256 is taken (the MD5 of finish() stays
    // zero). 0, or -ENOMEM (the digest is then unusable until started again).
    int start(bool md5 = true);
    // Adds size bytes. 0, or -EIO (and every later call fails).
    int update(const void *data, size_t size);
    // The digests of everything added since start(); the stream ends. 0, or -EIO with *out
    // untouched.
    int finish(audit_file_digest *out);
    bool started() const { return sha256_ != nullptr; }

  private:
    evp_md_ctx_ptr md5_, sha256_;
    bool failed_ = false;
};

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
// The same as lower-case hex: how manifests and the ledger write a SHA-256.
std::string audit_sha256_hex(std::string_view data);

// Lower-case hex of n bytes.
std::string audit_hex(const unsigned char *bytes, size_t n);
// The bytes of a hex text (either case); false, with *out untouched, for an empty or odd-length
// text or a character that is not a hex digit.
bool audit_unhex(std::string_view hex, std::vector<unsigned char> *out);
// Whether text is exactly 64 lower-case hex digits: a SHA-256 as manifests and the ledger write it.
bool audit_is_sha256_hex(std::string_view text);

// The SHA-256 of the key's DER SubjectPublicKeyInfo, in hex: what
// `openssl pkey -pubin -outform DER | sha256sum` prints for the same key. 0, or -EINVAL with
// *out untouched.
int audit_key_fingerprint(EVP_PKEY *key, std::string *out);
