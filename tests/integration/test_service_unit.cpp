// The systemd unit and the installed layout: the unit's offline exposure rating stays at 2.0 or
// below with every setting understood, and `cmake --install` lays out everything the unit
// names (its binary, its manual pages, the operator's guide) in a working tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::run_result;

namespace {

constexpr double MAX_EXPOSURE = 2.0;

// The program's path on PATH, or "" when it is not installed.
std::string on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string unit_file() { return dax_test::source_dir() + "/data/daxauditd.service"; }

// Values of one key of the unit, each whitespace-separated word on its own.
std::vector<std::string> unit_values(const std::string &unit, const std::string &key)
{
    std::vector<std::string> out;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::istringstream words(line.substr(key.size() + 1));
        for (std::string w; words >> w;) out.push_back(w);
    }
    return out;
}

TEST(ServiceUnit, ExposureRatingAtMostTwo)
{
    std::string analyze = on_path("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    run_result r = dax_test::run({analyze, "security", "--offline=true", unit_file()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A misspelt or malformed setting is dropped with a warning and weakens the unit silently.
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Overall exposure level for \S+: (\d+\.\d))")))
        << r.out;
    double level = std::stod(m[1]);
    std::string exposed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 3, "\u2717") == 0) exposed += line + "\n";
    EXPECT_LE(level, MAX_EXPOSURE) << "exposed:\n" << exposed;
}

// A variable of the build's CMake cache; empty when it is not there.
std::string cache_value(const std::string &build, const std::string &name)
{
    std::istringstream lines(dax_test::read_file(build + "/CMakeCache.txt"));
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(':'), eq = line.find('=');
        if (colon != std::string::npos && eq != std::string::npos && line.substr(0, colon) == name)
            return line.substr(eq + 1);
    }
    return "";
}

class InstallLayout : public ::testing::Test {
protected:
    std::string destdir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/daxaudit-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        destdir = tmpl;
    }
    void TearDown() override
    {
        if (!getenv("DAX_KEEP_ROOT")) fs::remove_all(destdir);
    }
    std::string installed(const std::string &path) const { return destdir + path; }
};

TEST_F(InstallLayout, InstallsWhatTheUnitNames)
{
    std::string cmake = on_path("cmake");
    if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH";
    std::string build = fs::path(dax_test::bin("daxaudit")).parent_path().parent_path();
    run_result r = dax_test::run(
        {"/usr/bin/env", "DESTDIR=" + destdir, cmake, "--install", build, "--prefix", "/usr"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The unit where the system's packages keep theirs (systemd's pkg-config file says where),
    // never in the administrator's /etc/systemd/system; log rotation and completion beside.
    std::string unit_dir = cache_value(build, "DAX_SYSTEMD_UNIT_DIR");
    ASSERT_FALSE(unit_dir.empty());
    EXPECT_NE(unit_dir, "/etc/systemd/system");
    EXPECT_FALSE(dax_test::exists(installed("/etc/systemd/system/daxauditd.service")));
    std::string unit = dax_test::read_file(installed(unit_dir + "/daxauditd.service"));
    EXPECT_EQ(unit, dax_test::read_file(unit_file()));
    std::string rotate = dax_test::read_file(installed("/etc/logrotate.d/daxauditd"));
    EXPECT_NE(rotate.find("copytruncate"), std::string::npos) << rotate;
    std::string completion_dir = cache_value(build, "DAX_BASH_COMPLETION_DIR");
    if (!completion_dir.empty() && completion_dir[0] != '/')
        completion_dir = "/usr/" + completion_dir;
    std::string completion = dax_test::read_file(installed(completion_dir + "/daxaudit"));
    EXPECT_NE(completion.find("complete -F _daxaudit daxaudit"), std::string::npos);
    EXPECT_EQ(dax_test::read_file(installed("/etc/norvalis/audit.xslt")),
              dax_test::read_file(dax_test::source_dir() + "/data/audit.xslt"));

    std::vector<std::string> named = {unit_values(unit, "ExecStart").at(0), "/usr/bin/daxaudit"};
    for (const std::string &doc : unit_values(unit, "Documentation")) {
        std::smatch m;
        if (std::regex_match(doc, m, std::regex(R"(man:([\w-]+)\((\d)\))")))
            named.push_back("/usr/share/man/man" + m[2].str() + "/" + m[1].str() + "." + m[2].str());
        else if (doc.compare(0, 7, "file://") == 0)
            named.push_back(doc.substr(7));
        else
            ADD_FAILURE() << "Documentation= entry of an unknown kind: " << doc;
    }
    EXPECT_EQ(named.size(), 5u); // daemon, CLI, two manual pages, the guide
    for (const std::string &path : named) EXPECT_TRUE(dax_test::exists(installed(path))) << path;
    EXPECT_EQ(dax_test::read_file(installed("/usr/share/doc/daxauditd/README.md")),
              dax_test::read_file(dax_test::source_dir() + "/README.md"));

    // The installed programs run from the installed tree and find its libraries.
    for (const char *program : {"/usr/sbin/daxauditd", "/usr/bin/daxaudit"}) {
        SCOPED_TRACE(program);
        run_result v = dax_test::run({installed(program), "--version"});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find("report software version"), std::string::npos) << v.out;
    }

    // The manual pages format without a warning where groff is at hand.
    std::string groff = on_path("groff");
    if (groff.empty()) return;
    for (const char *page : {"/usr/share/man/man8/daxauditd.8", "/usr/share/man/man1/daxaudit.1"}) {
        SCOPED_TRACE(page);
        run_result g = dax_test::run({groff, "-man", "-ww", "-z", installed(page)});
        EXPECT_EQ(g.status, 0);
        EXPECT_EQ(g.err, "");
    }
}

// The completion asks the program for its commands and options: what it offers follows the
// help texts, with or without the bash-completion package.
TEST(BashCompletion, OffersCommandsAndOptionsFromTheProgramsHelp)
{
    std::string bash = on_path("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not on PATH";
    struct Case {
        std::vector<std::string> words; // the command line, the word being completed last
        const char *offered;            // among the replies
        const char *not_offered;        // never among them (null: no such check)
    };
    const Case cases[] = {
        {{"daxaudit", "ve"}, "verify", "status"},
        {{"daxaudit", "--root", "/tmp", "st"}, "status", "/tmp"},
        {{"daxaudit", "verify", "--p"}, "--pubkey", "--bits"},
        {{"daxaudit", "keygen", "--"}, "--passphrase-file", "--ledger"},
        {{"daxaudit", "--"}, "--root", "verify"},
        {{"daxaudit", "ar"}, "archive", "verify"},
        {{"daxaudit", "archive", "ch"}, "check", nullptr},
        {{"daxaudit", "archive", "check", "--archive-c"}, "--archive-credentials", "--bits"},
    };
    const std::string script = dax_test::source_dir() + "/data/daxaudit.bash-completion";
    const std::string bin_dir = fs::path(dax_test::bin("daxaudit")).parent_path();
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &w : c.words) words += " '" + w + "'";
        SCOPED_TRACE(words);
        std::string cmd = "PATH='" + bin_dir + "':$PATH; source '" + script + "'; COMP_WORDS=(" +
                          words + "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                          "; _daxaudit daxaudit \"${COMP_WORDS[COMP_CWORD]}\" "
                          "\"${COMP_WORDS[COMP_CWORD-1]}\"; printf '%s\\n' \"${COMPREPLY[@]}\"";
        run_result r = dax_test::run({bash, "--norc", "--noprofile", "-c", cmd});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string replies = "\n" + r.out;
        EXPECT_NE(replies.find("\n" + std::string(c.offered) + "\n"), std::string::npos) << r.out;
        if (c.not_offered) {
            EXPECT_EQ(replies.find("\n" + std::string(c.not_offered) + "\n"), std::string::npos)
                << r.out;
        }
    }
}

} // namespace
