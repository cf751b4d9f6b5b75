// File digests: the MD5 that reports and sign requests are signed with and the SHA-256 of the
// manifests, both from one read of the file. The calling thread reads 1 MiB blocks into a ring of
// eight and hands each block to one hashing thread per digest, so that the next reads and both
// hashes run side by side and two digests take the time of the slower one. A file that fits in
// one block is hashed on the calling thread alone.
#include "audit_crypto.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audit_fs.h"
#include "audit_log.h"
#include "handles.h"

namespace {

constexpr size_t DIGEST_BLOCK = 1 << 20;
// Blocks read ahead of the slower hash. Three would do on an idle machine (one read while the
// hashers work on the two before it); on a busy one a thread that waits is woken late, and
// eight blocks keep the slower hash fed through that (1 GiB with both digests under a load
// of 19 on 15 cores: 1.81 s with three, 1.64 s with eight, md5sum 1.87 s).
constexpr uint64_t DIGEST_RING = 8;
constexpr int DIGEST_MAX = 2;
// EVP hashing needs little stack; the default 8 MiB would count against a worker's address
// space limit for nothing.
constexpr size_t HASHER_STACK = 256 << 10;

// The step that ended a digest. Steps are ordered as a one-thread loop would run them (read
// block k, then hash it with each digest in turn, then read block k + 1), and the first failed
// step in that order is the one reported, whichever thread met it first.
struct digest_failure {
    enum kind_t { NONE, NO_MEMORY, READ, UPDATE } kind = NONE;
    int digest = -1; // UPDATE: index of the digest whose step failed
    int err = 0;     // errno of the failed step
    uint64_t order = UINT64_MAX;
};

uint64_t read_order(uint64_t block) { return block * (DIGEST_MAX + 1); }
uint64_t update_order(uint64_t block, int d) { return read_order(block) + 1 + d; }

struct digest_run {
    int fd = -1;
    uint64_t limit = 0;      // stop reading once this many bytes were read
    bool dir_is_empty = false; // a directory's failing read ends the file instead of failing
    EVP_MD_CTX *ctx[DIGEST_MAX] = {};
    bool threaded[DIGEST_MAX] = {};
    malloc_ptr ring;

    // Shared with the hashers, under m.
    std::mutex m;
    std::condition_variable filled; // a block was published, or the reading ended
    std::condition_variable freed;  // a hasher is done with a block, or failed
    size_t len[DIGEST_RING] = {};
    uint64_t published = 0;          // blocks handed to the hashers
    uint64_t hashed[DIGEST_MAX] = {}; // blocks each hasher is done with
    bool ended = false;              // nothing more will be published
    bool stop = false;               // a hasher failed: read no further
    digest_failure failure;

    char *block(uint64_t k) const { return ring.get() + (k % DIGEST_RING) * DIGEST_BLOCK; }

    // Under m.
    void fail(digest_failure::kind_t kind, int digest, int err, uint64_t order)
    {
        if (order >= failure.order) return;
        failure.kind = kind;
        failure.digest = digest;
        failure.err = err;
        failure.order = order;
    }
};

struct hasher_arg {
    digest_run *run;
    int d;
};

// One digest's thread: every published block in order, until the reading ended and all are
// hashed, or a step of its own failed. The blocks published before a failure are all hashed,
// so that the failure reported is the one a one-thread loop would have met.
void *hasher_main(void *p)
{
    const hasher_arg a = *static_cast<hasher_arg *>(p);
    digest_run &r = *a.run;
    for (uint64_t k = 0;; k++) {
        size_t n;
        {
            std::unique_lock lock(r.m);
            r.filled.wait(lock, [&] { return r.published > k || r.ended; });
            if (r.published <= k) return nullptr;
            n = r.len[k % DIGEST_RING];
        }
        // The block is ours until hashed[d] passes it: the reader does not refill it before.
        bool ok = EVP_DigestUpdate(r.ctx[a.d], r.block(k), n) == 1;
        int err = errno;
        {
            std::lock_guard lock(r.m);
            if (ok) {
                r.hashed[a.d] = k + 1;
            } else {
                r.fail(digest_failure::UPDATE, a.d, err, update_order(k, a.d));
                r.stop = true;
            }
        }
        r.freed.notify_one();
        if (!ok) return nullptr;
    }
}

// Reads one block (less only at the end of the file). Returns the bytes read, 0 at the end,
// -errno on failure.
ssize_t read_block(const digest_run &r, char *buf)
{
    ssize_t n = audit_read_full(r.fd, buf, DIGEST_BLOCK);
    // A directory opens but cannot be read: it ends like an empty file where the caller says so.
    return n == -EISDIR && r.dir_is_empty ? 0 : n;
}

// Starts a hashing thread for each wanted digest; a digest whose thread cannot be had is
// hashed by the reader instead. Signals stay with the daemon's own threads.
int start_hashers(digest_run &r, pthread_t *threads, hasher_arg *args)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, HASHER_STACK);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int started = 0;
    for (int d = 0; d < DIGEST_MAX; d++) {
        if (!r.ctx[d]) continue;
        args[started] = {&r, d};
        if (pthread_create(&threads[started], &attr, hasher_main, &args[started]) == 0) {
            r.threaded[d] = true;
            started++;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

// Is block k's place in the ring free: has every hashing thread done with the block that held
// it? Under m.
bool slot_free(const digest_run &r, uint64_t k)
{
    for (int d = 0; d < DIGEST_MAX; d++)
        if (r.threaded[d] && r.hashed[d] + DIGEST_RING <= k) return false;
    return true;
}

// Feeds the file's bytes to every digest of r, reading until the end or until r.limit bytes
// were read (a read that passes the limit is hashed whole). 0, or -1 with r.failure set. Every
// thread started here has ended when it returns.
int digest_stream(digest_run &r)
{
    r.ring.reset(static_cast<char *>(aligned_alloc(4096, DIGEST_RING * DIGEST_BLOCK)));
    if (!r.ring) {
        r.failure.kind = digest_failure::NO_MEMORY;
        r.failure.err = ENOMEM;
        return -1;
    }
    pthread_t threads[DIGEST_MAX];
    hasher_arg args[DIGEST_MAX];
    int nthreads = 0;
    uint64_t count = 0;
    for (uint64_t k = 0;; k++) {
        if (nthreads > 0) {
            std::unique_lock lock(r.m);
            r.freed.wait(lock, [&] { return r.stop || slot_free(r, k); });
            if (r.stop) break;
        }
        char *buf = r.block(k);
        ssize_t n = read_block(r, buf);
        if (n < 0) {
            std::lock_guard lock(r.m);
            r.fail(digest_failure::READ, -1, static_cast<int>(-n), read_order(k));
            break;
        }
        if (n == 0) break;
        count += static_cast<uint64_t>(n);
        const bool last = count >= r.limit;
        // Threads pay off from the second block on; a file of one block never starts them.
        if (k == 0 && !last && static_cast<size_t>(n) == DIGEST_BLOCK)
            nthreads = start_hashers(r, threads, args);
        bool ok = true;
        for (int d = 0; d < DIGEST_MAX && ok; d++) {
            if (!r.ctx[d] || r.threaded[d]) continue;
            if (EVP_DigestUpdate(r.ctx[d], buf, static_cast<size_t>(n)) != 1) {
                std::lock_guard lock(r.m);
                r.fail(digest_failure::UPDATE, d, errno, update_order(k, d));
                ok = false;
            }
        }
        if (nthreads > 0) {
            {
                std::lock_guard lock(r.m);
                r.len[k % DIGEST_RING] = static_cast<size_t>(n);
                r.published = k + 1;
            }
            r.filled.notify_all();
        }
        if (!ok || last) break;
    }
    {
        std::lock_guard lock(r.m);
        r.ended = true;
    }
    r.filled.notify_all();
    for (int i = 0; i < nthreads; i++)
        pthread_join(threads[i], nullptr);
    return r.failure.kind == digest_failure::NONE ? 0 : -1;
}

// The digest steps report through the system's error printer and the log.
void md5_step_failed(const char *step)
{
    perror(step);
    AUDIT_LOG(4, "\"%s\"", step);
}

// Makes out[len] from a finished context. 0 on success.
int digest_final(EVP_MD_CTX *ctx, unsigned char *out, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &md_len) != 1 || md_len != len) return -1;
    memcpy(out, md, len);
    return 0;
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
        AUDIT_LOG(4, "failed to open file: %s", path);
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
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
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        digest_run run;
        run.fd = fd;
        run.limit = size;
        run.dir_is_empty = true;
        run.ctx[0] = ctx.get();
        run.ctx[1] = sha_ctx.get();
        if (digest_stream(run) != 0) {
            const digest_failure &f = run.failure;
            switch (f.kind) {
            case digest_failure::READ:
                // A digest of part of the file is not the file's: no signature may carry it.
                AUDIT_LOG(4, "failed to read file: %s", path);
                return 5;
            case digest_failure::UPDATE:
                if (f.digest == 0) {
                    errno = f.err;
                    md5_step_failed("MD5_Update");
                } else {
                    AUDIT_LOG(4, "gen_md5: SHA-256 of '%s' failed", path);
                }
                return 3;
            default:
                AUDIT_LOG(4, "gen_md5: no memory for the read block of '%s'", path);
                return 3;
            }
        }
    }
    unsigned char out[AUDIT_MD5_LEN];
    if (digest_final(ctx.get(), out, AUDIT_MD5_LEN) != 0) {
        md5_step_failed("MD5_Final");
        return 4;
    }
    unsigned char sha_out[AUDIT_SHA256_LEN] = {};
    if (sha_ctx && digest_final(sha_ctx.get(), sha_out, AUDIT_SHA256_LEN) != 0) {
        AUDIT_LOG(4, "gen_md5: SHA-256 of '%s' failed", path);
        return 4;
    }
    if (sha256) memcpy(sha256, sha_out, AUDIT_SHA256_LEN);
    memcpy(digest, out, AUDIT_MD5_LEN);
    return 0;
}

int audit_sha256_fd(int fd, unsigned char *out)
{
    evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return -ENOMEM;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    digest_run run;
    run.fd = fd;
    run.limit = UINT64_MAX;
    run.ctx[1] = ctx.get();
    if (digest_stream(run) != 0) {
        switch (run.failure.kind) {
        case digest_failure::READ: return -run.failure.err;
        case digest_failure::UPDATE: return -EIO;
        default: return -ENOMEM;
        }
    }
    unsigned char md[AUDIT_SHA256_LEN];
    if (digest_final(ctx.get(), md, AUDIT_SHA256_LEN) != 0) return -EIO;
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
