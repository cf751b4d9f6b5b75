// Digests, hex and key fingerprints: the MD5 of a whole file that reports and sign requests
// are signed with (read in 1 MiB blocks), the one hex encoding of digests and signatures, and
// the SHA-256 fingerprint by which a public key is named.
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

namespace {

constexpr size_t AUDIT_MD5_BLOCK = 1 << 20;

// The digest steps report through the system's error printer and the log.
void md5_step_failed(const char *step)
{
    perror(step);
    AUDIT_LOG(4, "\"%s\"", step);
}

} // namespace

int gen_md5(const char *path, unsigned char *digest)
{
    unique_fd file(open(path, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    return gen_md5_fd(file.get(), path, digest);
}

int gen_md5_fd(int fd, const char *path, unsigned char *digest, unsigned char *sha256)
{
    if (fd < 0) {
        printf("failed to open file: %s", path);
        fflush(stdout);
        AUDIT_LOG(4, "failed to open file: %s", path);
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        printf("failed to get file size: %s", path);
        fflush(stdout);
        AUDIT_LOG(4, "failed to get file size: %s", path);
        return -1;
    }
    evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        md5_step_failed("MD5_Init");
        return 2;
    }
    evp_md_ctx_ptr sha_ctx;
    if (sha256) {
        sha_ctx.reset(EVP_MD_CTX_new());
        if (!sha_ctx || EVP_DigestInit_ex(sha_ctx.get(), EVP_sha256(), nullptr) != 1) {
            AUDIT_LOG(4, "gen_md5: SHA-256 of '%s' cannot be started", path);
            return 2;
        }
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > 0) {
        malloc_ptr block(static_cast<char *>(malloc(AUDIT_MD5_BLOCK)));
        if (!block) {
            AUDIT_LOG(4, "gen_md5: no memory for the read block of '%s'", path);
            return 3;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        uint64_t count = 0;
        do {
            ssize_t n = read(fd, block.get(), AUDIT_MD5_BLOCK);
            if (n < 0 && errno == EINTR) continue;
            // A directory opens but cannot be read: it digests as the empty message. Any other
            // failed read would leave a digest of part of the file, which no signature may
            // carry.
            if (n < 0 && errno != EISDIR) {
                printf("failed to read file: %s", path);
                fflush(stdout);
                AUDIT_LOG(4, "failed to read file: %s", path);
                return 5;
            }
            if (n <= 0) break;
            if (EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(n)) != 1) {
                md5_step_failed("MD5_Update");
                return 3;
            }
            if (sha_ctx &&
                EVP_DigestUpdate(sha_ctx.get(), block.get(), static_cast<size_t>(n)) != 1) {
                AUDIT_LOG(4, "gen_md5: SHA-256 of '%s' failed", path);
                return 3;
            }
            count += static_cast<uint64_t>(n);
        } while (count < size);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &out_len) != 1 || out_len != AUDIT_MD5_LEN) {
        md5_step_failed("MD5_Final");
        return 4;
    }
    if (sha_ctx) {
        unsigned char sha_out[EVP_MAX_MD_SIZE];
        unsigned int sha_len = 0;
        if (EVP_DigestFinal_ex(sha_ctx.get(), sha_out, &sha_len) != 1 ||
            sha_len != AUDIT_SHA256_LEN) {
            AUDIT_LOG(4, "gen_md5: SHA-256 of '%s' failed", path);
            return 4;
        }
        memcpy(sha256, sha_out, AUDIT_SHA256_LEN);
    }
    memcpy(digest, out, AUDIT_MD5_LEN);
    return 0;
}

int audit_sha256_fd(int fd, unsigned char *out)
{
    evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return -ENOMEM;
    malloc_ptr block(static_cast<char *>(malloc(AUDIT_MD5_BLOCK)));
    if (!block) return -ENOMEM;
    for (;;) {
        ssize_t n = read(fd, block.get(), AUDIT_MD5_BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(n)) != 1) return -EIO;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != AUDIT_SHA256_LEN) return -EIO;
    memcpy(out, md, AUDIT_SHA256_LEN);
    return 0;
}

int audit_sha256_file(const char *path, unsigned char *out)
{
    unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return -errno;
    struct stat st;
    if (fstat(file.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    return audit_sha256_fd(file.get(), out);
}

void audit_sha256(const void *data, size_t size, unsigned char *out)
{
    unsigned int len = 0;
    EVP_Digest(data, size, out, &len, EVP_sha256(), nullptr);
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
