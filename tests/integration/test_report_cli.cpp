// daxaudit report: a task recovered from its trecord by the CLI, the report verified with the
// unit's public key, the trecord kept or removed, and the usage and read errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dax_audit.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string fixture() { return dax_test::source_dir() + "/tests/fixtures/trecords/2026-0142-2"; }

class ReportCli : public ::testing::Test {
protected:
    dax_test::temp_root root;
    std::string dir = root.dir + "/recovered";
    void SetUp() override
    {
        fs::create_directories(dir);
        fs::create_symlink(root.path(AUDIT_XSLT_TARGET), root.path(AUDIT_XSLT_LINK));
    }
    std::string in_report_dir(const std::string &file) const
    {
        return root.path(AUDIT_REPORT_DIR) + "/" + file;
    }
};

TEST_F(ReportCli, RecoversATaskFromItsTrecord)
{
    std::string trecord = dir + "/2026-0142-2";
    fs::copy_file(fixture(), trecord);
    auto r = dax_test::daxaudit(root, {"report", trecord, "--log-file", root.log_file()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::vector<std::string> want = {in_report_dir("2026-0142.xml"),
                                     in_report_dir("2026-0142_sign.xml"),
                                     root.path(AUDIT_HTML_DIR) + "/2026-0142.html",
                                     root.path(AUDIT_PDF_DIR) + "/2026-0142.pdf"};
    EXPECT_EQ(lines(r.out), want);
    for (const std::string &f : want) EXPECT_TRUE(exists(f)) << f;
    EXPECT_EQ(read_file(trecord), read_file(fixture())); // kept, untouched

    auto v = dax_test::daxaudit(root, {"verify", want[0], want[1], "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.err << v.out;
    EXPECT_EQ(dax_test::run({"/usr/bin/xmllint", "--noout", want[0]}).status, 0);
}

TEST_F(ReportCli, NameTaskAndRemove)
{
    // The staging trecord itself, named and numbered on the command line.
    fs::create_directories(root.path(AUDIT_STAGING_DIR));
    std::string staged = root.path(AUDIT_STAGING_DIR) + "/Copy-4";
    fs::copy_file(fixture(), staged);
    auto r = dax_test::daxaudit(root, {"report", staged, "--log-file", root.log_file()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(staged)) << "kept without --remove";
    EXPECT_TRUE(exists(in_report_dir("Copy.xml")));

    r = dax_test::daxaudit(root, {"report", staged, "--name", "Other", "--task", "9", "--remove",
                                  "--log-file", root.log_file()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), in_report_dir("Other.xml"));
    EXPECT_FALSE(exists(staged));
}

// The CLI reads the pass phrase from where the daemon reads it: the systemd credential when
// there is one, else the unit's file under the root.
TEST_F(ReportCli, PassPhraseWhereTheDaemonFindsIt)
{
    std::string creds = root.dir + "/credentials";
    fs::create_directories(creds);
    write_file(creds + "/daxauditd-passphrase", root.passphrase + "\n", 0600);
    write_file(root.passphrase_file, "not the unit's pass phrase\n", 0600);
    std::string trecord = dir + "/2026-0142-2";
    fs::copy_file(fixture(), trecord);
    struct Case {
        const char *label;
        bool credentials;
        int status;
    };
    static const Case cases[] = {{"the credential", true, 0}, {"the unit's file", false, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.credentials) setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
        auto r = dax_test::daxaudit(root, {"report", trecord, "--log-file", root.log_file()});
        unsetenv("CREDENTIALS_DIRECTORY");
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        if (c.status) {
            EXPECT_NE(r.err.find("not signed"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ReportCli, UsageAndReadErrors)
{
    std::string good = dir + "/T-1";
    fs::copy_file(fixture(), good);
    write_file(dir + "/nodash", "");
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"no trecord", {"report"}, 2, "needs exactly one TRECORD"},
        {"two trecords", {"report", good, good}, 2, "needs exactly one TRECORD"},
        {"no NAME-N", {"report", dir + "/nodash"}, 2, "cannot take NAME-N"},
        {"task not a number", {"report", good, "--task", "4x"}, 2, "--task needs a number"},
        {"name with a slash", {"report", good, "--name", "../../etc/x"}, 2, "cannot be a report name"},
        {"unknown option", {"report", good, "--frobnicate"}, 2, "unknown or incomplete option"},
        {"missing trecord", {"report", dir + "/Gone-3"}, 1, "cannot read"},
        {"pass phrase missing", {"report", good, "--passphrase-file", dir + "/none"}, 2,
         "cannot load the pass phrase"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto r = dax_test::daxaudit(root, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists(in_report_dir("T.xml")));
    EXPECT_FALSE(exists(root.dir + "/etc/x.xml"));
}

} // namespace
