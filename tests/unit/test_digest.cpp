// File digest: digests cross-checked with md5sum and with one-shot EVP digests, the reads it
// makes (counted by interposing read(2) in this test binary), the failures with their texts on
// each channel, and the hashing threads gone again after every call.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "audit_crypto.h"
#include "capture_output.h"
#include "dax_test.h"

namespace {

constexpr size_t BLOCK = 1 << 20;

// Reads of a whole block are the digest's; the interposer below counts them and can change the
// file or fail a read in between.
std::atomic<bool> counting{false};
std::vector<size_t> block_reads;
std::function<int(int call)> before_block_read; // returns an errno to fail that read, or 0

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    if (counting && count == BLOCK) {
        int call = static_cast<int>(block_reads.size());
        int fail = before_block_read ? before_block_read(call) : 0;
        if (fail) {
            block_reads.push_back(0);
            errno = fail;
            return -1;
        }
        ssize_t n = syscall(SYS_read, fd, buf, count);
        block_reads.push_back(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
    return syscall(SYS_read, fd, buf, count);
}

namespace {

namespace fs = std::filesystem;
using sign_test::capture;

std::string hex(const unsigned char *d)
{
    char s[33];
    for (int i = 0; i < 16; i++)
        snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

std::string md5sum(const std::string &path)
{
    dax_test::run_result r = dax_test::run({"/usr/bin/md5sum", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 32);
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string one_shot(const std::string &data, const EVP_MD *md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    return audit_hex(out, len);
}

// The threads of this process, from the kernel's count.
int thread_count()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    fclose(f);
    return n;
}

struct digest_call {
    int result;
    std::string digest;
    std::vector<size_t> reads;
};

digest_call digest_counted(const std::string &path)
{
    unsigned char d[16];
    memset(d, 0xee, sizeof d);
    block_reads.clear();
    counting = true;
    int rc = gen_md5(path.c_str(), d);
    counting = false;
    return {rc, hex(d), block_reads};
}

class Digest : public ::testing::Test {
  protected:
    dax_test::temp_root root{false};
    std::string file(const std::string &name) const { return root.dir + "/" + name; }
    void TearDown() override { before_block_read = nullptr; }
};

TEST_F(Digest, MatchesMd5sumAndReadsOnlyWhatTheSizeSays)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    struct Case {
        const char *name;
        size_t size;
        std::vector<size_t> reads;
    };
    static const Case cases[] = {
        {"empty", 0, {}},
        {"one byte", 1, {1}},
        {"block less one", BLOCK - 1, {BLOCK - 1}},
        {"exactly one block", BLOCK, {BLOCK}},
        {"one block and a byte", BLOCK + 1, {BLOCK, 1}},
        {"several blocks", 3 * BLOCK + 17, {BLOCK, BLOCK, BLOCK, 17}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.name);
        dax_test::write_file(path, random_bytes(c.size, seed));
        const int fds = sign_test::open_fds();
        digest_call got = digest_counted(path);
        EXPECT_EQ(sign_test::open_fds(), fds) << "a file left open";
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.digest, md5sum(path));
        EXPECT_EQ(got.reads, c.reads);
    }
}

TEST_F(Digest, FileThatGrowsWhileReadIsDigestedUpToItsSizeAndTheLastReadWhole)
{
    struct Case {
        const char *name;
        size_t size, growth;
        size_t digested; // bytes that the digest covers
    };
    static const Case cases[] = {
        // The first read already returns the grown bytes, and all of them are digested.
        {"grows within the first block", 100, 50, 150},
        // The size found at the start has been read after one block: the rest is not read.
        {"grows after a full block", BLOCK, 50, BLOCK},
        // The second read, still short of the size found at the start, returns the grown
        // bytes as well and is digested in full.
        {"grows in the last block", BLOCK + 10, 20, BLOCK + 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file("growing");
        std::string content = random_bytes(c.size + c.growth, 7);
        dax_test::write_file(path, content.substr(0, c.size));
        before_block_read = [&](int) {
            int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            std::string tail = content.substr(c.size);
            if (fd >= 0 && fs::file_size(path) == c.size) {
                EXPECT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
            }
            if (fd >= 0) close(fd);
            return 0;
        };
        digest_call got = digest_counted(path);
        before_block_read = nullptr;
        std::string expect_path = file("expected");
        dax_test::write_file(expect_path, content.substr(0, c.digested));
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.digest, md5sum(expect_path));
    }
}

TEST_F(Digest, DirectoryDigestsAsTheEmptyMessage)
{
    digest_call got = digest_counted(root.dir + "/var");
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.digest, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Digest, FailuresKeepTheDigestUntouchedAndSayWhyInTheLog)
{
    std::string missing = file("no such file");
    std::string unreadable = file("unreadable");
    dax_test::write_file(unreadable, "x", 0);
    std::string broken = file("read error");
    dax_test::write_file(broken, random_bytes(2 * BLOCK + 5, 3));
    std::string long_broken = file("late read error");
    dax_test::write_file(long_broken, random_bytes(12 * BLOCK + 5, 4));

    struct Case {
        const char *name;
        std::string path;
        int fail_read; // the block read that fails with EIO, or -1
        bool needs_non_root;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"missing file", missing, -1, false, 1, "failed to open file: " + missing},
        {"unreadable file", unreadable, -1, true, 1, "failed to open file: " + unreadable},
        // A read error must not pass off a digest of part of the file as the file's.
        {"read error in the middle", broken, 1, false, 5, "failed to read file: " + broken},
        // The blocks before it are being hashed on other threads when the read fails.
        {"read error after the ring went round", long_broken, 10, false, 5,
         "failed to read file: " + long_broken},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && geteuid() == 0) continue; // root reads mode-0 files
        before_block_read = [&](int call) { return call == c.fail_read ? EIO : 0; };
        digest_call got;
        int fds = 0;
        const int threads = thread_count();
        sign_test::captured io = capture(root.dir, [&] {
            fds = sign_test::open_fds();
            got = digest_counted(c.path);
            EXPECT_EQ(sign_test::open_fds(), fds) << "a file left open";
        });
        EXPECT_EQ(thread_count(), threads) << "a hashing thread left running";
        before_block_read = nullptr;
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.digest, std::string(32, 'e')) << "digest written on failure";
        EXPECT_EQ(io.out, "") << "nothing on standard output";
        EXPECT_TRUE(sign_test::logged_at(io.log, 4, c.text)) << io.log;
    }
}

// Both digests of one read, and the SHA-256 alone, against one-shot digests of the same bytes:
// files of one block or less are hashed by the caller, longer ones by threads through a ring
// of blocks that wraps around several times. No call leaves a thread or a descriptor behind.
TEST_F(Digest, BothDigestsEqualOneShotDigestsOfTheFile)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    static const size_t sizes[] = {
        0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK, 4 * BLOCK + 12345, 8 * BLOCK + 1,
        19 * BLOCK + 7,
    };
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string data = random_bytes(size, seed + static_cast<unsigned>(size));
        const std::string path = file("data");
        dax_test::write_file(path, data);
        const std::string md5 = one_shot(data, EVP_md5());
        const std::string sha = one_shot(data, EVP_sha256());
        const int fds = sign_test::open_fds();
        const int threads = thread_count();

        unsigned char d[AUDIT_MD5_LEN], s[AUDIT_SHA256_LEN];
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(gen_md5_fd(fd, path.c_str(), d, s), 0);
        close(fd);
        EXPECT_EQ(audit_hex(d, sizeof d), md5);
        EXPECT_EQ(audit_hex(s, sizeof s), sha);

        EXPECT_EQ(gen_md5(path.c_str(), d), 0);
        EXPECT_EQ(audit_hex(d, sizeof d), md5);

        memset(s, 0, sizeof s);
        EXPECT_EQ(audit_sha256_file(path.c_str(), s), 0);
        EXPECT_EQ(audit_hex(s, sizeof s), sha);

        EXPECT_EQ(sign_test::open_fds(), fds) << "a file left open";
        EXPECT_EQ(thread_count(), threads) << "a hashing thread left running";
    }
}

// A real read failure after several whole blocks, without interposing: this process's own
// memory read through /proc/self/mem, over a mapping of a file that ends before the mapping
// does. The pages past the file's end cannot be read (EIO), so the reads give the file's
// blocks and then fail, while the blocks before are being hashed.
TEST_F(Digest, Sha256FailsWhenTheReadFailsAfterSeveralBlocks)
{
    const size_t size = 21 * BLOCK / 2; // past the ring: places in it are read into again
    const std::string path = file("mapped");
    dax_test::write_file(path, random_bytes(size, 11));
    int file_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    const size_t span = 12 * BLOCK;
    void *map = mmap(nullptr, span, PROT_READ, MAP_SHARED, file_fd, 0);
    close(file_fd);
    ASSERT_NE(map, MAP_FAILED);
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    ASSERT_EQ(lseek(mem, static_cast<off_t>(reinterpret_cast<uintptr_t>(map)), SEEK_SET),
              static_cast<off_t>(reinterpret_cast<uintptr_t>(map)));
    const int threads = thread_count();
    unsigned char out[AUDIT_SHA256_LEN];
    memset(out, 0xee, sizeof out);
    EXPECT_EQ(audit_sha256_fd(mem, out), -EIO);
    EXPECT_EQ(audit_hex(out, sizeof out), std::string(64, 'e')) << "digest written on failure";
    EXPECT_EQ(thread_count(), threads) << "a hashing thread left running";
    close(mem);
    munmap(map, span);
}

// A descriptor that cannot be read at all (opened for writing): both digests fail with the
// read's text, and neither output is written.
TEST_F(Digest, BothDigestsFailOnADescriptorThatCannotBeRead)
{
    const std::string path = file("write only");
    dax_test::write_file(path, random_bytes(3 * BLOCK, 5));
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned char d[AUDIT_MD5_LEN], s[AUDIT_SHA256_LEN];
    memset(d, 0xee, sizeof d);
    memset(s, 0xee, sizeof s);
    int rc = 0;
    sign_test::captured io = capture(root.dir, [&] { rc = gen_md5_fd(fd, path.c_str(), d, s); });
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(io.out, "") << "nothing on standard output";
    EXPECT_TRUE(sign_test::logged_at(io.log, 4, "failed to read file: " + path)) << io.log;
    EXPECT_EQ(audit_hex(d, sizeof d), std::string(32, 'e'));
    EXPECT_EQ(audit_hex(s, sizeof s), std::string(64, 'e'));
    EXPECT_EQ(audit_sha256_fd(fd, s), -EBADF);
    close(fd);
}

// About 4.3 GB of mostly holes: the sizes and counts past 4 GiB must stay 64-bit. Digesting it
// takes several seconds; the expected digest was taken once with md5sum on the same file
// rather than on every run.
TEST_F(Digest, FileLargerThan4GiBIsDigestedWhole)
{
    std::string path = file("large");
    const off_t size = (off_t{1} << 32) + 3 * BLOCK + 123;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    // Marks at the start, across the 4 GiB line and at the very end.
    const std::string mark = "mark";
    for (off_t at : {off_t{0}, (off_t{1} << 32) - 2, size - 4})
        ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), 4);
    close(fd);
    struct file_guard {
        std::string p;
        ~file_guard() { unlink(p.c_str()); }
    } guard{path};

    digest_call got = digest_counted(path);
    EXPECT_EQ(got.result, 0);
    uint64_t total = 0;
    for (size_t n : got.reads)
        total += n;
    EXPECT_EQ(total, static_cast<uint64_t>(size));
    EXPECT_EQ(got.digest, "39d6de534c1935ccc7e27d1811ea6196");
}

} // namespace
