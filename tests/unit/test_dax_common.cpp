// Common platform library: settings parsing, the pid file left alone by a process that does
// not hold its lock, touch_file, strreplace and the platform table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dax_common.h"
#include "dax_test.h"
#include "evmclient.h"
#include "../../platform/dax_common/daemon_settings.h"
#include "handles.h"

namespace {

// Environment variables set for one scope only.
struct scoped_env {
    std::string name;
    std::string old;
    bool had;
    scoped_env(const char *n, const char *value) : name(n)
    {
        const char *o = getenv(n);
        had = o != nullptr;
        if (o) old = o;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~scoped_env()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

daemon_parse_result parse(std::vector<std::string> args, daemon_options *o, std::string *msg)
{
    args.insert(args.begin(), "daxauditd");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return daemon_parse_settings(static_cast<int>(args.size()), argv.data(), o, msg);
}

TEST(DaemonSettings, CommandLines)
{
    dax_test::temp_root root(false);
    const std::string r = root.dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    scoped_env no_root("DAXAUDIT_ROOT", nullptr);
    scoped_env no_creds("CREDENTIALS_DIRECTORY", nullptr);

    struct Case {
        std::vector<std::string> args;
        daemon_parse_result result;
        bool foreground;
        std::string root, log_file, passphrase_file, group;
        const char *message; // part of the message, for DONE and ERROR
    };
    const std::string c = cwd;
    const Case cases[] = {
        {{}, DAEMON_PARSE_RUN, false, "", "", "/etc/norvalis/keys/passphrase", "", nullptr},
        {{"-f", "--root", r}, DAEMON_PARSE_RUN, true, r, "", r + "/etc/norvalis/keys/passphrase",
         "", nullptr},
        {{"--foreground", "--root=" + r + "//", "--log-file", "/tmp/d.log", "--passphrase-file=pp",
          "--event-group", "audit"},
         DAEMON_PARSE_RUN, true, r, "/tmp/d.log", c + "/pp", "audit", nullptr},
        {{"--log-file", "rel.log"}, DAEMON_PARSE_RUN, false, "", c + "/rel.log",
         "/etc/norvalis/keys/passphrase", "", nullptr},
        {{"--help"}, DAEMON_PARSE_DONE, false, "", "", "", "", "usage: daxauditd"},
        {{"--version"}, DAEMON_PARSE_DONE, false, "", "", "", "", "daxauditd "},
        {{"--bogus"}, DAEMON_PARSE_ERROR, false, "", "", "", "", "unknown option '--bogus'"},
        {{"-x"}, DAEMON_PARSE_ERROR, false, "", "", "", "", "unknown option '-x'"},
        {{"stray"}, DAEMON_PARSE_ERROR, false, "", "", "", "", "unexpected argument 'stray'"},
        {{"--root"}, DAEMON_PARSE_ERROR, false, "", "", "", "", "'--root' needs a value"},
        {{"--log-file="}, DAEMON_PARSE_ERROR, false, "", "", "", "", "'--log-file' needs a value"},
        {{"--root", r + "/missing"}, DAEMON_PARSE_ERROR, false, "", "", "", "", "not a directory"},
    };
    for (const Case &k : cases) {
        std::string joined;
        for (const std::string &a : k.args) joined += a + " ";
        SCOPED_TRACE(joined);
        daemon_options o;
        std::string msg;
        ASSERT_EQ(parse(k.args, &o, &msg), k.result) << msg;
        if (k.result != DAEMON_PARSE_RUN) {
            EXPECT_NE(msg.find(k.message), std::string::npos) << msg;
            continue;
        }
        EXPECT_EQ(o.foreground, k.foreground);
        EXPECT_EQ(o.root, k.root);
        EXPECT_EQ(o.has_log_file, !k.log_file.empty());
        if (o.has_log_file) {
            EXPECT_EQ(o.log_file, k.log_file);
        }
        EXPECT_EQ(o.passphrase_file, k.passphrase_file);
        EXPECT_EQ(o.has_event_group, !k.group.empty());
        if (o.has_event_group) {
            EXPECT_EQ(o.event_group, k.group);
        }
    }
}

TEST(DaemonSettings, RootAndPassPhraseFromTheEnvironment)
{
    dax_test::temp_root root(false);
    daemon_options o;
    std::string msg;
    {
        scoped_env env_root("DAXAUDIT_ROOT", root.dir.c_str());
        scoped_env no_creds("CREDENTIALS_DIRECTORY", nullptr);
        ASSERT_EQ(parse({}, &o, &msg), DAEMON_PARSE_RUN);
        EXPECT_EQ(o.root, root.dir);
        EXPECT_EQ(o.passphrase_file, root.dir + "/etc/norvalis/keys/passphrase");
    }
    {
        // The command line wins over the environment; systemd credentials over the default.
        scoped_env env_root("DAXAUDIT_ROOT", "/nonexistent");
        scoped_env creds("CREDENTIALS_DIRECTORY", "/run/credentials/daxauditd.service");
        ASSERT_EQ(parse({"--root", root.dir}, &o, &msg), DAEMON_PARSE_RUN) << msg;
        EXPECT_EQ(o.root, root.dir);
        EXPECT_EQ(o.passphrase_file, "/run/credentials/daxauditd.service/daxauditd-passphrase");
        ASSERT_EQ(parse({"--root", root.dir, "--passphrase-file", "/k/pp"}, &o, &msg),
                  DAEMON_PARSE_RUN);
        EXPECT_EQ(o.passphrase_file, "/k/pp");
    }
}

// This process never ran daemon_start: it holds no pid-file lock and must not remove the file
// of a daemon that does.
TEST(DaemonStop, LeavesAPidFileItDoesNotOwn)
{
    dax_test::temp_root root(false);
    root.use_in_process();
    std::string pidfile = root.path("/var/run/daxauditd.pid");
    dax_test::write_file(pidfile, "4242\n");
    evm_set_log_sink(root.log_file().c_str(), 0);
    EXPECT_EQ(daemon_stop("daxauditd(STOP)", "/var/run/daxauditd.pid"), 0);
    evm_set_log_sink(nullptr, 1);
    EXPECT_TRUE(dax_test::exists(pidfile));
    EXPECT_EQ(dax_test::log_lines(root, "] 0 daemon.cpp:").size(), 1u);
    EXPECT_EQ(dax_test::log_lines(root, "daxauditd(STOP)").size(), 1u);
}

TEST(TouchFile, CreatesOnlyWhatIsMissing)
{
    dax_test::temp_root root(false);
    std::string dir = root.path("/var/log");
    ASSERT_EQ(touch_file(dir.c_str(), "new.xml"), 0);
    struct stat st;
    ASSERT_EQ(stat((dir + "/new.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    dax_test::write_file(dir + "/kept.xml", "content");
    ASSERT_EQ(touch_file(dir.c_str(), "kept.xml"), 0);
    EXPECT_EQ(dax_test::read_file(dir + "/kept.xml"), "content");

    EXPECT_EQ(touch_file(root.path("/no/such/dir").c_str(), "x.xml"), -ENOENT);
}

TEST(StrReplace, EveryCharacterOfTheSetBecomesUnderscore)
{
    const char *set = " []{}#^%&";
    struct Case {
        const char *text, *set, *want;
    };
    static const Case cases[] = {
        {"2026-0142", set, "2026-0142"},
        {"Case #5 [A]{B}^%&x", set, "Case__5__A__B____x"},
        {"  ", set, "__"},
        {"", set, ""},
        {"abc", "", "abc"},
        {"caf\xc3\xa9 d", set, "caf\xc3\xa9_d"}, // bytes outside ASCII pass through
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char *raw = nullptr;
        ASSERT_EQ(strreplace(c.text, c.set, &raw), 0);
        malloc_ptr out(raw);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), c.want);
        EXPECT_NE(static_cast<const void *>(out.get()), static_cast<const void *>(c.text));
    }
    char *untouched = nullptr;
    EXPECT_NE(strreplace(nullptr, set, &untouched), 0);
    EXPECT_EQ(untouched, nullptr);
}

TEST(PlatformTable, IdsAndNames)
{
    struct Case {
        const char *pic;
        int id;
        const char *name;
    };
    static const Case cases[] = {
        {"HW=RVQ", 1, "RVQ"},
        {"HW=RVQ2", 2, "RVQ2"}, // not taken for HW=RVQ
        {"HW=RVX;REV=2", 3, "RVX"},
        {"REV=2 HW=RVM", 4, "RVM"},
        {"HW=RVQ_DEFAULT", 0, nullptr}, // the daemon maps this one to HW=RVQ itself
        {"XHW=RVQ", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pic);
        int id = platform_get_id_from_pic_str(c.pic);
        EXPECT_EQ(id, c.id);
        if (c.name)
            EXPECT_STREQ(platform_get_name(id), c.name);
        else
            EXPECT_EQ(platform_get_name(id), nullptr);
    }
    EXPECT_EQ(platform_get_id_from_pic_str(nullptr), 0);
}

} // namespace
