// daxaudit keygen: makes a unit signing key, encrypted under the first line of a pass-phrase
// file, written with mode 0600; optionally its public key. Neither replaces an existing file
// unless --replace is given.
// The key itself is made by the core (audit_make_signing_key), which holds the pass phrase.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "audit_fs.h"
#include "dax_audit_sign.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "evmclient.h"

namespace {

int keygen_usage(FILE *out, int status)
{
    fprintf(out, "usage: daxaudit keygen --out PEM --passphrase-file FILE [--bits 3072] "
                 "[--pubout PEM] [--replace]\n"
                 "Makes an RSA signing key encrypted under the first line of FILE, written to PEM\n"
                 "with mode 0600; --pubout also writes its public key. An existing file at either\n"
                 "path is kept and nothing is written, unless --replace: then both are replaced\n"
                 "(reports signed with the old key verify only against the old public key).\n");
    return status;
}

} // namespace

int daxaudit_keygen(int argc, char **argv)
{
    const char *out = nullptr, *pass_file = nullptr, *bits_text = nullptr, *pubout = nullptr;
    bool replace = false;
    std::vector<const char *> operands;
    int rc = daxaudit_parse_args("keygen", argc, argv,
                                 {{"--out", &out},
                                  {"--passphrase-file", &pass_file},
                                  {"--bits", &bits_text},
                                  {"--pubout", &pubout},
                                  {"--replace", nullptr, &replace}},
                                 0, &operands);
    if (rc == DAXAUDIT_HELP) return keygen_usage(stdout, 0);
    if (rc != 0) return rc;
    if (!out || !pass_file)
        return daxaudit_usage_error("keygen", "%s",
                                    !out && !pass_file
                                        ? "--out PEM and --passphrase-file FILE are missing"
                                    : !out ? "--out PEM is missing"
                                           : "--passphrase-file FILE is missing");
    long bits = 3072;
    if (bits_text) {
        char *end = nullptr;
        errno = 0;
        bits = strtol(bits_text, &end, 10);
        if (errno || end == bits_text || *end || bits < 2048 || bits > 16384)
            return daxaudit_usage_error("keygen", "--bits must be a number from 2048 to 16384");
    }
    evm_set_log_sink(nullptr, 1);

    if (pubout && strcmp(pubout, out) == 0)
        return daxaudit_usage_error("keygen", "--out and --pubout name the same file %s", out);
    // Both paths are checked before the key is made: a refusal writes nothing.
    struct stat st;
    if (!replace)
        for (auto [path, what] : {std::pair{out, "the signing key"},
                                  std::pair{pubout, "the public key"}})
            if (path && lstat(path, &st) == 0)
                return daxaudit_fail(2, "keygen: %s exists (%s); it is never overwritten "
                                        "without --replace, and nothing was written",
                                     path, what);
    rc = audit_passphrase_load(pass_file);
    if (rc != 0)
        return daxaudit_fail(2, "keygen: cannot read the pass phrase from %s: %s", pass_file,
                             strerror(-rc));
    const char *pass = audit_passphrase();
    if (!pass || !*pass) {
        audit_passphrase_wipe();
        return daxaudit_fail(2, "keygen: the pass phrase in %s is empty", pass_file);
    }
    audit_new_key key;
    std::string why;
    rc = audit_make_signing_key(static_cast<int>(bits), &key, &why);
    audit_passphrase_wipe();
    if (rc != 0) return daxaudit_fail(2, "keygen: %s", why.c_str());
    const unsigned keep = replace ? 0u : AUDIT_FS_NO_REPLACE;
    if (pubout) {
        // The public key first: a refusal there leaves no new private key behind.
        rc = audit_fs_write_file(pubout, key.public_pem.data(), key.public_pem.size(), 0644,
                                 AUDIT_FS_EXACT_MODE | keep);
        if (rc != 0) {
            OPENSSL_cleanse(key.private_pem.data(), key.private_pem.size());
            return daxaudit_fail(2, "keygen: cannot write %s: %s", pubout, strerror(-rc));
        }
    }
    rc = audit_fs_write_file(out, key.private_pem.data(), key.private_pem.size(), 0600,
                             AUDIT_FS_EXACT_MODE | keep);
    OPENSSL_cleanse(key.private_pem.data(), key.private_pem.size());
    if (rc != 0) {
        if (pubout && !replace) unlink(pubout); // the public key of a key that was not kept
        return daxaudit_fail(2, "keygen: cannot write %s: %s", out, strerror(-rc));
    }
    printf("wrote a %ld-bit RSA signing key to %s (mode 0600)\n", bits, out);
    if (pubout) printf("wrote its public key to %s\n", pubout);
    printf("public key SHA-256: %s\n", key.fingerprint.c_str());
    return 0;
}
