// The forgetting file system itself: what storage holds after each kind of call and force, so
// that the power-cut tests rest on a model that loses exactly what a real power cut may lose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "crash_fs.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using crash_test::crash_fs;

namespace {

class CrashFs : public ::testing::Test {
  public:
    void SetUp() override
    {
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no usable /dev/fuse: power cuts cannot be modelled here";
        char tmpl[] = "/tmp/daxtest-crashfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out = dir + ".out";
    }
    void TearDown() override
    {
        cfs.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(out, ec);
    }
    bool mount()
    {
        cfs = std::make_unique<crash_fs>();
        std::string why = cfs->mount(dir);
        if (!why.empty()) ADD_FAILURE() << why;
        return why.empty();
    }
    // What storage holds at crash point k, as a file's content (nullopt: no such name).
    std::optional<std::string> after(size_t k, const std::string &name)
    {
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directory(out);
        EXPECT_EQ(cfs->materialise(k, out), "");
        std::string p = out + "/" + name;
        if (!dax_test::exists(p)) return std::nullopt;
        return dax_test::read_file(p);
    }
    void put(const std::string &name, const std::string &text, bool force)
    {
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (force) {
            ASSERT_EQ(fsync(fd), 0);
        }
        close(fd);
    }
    void force_dir(const std::string &name = ".")
    {
        int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }

    std::string dir, out;
    std::unique_ptr<crash_fs> cfs;
};

TEST_F(CrashFs, ContentAndNamesLastOnlyOnceForced)
{
    dax_test::write_file(dir + "/old", "before the mount\n");
    ASSERT_TRUE(mount());
    struct Case {
        const char *what;
        std::function<void(CrashFs &)> step;
        const char *name;
        std::optional<std::string> held; // at the crash point right after the step
    };
    static const Case cases[] = {
        {"a file there at the mount is on storage", [](CrashFs &) {}, "old",
         "before the mount\n"},
        {"a new file forced, its directory not: no name",
         [](CrashFs &t) { t.put("a", "one\n", true); }, "a", std::nullopt},
        {"the directory forced: the name with the forced bytes",
         [](CrashFs &t) { t.force_dir(); }, "a", "one\n"},
        {"bytes written over it and not forced: the forced bytes",
         [](CrashFs &t) { t.put("a", "two\n", false); t.force_dir(); }, "a", "one\n"},
        {"a name forced whose file never was: empty",
         [](CrashFs &t) { t.put("b", "never forced\n", false); t.force_dir(); }, "b", ""},
        {"renamed over an old file, directory not forced: the old file",
         [](CrashFs &t) {
             t.put("tmp", "new\n", true);
             ASSERT_EQ(rename((t.dir + "/tmp").c_str(), (t.dir + "/old").c_str()), 0);
         },
         "old", "before the mount\n"},
        {"the directory forced: the new file",
         [](CrashFs &t) { t.force_dir(); }, "old", "new\n"},
        {"removed, directory not forced: still there",
         [](CrashFs &t) { ASSERT_EQ(unlink((t.dir + "/a").c_str()), 0); }, "a", "one\n"},
        {"the directory forced: gone", [](CrashFs &t) { t.force_dir(); }, "a", std::nullopt},
        {"a file in a new directory, both forced, the parent not: gone",
         [](CrashFs &t) {
             ASSERT_EQ(mkdir((t.dir + "/d").c_str(), 0755), 0);
             t.put("d/f", "deep\n", true);
             t.force_dir("d");
         },
         "d/f", std::nullopt},
        {"the parent forced: there", [](CrashFs &t) { t.force_dir(); }, "d/f", "deep\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.step(*this);
        EXPECT_EQ(after(cfs->forces(), c.name), c.held);
    }
    // Every earlier point is still there to be built: before any force, only the mount's files.
    EXPECT_EQ(after(0, "old"), "before the mount\n");
    EXPECT_EQ(after(0, "d/f"), std::nullopt);
}

TEST_F(CrashFs, AReusedInodeNumberIsAnotherFile)
{
    ASSERT_TRUE(mount());
    // Files come and go until the backing file system hands out a number again; the new file
    // must not come back with the old one's forced bytes.
    put("keep", "forced, then removed\n", true);
    force_dir();
    struct stat st;
    ASSERT_EQ(stat((dir + "/keep").c_str(), &st), 0);
    const ino_t old_ino = st.st_ino;
    ASSERT_EQ(unlink((dir + "/keep").c_str()), 0);
    bool reused = false;
    for (int i = 0; i < 200 && !reused; i++) {
        std::string n = "n" + std::to_string(i);
        put(n, "", false);
        ASSERT_EQ(stat((dir + "/" + n).c_str(), &st), 0);
        if (st.st_ino == old_ino) {
            reused = true;
            force_dir();
            EXPECT_EQ(after(cfs->forces(), n), "");
        } else {
            ASSERT_EQ(unlink((dir + "/" + n).c_str()), 0);
        }
    }
    if (!reused) GTEST_SKIP() << "the backing file system handed out no number twice";
}

} // namespace
