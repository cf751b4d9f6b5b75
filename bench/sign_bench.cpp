// Sign-request benchmark driver: one sign request handled as the daemon's worker handles it
// (MD5 and SHA-256 of the file, the signature file and the signed manifest beside it), under the
// root that DAXAUDIT_ROOT names. With --one-thread instead, the anchor that the request's digests
// are held against on a small machine: both digests of the same file fed one after the other by
// one thread, in the same 1 MiB reads. Prints the file's MD5 and SHA-256 like md5sum and
// sha256sum print them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "audit_crypto.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"

namespace {

int one_thread(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    EVP_MD_CTX *md5 = EVP_MD_CTX_new(), *sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::vector<unsigned char> block(1 << 20);
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) {
        EVP_DigestUpdate(md5, block.data(), static_cast<size_t>(n));
        EVP_DigestUpdate(sha, block.data(), static_cast<size_t>(n));
    }
    close(fd);
    unsigned char m[EVP_MAX_MD_SIZE], s[EVP_MAX_MD_SIZE];
    unsigned int ml = 0, sl = 0;
    EVP_DigestFinal_ex(md5, m, &ml);
    EVP_DigestFinal_ex(sha, s, &sl);
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha);
    printf("%s  %s\n%s  %s\n", audit_hex(m, ml).c_str(), path, audit_hex(s, sl).c_str(), path);
    return n < 0 ? 1 : 0;
}

int sign_request(const char *passphrase_file, const char *dir, const char *name)
{
    if (audit_passphrase_load(passphrase_file) != 0) {
        fprintf(stderr, "sign_bench: cannot load the pass phrase from %s\n", passphrase_file);
        return 2;
    }
    const std::string sign = std::string(name) + "_sign.xml";
    const std::string args =
        std::string("[Path=") + dir + "][Report=" + name + "][Sign=" + sign + "]";
    audit_sign_file_job(0, args.c_str());
    // The request leaves its signature file, or nothing: no file, no figure (bench/sign checks
    // the digests in it and in the manifest).
    struct stat st;
    if (stat((std::string(dir) + "/" + sign).c_str(), &st) != 0) {
        fprintf(stderr, "sign_bench: no signature file for %s/%s\n", dir, name);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--one-thread") == 0) return one_thread(argv[2]);
    if (argc == 4) return sign_request(argv[1], argv[2], argv[3]);
    fprintf(stderr, "usage: sign_bench PASSPHRASE_FILE DIR NAME | sign_bench --one-thread FILE\n");
    return 2;
}
