// Signing with the unit's key and the one place of every key operation: the AuditSignature
// file (written and read here), SHA-256 signatures of manifests and ledger lines, their
// verification, the digest recovered from a signature file, public keys read from PEM, and the
// pass phrase, which this module alone holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "handles.h"

// Writes the AuditSignature file for the digest at path with the unit's key. 0 or -1.
int sign_report(const char *path, const unsigned char *digest);
// The same, and the SHA-256 of the file as written into sha256[32]. 0 or -1.
int audit_sign_report_file(const char *path, const unsigned char *digest, unsigned char *sha256);
// The whole text of that file into *out, for a caller that writes it itself; the messages of a
// failure name path. 0 or -1.
int audit_signature_text(const char *path, const unsigned char *digest, std::string *out);
// The RSA signature with SHA-256 (PKCS #1 v1.5, as `openssl dgst -sha256 -sign` makes it) of
// size bytes at data, with the unit's key, into *sig. A key that cannot be used is logged, not
// printed. 0 or -1.
int audit_sign_sha256(const void *data, size_t size, std::string *sig);
// How every signature file begins.
inline constexpr char AUDIT_SIGNATURE_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditSignature>\n";

// Whether the unit's key can be read with the pass phrase and is an RSA key, without signing
// anything and without a word on standard output or in the log. 0, or -1 with *why saying what
// is wrong. *fingerprint (when given) gets the key's fingerprint once its private key was read.
int audit_signing_key_check(std::string *why, std::string *fingerprint = nullptr);

// Where the pass phrase is read from when no file is named: the systemd credential
// (AUDIT_PASSPHRASE_CREDENTIAL in $CREDENTIALS_DIRECTORY) when the service has credentials,
// else the unit's file under the root. An absolute path.
std::string audit_default_passphrase_file();
// The signing key's pass phrase: read once at start-up from the settings' file, wiped at exit.
int audit_passphrase_load(const char *path);
// The key check at start-up: 0, or -1 after one level-5 line that says which key and why it
// cannot be used (the reason is kept for the log lines of the reports left unsigned).
int audit_signing_key_startup_check(void);
// Why the key could not be used when it was tried, or null (usable, or never tried).
const char *audit_signing_key_problem(void);
const char *audit_passphrase(void);
void audit_passphrase_wipe(void);

// ---- Reading and checking ------------------------------------------------------------------

// The three texts of an AuditSignature file.
struct audit_signature_fields {
    std::string md5sum, encrypted, public_key;
};
// Reads an AuditSignature file: no network, no entities, no document type at all. "" when it
// is well-formed and complete (Version 2, each field once), else why not; *out is filled only
// then.
std::string audit_signature_read(const char *path, audit_signature_fields *out);

// A public key from its PEM text; null when it holds none.
evp_pkey_ptr audit_public_key_from_pem(std::string_view pem);
// A public key from a PEM file; null when it cannot be read or holds none.
evp_pkey_ptr audit_public_key_from_file(const char *path);
// The digest a signature file's EncryptedSignature carries, recovered with key into *digest.
// "" on success, else why it cannot be.
std::string audit_recover_digest(EVP_PKEY *key, const std::vector<unsigned char> &sig,
                                 std::vector<unsigned char> *digest);
// True when sig is an RSA/SHA-256 signature of size bytes at data made with key.
bool audit_verify_sha256_sig(EVP_PKEY *key, const void *data, size_t size,
                             const std::string &sig);
// Whether two keys are the same key.
bool audit_same_key(EVP_PKEY *a, EVP_PKEY *b);

// ---- Making a key --------------------------------------------------------------------------

// A new RSA key of bits bits: its private PEM encrypted (AES-256-CBC) under the loaded pass
// phrase, its public PEM and its fingerprint. 0, or -1 with *why saying what failed and the
// outputs untouched.
struct audit_new_key {
    std::string private_pem, public_pem, fingerprint;
};
int audit_make_signing_key(int bits, audit_new_key *out, std::string *why);
