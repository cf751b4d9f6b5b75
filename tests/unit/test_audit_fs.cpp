// The temporary-file-and-rename write and the durable copy: modes under any umask, a target
// that is kept or replaced (a planted symlink replaced, never followed), long target names,
// no partial or stray file after any failure, the digests of what was written, and a copy
// that is not the file its digest names never taking its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::read_file;
using dax_test::write_file;

namespace {

std::string pattern(size_t n)
{
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; i++) s += static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Sets the umask while it lives.
struct umask_scope {
    mode_t old;
    explicit umask_scope(mode_t m) : old(umask(m)) {}
    ~umask_scope() { umask(old); }
};

class TempWrite : public ::testing::Test {
  protected:
    dax_test::temp_root root{false};
    std::string dir = root.dir + "/out";
    std::string target = dir + "/r.xml";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(TempWrite, ModesAndTheTargetKeptOrReplaced)
{
    enum existing { none, file, symlink_to_victim };
    struct Case {
        const char *label;
        mode_t mode;
        unsigned flags;
        mode_t mask;
        existing before;
        int rc;
        mode_t want_mode; // of the target afterwards
        const char *want; // content of the target afterwards
    };
    static const Case cases[] = {
        {"a plain create under 022", 0666, 0, 022, none, 0, 0644, "new"},
        {"a plain create under 077", 0666, 0, 077, none, 0, 0600, "new"},
        {"an exact mode whatever the umask", 0644, AUDIT_FS_EXACT_MODE, 077, none, 0, 0644, "new"},
        {"an exact private mode under umask 0", 0600, AUDIT_FS_EXACT_MODE, 0, none, 0, 0600, "new"},
        {"an existing file is replaced whole", 0666, 0, 022, file, 0, 0644, "new"},
        {"a symlink is replaced, not followed", 0666, 0, 022, symlink_to_victim, 0, 0644, "new"},
        {"no-replace keeps an existing file", 0600, AUDIT_FS_EXACT_MODE | AUDIT_FS_NO_REPLACE, 022,
         file, -EEXIST, 0600, "an older and longer content"},
        {"no-replace keeps a symlink", 0600, AUDIT_FS_NO_REPLACE, 022, symlink_to_victim, -EEXIST,
         0, "precious"},
        {"no-replace writes a new file", 0600, AUDIT_FS_EXACT_MODE | AUDIT_FS_NO_REPLACE, 022, none,
         0, 0600, "new"},
    };
    std::string victim = root.dir + "/victim";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(victim, "precious", 0600);
        if (c.before == file) write_file(target, "an older and longer content", 0600);
        if (c.before == symlink_to_victim) {
            ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
        }
        const char *step = nullptr;
        {
            umask_scope u(c.mask);
            EXPECT_EQ(audit_fs_write_file(target.c_str(), "new", 3, c.mode, c.flags, &step), c.rc);
        }
        EXPECT_EQ(read_file(target), c.want);
        EXPECT_EQ(read_file(victim), "precious");
        if (c.want_mode) {
            EXPECT_EQ(mode_of(target), S_IFREG | c.want_mode);
        }
        if (c.rc) {
            EXPECT_STREQ(step, "rename");
        }
        EXPECT_EQ(dax_test::dir_entries(dir), std::vector<std::string>{"r.xml"});
    }
}

// A target whose name is as long as a name may be still gets its temporary file beside it.
TEST_F(TempWrite, LongestTargetNameFits)
{
    std::string longest = dir + "/" + std::string(NAME_MAX - 4, 'n') + ".pdf";
    ASSERT_EQ(audit_fs_write_file(longest.c_str(), "x", 1, 0644), 0);
    EXPECT_EQ(read_file(longest), "x");
    EXPECT_EQ(dax_test::dir_entries(dir).size(), 1u);
}

// How the report and the renderings are made: whoever writes opens the temporary path by name;
// the target appears only at the commit, and nothing stays when the file is abandoned.
TEST_F(TempWrite, WriterByPathThenCommitOrAbandon)
{
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abandon");
        write_file(target, "old");
        {
            audit_temp_file out;
            ASSERT_EQ(out.open(target.c_str(), 0644, AUDIT_FS_EXACT_MODE), 0);
            EXPECT_EQ(fs::path(out.path()).parent_path(), fs::path(dir));
            EXPECT_EQ(fs::path(out.path()).filename().string().rfind(".dax.", 0), 0u);
            write_file(out.path(), "rendered");
            EXPECT_EQ(read_file(target), "old");
            if (commit) {
                EXPECT_EQ(out.commit(), 0);
            }
        }
        EXPECT_EQ(read_file(target), commit ? "rendered" : "old");
        EXPECT_EQ(dax_test::dir_entries(dir), std::vector<std::string>{"r.xml"});
    }
}

// A tracked process notes each temporary file while it exists, so that another process can
// remove what it left if it dies: committed and abandoned files leave their slots free, and a
// file opened when every slot is taken is simply not noted.
TEST_F(TempWrite, TemporariesAreNotedWhileTheyExist)
{
    audit_temp_registry registry{};
    audit_fs_track_temporaries(&registry);
    auto noted = [&] {
        std::vector<std::string> out;
        for (const auto &slot : registry.slots)
            if (slot.used) out.emplace_back(slot.path);
        return out;
    };
    {
        audit_temp_file a, b;
        ASSERT_EQ(a.open(target.c_str(), 0644), 0);
        ASSERT_EQ(b.open((dir + "/s.xml").c_str(), 0644), 0);
        EXPECT_EQ(noted(), (std::vector<std::string>{a.path(), b.path()}));
        EXPECT_EQ(a.commit(), 0);
        EXPECT_EQ(noted(), std::vector<std::string>{b.path()});
        b.abandon();
        EXPECT_TRUE(noted().empty());
    }
    {
        std::vector<audit_temp_file> many(std::size(registry.slots) + 1);
        for (size_t i = 0; i < many.size(); i++)
            ASSERT_EQ(many[i].open((dir + "/m" + std::to_string(i)).c_str(), 0644), 0);
        EXPECT_EQ(noted().size(), std::size(registry.slots));
    }
    EXPECT_TRUE(noted().empty());
    audit_fs_track_temporaries(nullptr);
    EXPECT_EQ(dax_test::dir_entries(dir), std::vector<std::string>{"r.xml"});
}

TEST_F(TempWrite, FailuresLeaveNothingBehindAndNameTheStep)
{
    fs::create_directories(dir + "/full/sub");
    struct Case {
        const char *label;
        std::string target;
        int rc;
        const char *step;
    };
    const Case cases[] = {
        {"no directory", dir + "/missing/r.xml", -ENOENT, "create temporary file"},
        {"a directory as the target's name", dir + "/", -EISDIR, "target name"},
        {"an empty target", "", -ENOENT, "target name"},
        {"a directory with content at the target", dir + "/full", -EISDIR, "rename"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const char *step = nullptr;
        EXPECT_EQ(audit_fs_write_file(c.target.c_str(), "x", 1, 0644, 0, &step), c.rc);
        EXPECT_STREQ(step, c.step);
        EXPECT_EQ(dax_test::dir_entries(dir), std::vector<std::string>{"full"});
    }
}

class CopyDurably : public ::testing::Test {
  protected:
    dax_test::temp_root root{false};
    std::string src = root.dir + "/src";
    std::string out = root.dir + "/out";
    void SetUp() override { fs::create_directories(out); }
};

TEST_F(CopyDurably, CopiesBytesExactly)
{
    struct Case {
        const char *label;
        size_t size;
    };
    static const Case cases[] = {{"empty", 0}, {"small", 17}, {"several blocks", 3 << 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string content = pattern(c.size);
        write_file(src, content, 0600);
        std::string dst = out + "/r.xml";
        std::string why;
        ASSERT_EQ(copy_file_durably(src.c_str(), dst.c_str(), &why), 0) << why;
        EXPECT_EQ(read_file(dst), content);
        struct stat st;
        ASSERT_EQ(stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(dax_test::dir_entries(out), std::vector<std::string>{"r.xml"});
    }
}

TEST_F(CopyDurably, ReplacesAnExistingTargetAndAPlantedSymlink)
{
    write_file(src, "new report\n");
    std::string dst = out + "/r.xml";
    write_file(dst, "an older, longer report that must not leave its tail behind\n");
    ASSERT_EQ(copy_file_durably(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(read_file(dst), "new report\n");

    // A symlink at the target is replaced; the file it points at is never written.
    std::string victim = root.dir + "/victim";
    write_file(victim, "precious\n");
    ASSERT_EQ(unlink(dst.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);
    ASSERT_EQ(copy_file_durably(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(read_file(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dst), "new report\n");
}

TEST_F(CopyDurably, FailuresLeaveNothingBehind)
{
    write_file(src, "x");
    fs::create_directories(out + "/adir");
    struct Case {
        const char *label;
        std::string source, target;
        int err;
        const char *step;
    };
    const Case cases[] = {
        {"missing source", root.dir + "/nope", out + "/a.xml", -ENOENT, "open source"},
        {"source is a directory", out, out + "/a.xml", -EISDIR, "open source"},
        {"missing target directory", src, out + "/missing/a.xml", -ENOENT, "create temporary file"},
        {"target is a directory", src, out + "/adir", -EISDIR, "rename"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string why;
        EXPECT_EQ(copy_file_durably(c.source.c_str(), c.target.c_str(), &why), c.err);
        EXPECT_EQ(why.rfind(c.step, 0), 0u) << why;
        EXPECT_EQ(dax_test::dir_entries(out), std::vector<std::string>{"adir"});
    }
}

TEST_F(TempWrite, DigestsWhatWasWrittenInPieces)
{
    std::string content = pattern((3 << 20) + 5);
    audit_temp_file out;
    ASSERT_EQ(out.open(target.c_str(), 0644, AUDIT_FS_DIGEST), 0);
    // Pieces of every size, as the report's writer hands them on.
    for (size_t at = 0, n = 1; at < content.size(); at += n, n = n * 3 + 1)
        ASSERT_EQ(out.write(content.data() + at, std::min(n, content.size() - at)), 0);
    EXPECT_EQ(out.digest(), nullptr) << "no digest before the commit";
    ASSERT_EQ(out.commit(), 0);
    ASSERT_NE(out.digest(), nullptr);
    unsigned char sha256[AUDIT_SHA256_LEN], md5[AUDIT_MD5_LEN], sha_too[AUDIT_SHA256_LEN];
    audit_sha256(content.data(), content.size(), sha256);
    unique_fd in(open(target.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(gen_md5_fd(in.get(), target.c_str(), md5, sha_too), 0);
    EXPECT_EQ(audit_hex(out.digest()->sha256, AUDIT_SHA256_LEN), audit_hex(sha256, sizeof sha256));
    EXPECT_EQ(audit_hex(out.digest()->md5, AUDIT_MD5_LEN), audit_hex(md5, sizeof md5));
    EXPECT_EQ(read_file(target), content);
}

TEST_F(CopyDurably, ACheckedCopyArrivesOnlyAsTheBytesItsDigestNames)
{
    std::string content = pattern(70000);
    write_file(src, content, 0600);
    unsigned char right[AUDIT_SHA256_LEN];
    audit_sha256(content.data(), content.size(), right);
    unsigned char wrong[AUDIT_SHA256_LEN];
    std::copy(std::begin(right), std::end(right), wrong);
    wrong[31] ^= 1;
    unique_fd dir(open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    std::string why;
    ASSERT_EQ(copy_file_durably_at(src.c_str(), dir.get(), "r.xml", (out + "/r.xml").c_str(),
                                   &why, right),
              0)
        << why;
    EXPECT_EQ(read_file(out + "/r.xml"), content);
    // A source changed since its digest was taken: the earlier copy stays, nothing else.
    EXPECT_EQ(copy_file_durably_at(src.c_str(), dir.get(), "r.xml", (out + "/r.xml").c_str(),
                                   &why, wrong),
              -EIO);
    EXPECT_EQ(why.rfind("check copy", 0), 0u) << why;
    EXPECT_EQ(read_file(out + "/r.xml"), content);
    EXPECT_EQ(dax_test::dir_entries(out), std::vector<std::string>{"r.xml"});
}

} // namespace

namespace {

// An input that must be a regular file: anything else is told apart at once, without reading
// it, without waiting on it and without following a link to what it points at.
TEST(OpenRegular, RefusesAllButARegularFileAtOnce)
{
    dax_test::temp_root root{false};
    std::string dir = root.dir + "/in";
    fs::create_directories(dir + "/dir");
    write_file(dir + "/file", "1 - text\n");
    write_file(dir + "/secret", "key\n");
    fs::create_symlink(dir + "/secret", dir + "/link");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    struct Case {
        const char *name;
        int err;          // 0: opened
        const char *what; // what the path is instead
    };
    static const Case cases[] = {
        {"file", 0, nullptr},
        {"link", ELOOP, "a symbolic link"},
        {"fifo", EINVAL, "a FIFO"},
        {"dir", EISDIR, "a directory"},
        {"/dev/null", EINVAL, "a device"},
        {"missing", ENOENT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.name[0] == '/' ? c.name : dir + "/" + c.name;
        unique_fd fd;
        const char *what = "unset";
        int rc = audit_fs_open_regular(path.c_str(), &fd, &what);
        EXPECT_EQ(rc, -c.err);
        if (c.err) {
            EXPECT_FALSE(fd);
            EXPECT_STREQ(what, c.what);
            continue;
        }
        ASSERT_TRUE(fd);
        // Blocking again, as a reader of a regular file expects.
        EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
        char buf[16] = {};
        EXPECT_EQ(read(fd.get(), buf, sizeof buf), 9);
    }
}

} // namespace
