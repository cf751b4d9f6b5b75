// Signature file: its lines one by one, cross-checked with openssl (the encrypted digest
// recovered with the embedded public key, the key block read back), determinism, the failure
// table with each channel's text, and the pass phrase holder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_crypto.h"
#include "capture_output.h"
#include "dax_audit.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"

namespace {

namespace fs = std::filesystem;
using sign_test::capture;
using sign_test::captured;

// 0x0a and 0x00 keep their leading zeros; 0xff checks the upper half.
const unsigned char DIGEST[16] = {0x0a, 0x00, 0xff, 0x10, 0x01, 0x23, 0x45, 0x67,
                                  0x89, 0xab, 0xcd, 0xef, 0x0f, 0xf0, 0x5a, 0xa5};
const char DIGEST_HEX[] = "0a00ff100123456789abcdef0ff05aa5";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t a = text.find(open);
    size_t b = text.find(close, a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return "";
    return text.substr(a + open.size(), b - a - open.size());
}

std::string hex_to_bytes(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class Sign : public ::testing::Test {
  protected:
    dax_test::temp_root root;
    std::string out_dir;

    void SetUp() override
    {
        root.use_in_process();
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
        out_dir = root.dir + "/out";
        fs::create_directory(out_dir);
    }
    void TearDown() override
    {
        audit_passphrase_wipe();
        unsetenv("DAXAUDIT_ROOT");
    }
    std::string openssl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        dax_test::run_result r = dax_test::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(Sign, SignatureFileLineByLine)
{
    const std::string path = out_dir + "/report_sign.xml";
    captured io = capture(root.dir, [&] { EXPECT_EQ(sign_report(path.c_str(), DIGEST), 0); });
    EXPECT_EQ(io.out, "");

    const std::string text = dax_test::read_file(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::vector<std::string> lines = lines_of(text);
    const std::string pub = dax_test::read_file(root.pubkey_file);
    const std::vector<std::string> pub_lines = lines_of(pub);
    ASSERT_EQ(lines.size(), 12 + pub_lines.size());

    const std::string head[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<AuditSignature>",
        "<!--",
        "This signature file contains the MD5 and encrypted MD5 checksum of the report.",
        "It can be decrypted using the public key included here. For validation purposes,",
        "this public key can also be obtained from https://www.norvalis.example.",
        "-->",
        "<Version>2</Version>",
        std::string("<MD5SUM>") + DIGEST_HEX + "</MD5SUM>",
    };
    for (size_t i = 0; i < std::size(head); i++) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(lines[i], head[i]);
    }
    // 2048-bit key: 256 bytes, 512 lowercase hex digits.
    EXPECT_TRUE(lines[9].starts_with("<EncryptedSignature>"));
    EXPECT_TRUE(lines[9].ends_with("</EncryptedSignature>"));
    const std::string enc = between(lines[9], "<EncryptedSignature>", "</EncryptedSignature>");
    EXPECT_EQ(enc.size(), 512u);
    EXPECT_EQ(enc.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The key block is exactly what openssl writes for the public key.
    EXPECT_EQ(lines[10], "<PublicKey>" + pub_lines[0]);
    for (size_t i = 1; i < pub_lines.size(); i++) {
        SCOPED_TRACE("key line " + std::to_string(i));
        EXPECT_EQ(lines[10 + i], pub_lines[i]);
    }
    EXPECT_EQ(lines[lines.size() - 2], "</PublicKey>");
    EXPECT_EQ(lines[lines.size() - 1], "</AuditSignature>");
}

TEST_F(Sign, OpensslRecoversTheDigestWithTheEmbeddedKey)
{
    // A real file, digested and signed as the daemon does it.
    const std::string report = out_dir + "/report.xml", path = out_dir + "/report_sign.xml";
    dax_test::write_file(report, "<AuditReport>\n<Task>7</Task>\n</AuditReport>\n");
    unsigned char digest[16] = {};
    ASSERT_EQ(gen_md5(report.c_str(), digest), 0);
    ASSERT_EQ(sign_report(path.c_str(), digest), 0);
    const std::string text = dax_test::read_file(path);

    dax_test::run_result md5 = dax_test::run({"/usr/bin/md5sum", report});
    EXPECT_EQ(between(text, "<MD5SUM>", "</MD5SUM>"), md5.out.substr(0, 32));

    const std::string key = out_dir + "/embedded.pem", sig = out_dir + "/sig.bin";
    dax_test::write_file(key, between(text, "<PublicKey>", "</PublicKey>"));
    dax_test::write_file(
        sig, hex_to_bytes(between(text, "<EncryptedSignature>", "</EncryptedSignature>")));
    openssl({"pkey", "-pubin", "-in", key, "-noout"});
    const std::string recovered =
        openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", key, "-in", sig});
    EXPECT_EQ(recovered, std::string(reinterpret_cast<const char *>(digest), 16));
    // Raw PKCS #1 v1.5 type 1 padding: no DigestInfo wraps the 16 bytes.
    const std::string raw = openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", key, "-in",
                                     sig, "-pkeyopt", "rsa_padding_mode:none"});
    ASSERT_EQ(raw.size(), 256u);
    EXPECT_EQ(raw.substr(0, 2), std::string("\x00\x01", 2));
    EXPECT_EQ(raw.substr(256 - 17), std::string(1, '\0') + recovered);
}

TEST_F(Sign, SameDigestTwiceGivesIdenticalFilesAndReplacesWhatWasThere)
{
    const std::string a = out_dir + "/a_sign.xml", b = out_dir + "/b_sign.xml";
    dax_test::write_file(b, std::string(10000, 'x')); // longer than a signature file
    const int fds = sign_test::open_fds();
    ASSERT_EQ(sign_report(a.c_str(), DIGEST), 0);
    ASSERT_EQ(sign_report(b.c_str(), DIGEST), 0);
    EXPECT_EQ(sign_test::open_fds(), fds) << "a file left open";
    EXPECT_EQ(dax_test::read_file(a), dax_test::read_file(b));
    // Nothing but the two files: no temporary file stays behind.
    EXPECT_EQ(dax_test::dir_entries(out_dir), (std::vector<std::string>{"a_sign.xml", "b_sign.xml"}));
    // The mode a plain create gives under the process's umask.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Sign, FailuresWriteNothingAndSayWhyInTheLogOnly)
{
    const std::string stale = "stale signature\n";
    const std::string ec_key = root.dir + "/ec.pem";
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-256-cbc",
             "-pass", "file:" + root.passphrase_file, "-out", ec_key});
    const std::string rsa_key = dax_test::read_file(root.key_file);
    const std::string wrong_pass = root.dir + "/wrong-pass";
    dax_test::write_file(wrong_pass, "not the pass phrase\n", 0600);

    struct Case {
        const char *name;
        std::function<void()> setup;
        std::string path;
        std::string log;     // a level-4 log line holds this
        bool openssl_reason; // a second level-4 line with OpenSSL's reason
    };
    const std::string target = out_dir + "/target_sign.xml";
    const std::string no_dir = root.dir + "/no/such/dir/x_sign.xml";
    const Case cases[] = {
        {"key file missing", [&] { fs::remove(root.key_file); }, target,
         "Certificate File not Found", false},
        {"wrong pass phrase", [&] { ASSERT_EQ(audit_passphrase_load(wrong_pass.c_str()), 0); },
         target, "PEM_read_bio_* failed", true},
        // No pass phrase at all must fail the same way, never ask on a terminal.
        {"no pass phrase", [&] { audit_passphrase_wipe(); }, target, "PEM_read_bio_* failed",
         true},
        {"damaged key file",
         [&] { dax_test::write_file(root.key_file, rsa_key.substr(0, rsa_key.size() / 2), 0600); },
         target, "PEM_read_bio_* failed", true},
        {"EC key instead of RSA",
         [&] { fs::copy_file(ec_key, root.key_file, fs::copy_options::overwrite_existing); },
         target, "EVP_PKEY_get1_RSA failed", false},
        {"output directory missing", [] {}, no_dir,
         "Generating signature file <" + no_dir + "> failed!", false},
        {"output is a directory",
         [&] {
             fs::remove(target);
             fs::create_directory(target);
         },
         target, "Generating signature file <" + target + "> failed!", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dax_test::write_file(root.key_file, rsa_key, 0600);
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
        fs::remove_all(target);
        dax_test::write_file(target, stale);
        c.setup();
        captured io;
        int fds = 0;
        io = capture(root.dir, [&] {
            fds = sign_test::open_fds();
            EXPECT_EQ(sign_report(c.path.c_str(), DIGEST), -1);
            EXPECT_EQ(sign_test::open_fds(), fds) << "a file left open";
        });

        EXPECT_EQ(io.out, "") << "nothing on standard output";
        // OpenSSL's own reason in its "error:CODE:LIBRARY::REASON" form.
        if (c.openssl_reason) {
            EXPECT_TRUE(sign_test::logged_at(io.log, 4, "error:")) << io.log;
        }
        EXPECT_TRUE(sign_test::logged_at(io.log, 4, c.log)) << io.log;
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(dax_test::read_file(target), stale);
        }
        EXPECT_FALSE(fs::exists(c.path) && c.path != target);
        std::vector<std::string> left = dax_test::dir_entries(out_dir);
        EXPECT_EQ(left, std::vector<std::string>{"target_sign.xml"});
        EXPECT_EQ(io.log.find(root.passphrase), std::string::npos);
        EXPECT_EQ(io.out.find(root.passphrase), std::string::npos);
    }
}

// The key tried at start-up: one level-5 line that says which key and why, nothing printed and
// no OpenSSL reason in the log; the reason is kept for the reports' log lines.
TEST_F(Sign, KeyTriedAtStartUpSaysWhichAndWhy)
{
    const std::string ec_key = root.dir + "/ec.pem";
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec_key});
    const std::string rsa_key = dax_test::read_file(root.key_file);
    const std::string wrong_pass = root.dir + "/wrong-pass";
    dax_test::write_file(wrong_pass, "not the pass phrase\n", 0600);
    const std::string key = "key file '" + root.key_file + "'";
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::string why; // "": usable
    };
    const Case cases[] = {
        {"usable", [] {}, ""},
        {"key file missing", [&] { fs::remove(root.key_file); }, key + " not found"},
        {"wrong pass phrase", [&] { ASSERT_EQ(audit_passphrase_load(wrong_pass.c_str()), 0); },
         key + " cannot be read with the pass phrase"},
        {"no pass phrase", [&] { audit_passphrase_wipe(); }, "no pass phrase loaded"},
        {"not a key", [&] { dax_test::write_file(root.key_file, "hello\n", 0600); },
         key + " cannot be read with the pass phrase"},
        {"EC key instead of RSA",
         [&] { fs::copy_file(ec_key, root.key_file, fs::copy_options::overwrite_existing); },
         key + " holds no RSA key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.key_file);
        dax_test::write_file(root.key_file, rsa_key, 0600);
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
        c.setup();
        captured io =
            capture(root.dir, [&] { EXPECT_EQ(audit_signing_key_startup_check(), c.why.empty() ? 0 : -1); });
        EXPECT_EQ(io.out, "");
        if (c.why.empty()) {
            EXPECT_EQ(audit_signing_key_problem(), nullptr);
            EXPECT_EQ(io.log, "");
            continue;
        }
        ASSERT_NE(audit_signing_key_problem(), nullptr);
        EXPECT_EQ(audit_signing_key_problem(), c.why);
        std::string line = "Auditor: signing key unusable: " + c.why +
                           "; reports will not be signed until it is fixed";
        EXPECT_TRUE(sign_test::logged_at(io.log, 5, line)) << io.log;
        EXPECT_EQ(lines_of(io.log).size(), 1u) << io.log;
        EXPECT_EQ(io.log.find("error:"), std::string::npos) << io.log;
    }
    fs::remove_all(root.key_file);
    dax_test::write_file(root.key_file, rsa_key, 0600);
    ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
    audit_signing_key_startup_check();
}

TEST_F(Sign, KeyIsReadAnewOnEveryCall)
{
    const std::string a = out_dir + "/a_sign.xml", b = out_dir + "/b_sign.xml";
    ASSERT_EQ(sign_report(a.c_str(), DIGEST), 0);
    fs::remove(root.key_file);
    captured io = capture(root.dir, [&] { EXPECT_EQ(sign_report(b.c_str(), DIGEST), -1); });
    EXPECT_EQ(io.out, "");
    EXPECT_TRUE(sign_test::logged_at(io.log, 4, "Certificate File not Found")) << io.log;
    EXPECT_FALSE(fs::exists(b));
}

class Passphrase : public ::testing::Test {
  protected:
    dax_test::temp_root root{false};
    void TearDown() override { audit_passphrase_wipe(); }
};

TEST_F(Passphrase, FirstLineIsThePassPhrase)
{
    struct Case {
        const char *name;
        std::string content;
        int mode;
        int result;
        const char *want; // null: no pass phrase held
        bool warned;      // the group/others warning
    };
    const Case cases[] = {
        {"line with newline", "s3cret-Phrase!\n", 0600, 0, "s3cret-Phrase!", false},
        {"no newline", "s3cret-Phrase!", 0600, 0, "s3cret-Phrase!", false},
        {"only the first line", "first line\nsecond line\n", 0600, 0, "first line", false},
        {"blanks are kept", " two words \n", 0400, 0, " two words ", false},
        {"empty file", "", 0600, 0, "", false},
        {"readable by group", "s3cret-Phrase!\n", 0640, 0, "s3cret-Phrase!", true},
        {"readable by others", "s3cret-Phrase!\n", 0604, 0, "s3cret-Phrase!", true},
        {"longer than OpenSSL takes", std::string(1025, 'p') + "\n", 0600, -EINVAL, nullptr, false},
        {"longest OpenSSL takes", std::string(1024, 'p') + "\n", 0600, 0, nullptr, false},
    };
    const std::string file = root.dir + "/passphrase";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file.c_str());
        dax_test::write_file(file, c.content, c.mode);
        int rc = 0;
        captured io = capture(root.dir, [&] { rc = audit_passphrase_load(file.c_str()); });
        EXPECT_EQ(rc, c.result);
        if (c.result != 0) {
            EXPECT_EQ(audit_passphrase(), nullptr);
        } else if (c.want) {
            ASSERT_NE(audit_passphrase(), nullptr);
            EXPECT_EQ(std::string(audit_passphrase()), c.want);
        } else {
            ASSERT_NE(audit_passphrase(), nullptr);
            EXPECT_EQ(std::string(audit_passphrase()), c.content.substr(0, c.content.size() - 1));
        }
        EXPECT_EQ(sign_test::logged_at(io.log, 4, "'" + file + "' is readable by group or others"),
                  c.warned)
            << io.log;
        if (!c.content.empty() && c.content.size() > 2) {
            std::string secret = lines_of(c.content)[0];
            EXPECT_EQ(io.log.find(secret), std::string::npos) << "pass phrase logged";
            EXPECT_EQ(io.out.find(secret), std::string::npos) << "pass phrase printed";
            EXPECT_EQ(io.err.find(secret), std::string::npos) << "pass phrase printed";
        }
        audit_passphrase_wipe();
        EXPECT_EQ(audit_passphrase(), nullptr);
    }
}

TEST_F(Passphrase, WipeClearsTheBytesNotJustThePointer)
{
    const std::string file = root.dir + "/passphrase";
    dax_test::write_file(file, "s3cret-Phrase!\n", 0600);
    ASSERT_EQ(audit_passphrase_load(file.c_str()), 0);
    const char *held = audit_passphrase();
    ASSERT_NE(held, nullptr);
    // The module's own buffer stays valid after the wipe; its bytes must be gone.
    audit_passphrase_wipe();
    EXPECT_EQ(audit_passphrase(), nullptr);
    EXPECT_EQ(std::string(held, 14), std::string(14, '\0'));
}

TEST_F(Passphrase, MissingFileLeavesNoPassPhraseAndNamesTheFile)
{
    const std::string good = root.dir + "/good";
    dax_test::write_file(good, "s3cret-Phrase!\n", 0600);
    ASSERT_EQ(audit_passphrase_load(good.c_str()), 0);
    const std::string missing = root.dir + "/no-such-passphrase";
    int rc = 0;
    captured io = capture(root.dir, [&] { rc = audit_passphrase_load(missing.c_str()); });
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(audit_passphrase(), nullptr) << "an earlier pass phrase survived a failed load";
    EXPECT_TRUE(sign_test::logged_at(io.log, 4, "'" + missing + "'")) << io.log;
}

TEST(PassphraseDefault, TheCredentialUnderSystemdElseTheUnitsFile)
{
    dax_test::temp_root root{false};
    root.use_in_process();
    const char *old = getenv("CREDENTIALS_DIRECTORY");
    std::string saved = old ? old : "";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char *creds; // null: not set
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, root.dir + "/etc/norvalis/keys/passphrase"},
        {"", root.dir + "/etc/norvalis/keys/passphrase"},
        {"/run/credentials/daxauditd.service",
         "/run/credentials/daxauditd.service/daxauditd-passphrase"},
        {"creds", std::string(cwd) + "/creds/daxauditd-passphrase"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.creds ? c.creds : "(unset)");
        if (c.creds)
            setenv("CREDENTIALS_DIRECTORY", c.creds, 1);
        else
            unsetenv("CREDENTIALS_DIRECTORY");
        EXPECT_EQ(audit_default_passphrase_file(), c.expected);
    }
    if (old)
        setenv("CREDENTIALS_DIRECTORY", saved.c_str(), 1);
    else
        unsetenv("CREDENTIALS_DIRECTORY");
}

} // namespace
