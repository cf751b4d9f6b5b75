// daxaudit verify and keygen as an examiner runs them: reports signed in process with the
// unit's key, then checked by the real CLI, intact, tampered in the usual ways, and re-signed
// with a key that daxaudit keygen made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_crypto.h"
#include "dax_audit.h"
#include "dax_audit_utils.h"
#include "dax_test.h"

namespace {

namespace fs = std::filesystem;
using dax_test::run_result;
using dax_test::sign_with;

const std::string REPORT = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditReport>\n"
                           "<Task>3</Task>\n<CaseNumber>C-2026-17</CaseNumber>\n</AuditReport>\n";

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

std::string replace_between(std::string text, const std::string &open, const std::string &close,
                            const std::string &with)
{
    size_t a = text.find(open) + open.size();
    return text.replace(a, text.find(close) - a, with);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string md5_hex(const std::string &path)
{
    return dax_test::run({"/usr/bin/md5sum", path}).out.substr(0, 32);
}

class Verify : public ::testing::Test {
  protected:
    dax_test::temp_root root;
    std::string dir, report, sig;

    void SetUp() override
    {
        dir = root.dir + "/reports";
        fs::create_directories(dir);
        report = dir + "/C-2026-17.xml";
        sig = dir + "/C-2026-17_sign.xml";
        dax_test::write_file(report, REPORT);
        sign_with(root, report, sig);
    }
    run_result verify(std::vector<std::string> args)
    {
        args.insert(args.begin(), "verify");
        return dax_test::daxaudit(root, args);
    }
    // A second unit key, made by daxaudit keygen.
    std::string other_key(dax_test::temp_root &other)
    {
        dax_test::write_file(other.passphrase_file, "another unit's phrase\n", 0600);
        run_result r = dax_test::daxaudit(
            other, {"keygen", "--out", other.key_file, "--bits", "2048", "--passphrase-file",
                    other.passphrase_file, "--pubout", other.pubkey_file});
        EXPECT_EQ(r.status, 0) << r.err;
        return other.pubkey_file;
    }
};

// A sign request makes a signature file for any file: without the report's signed manifest an
// intact report and its signature file prove nothing.
TEST_F(Verify, ReportWithOnlyItsSignatureFileIsUnconfirmed)
{
    run_result r = verify({report, "--pubkey", root.pubkey_file});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "md5:       ok: the file's MD5 " + md5_hex(report))) << r.out;
    EXPECT_TRUE(has(r.out, "signature: ok")) << r.out;
    EXPECT_TRUE(has(r.out, "key:       ok")) << r.out;
    EXPECT_TRUE(has(r.out, "manifest:  missing: no manifest lists the file")) << r.out;
    EXPECT_TRUE(has(r.out, "verdict:   UNCONFIRMED: the SHA-256 manifest is missing")) << r.out;
    // The signature file may also be named, and the key given with "=".
    r = verify({report, sig, "--pubkey=" + root.pubkey_file});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
}

TEST_F(Verify, WithoutPinnedKeyItNeverSaysVerified)
{
    run_result r = verify({report});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(has(r.out, "md5:       ok")) << r.out;
    EXPECT_TRUE(has(r.out, "signature: ok")) << r.out;
    EXPECT_TRUE(has(r.out, "key:       not pinned")) << r.out;
    EXPECT_TRUE(has(r.out, "verdict:   UNCONFIRMED")) << r.out;
    EXPECT_TRUE(has(r.out, "the key is not pinned")) << r.out;
    EXPECT_FALSE(has(r.out, "verified")) << r.out;
    EXPECT_FALSE(has(r.out, "TAMPERED")) << r.out;
}

TEST_F(Verify, TamperingFailsAndSaysWhy)
{
    dax_test::temp_root other(false);
    const std::string other_pub = other_key(other);
    const std::string original_sig = dax_test::read_file(sig);

    struct Case {
        const char *name;
        std::function<void()> tamper;
        const char *failed_check; // the line that reports the failure
        const char *verdict;
        int status;
    };
    const Case cases[] = {
        {"one byte of the report flipped",
         [&] {
             std::string t = REPORT;
             t[t.find("17")] ^= 0x01;
             dax_test::write_file(report, t);
         },
         "md5:       FAILED", "verdict:   TAMPERED", 1},
        {"the signature file of another report",
         [&] {
             const std::string other_report = dir + "/other.xml";
             dax_test::write_file(other_report, REPORT + "<!-- another task -->\n");
             sign_with(root, other_report, sig);
         },
         "md5:       FAILED", "verdict:   TAMPERED", 1},
        {"report edited and MD5SUM edited to match",
         [&] {
             dax_test::write_file(report, REPORT + "<Extra/>\n");
             dax_test::write_file(
                 sig, replace_between(original_sig, "<MD5SUM>", "</MD5SUM>", md5_hex(report)));
         },
         "signature: FAILED", "verdict:   TAMPERED", 1},
        {"a byte of EncryptedSignature changed",
         [&] {
             std::string t = original_sig;
             size_t at = t.find("<EncryptedSignature>") + 40;
             t[at] = t[at] == '0' ? '1' : '0';
             dax_test::write_file(sig, t);
         },
         "signature: FAILED", "verdict:   TAMPERED", 1},
        {"PublicKey swapped for another key",
         [&] {
             dax_test::write_file(sig, replace_between(original_sig, "<PublicKey>", "</PublicKey>",
                                                       dax_test::read_file(other_pub)));
         },
         "signature: FAILED", "verdict:   TAMPERED", 1},
        {"report edited and re-signed with another key",
         [&] {
             dax_test::write_file(report, REPORT + "<Extra/>\n");
             sign_with(other, report, sig);
         },
         "key:       REJECTED", "verdict:   REJECTED", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dax_test::write_file(report, REPORT);
        dax_test::write_file(sig, original_sig);
        c.tamper();
        run_result r = verify({report, "--pubkey", root.pubkey_file});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.failed_check)) << r.out;
        EXPECT_TRUE(has(r.out, c.verdict)) << r.out;
        EXPECT_FALSE(has(r.out, "verified")) << r.out;
    }
}

TEST_F(Verify, MalformedSignatureFilesAreRejected)
{
    const std::string good = dax_test::read_file(sig);
    const std::string secret = root.dir + "/secret.txt";
    dax_test::write_file(secret, "top secret\n");
    struct Case {
        const char *name;
        std::string content;
        const char *why;
    };
    const Case cases[] = {
        {"not XML", "MD5SUM=abc\n", "not well-formed XML"},
        {"cut short", good.substr(0, good.size() / 2), "not well-formed XML"},
        {"other root element", "<AuditReport/>\n", "root element is not AuditSignature"},
        {"no MD5SUM", replace_all(good, "MD5SUM>", "MD5>"), "no MD5SUM"},
        {"MD5SUM not hex", replace_between(good, "<MD5SUM>", "</MD5SUM>", std::string(32, 'z')),
         "MD5SUM is not 32 hexadecimal digits"},
        {"two MD5SUM elements", replace_all(good, "</Version>", "</Version><MD5SUM>00</MD5SUM>"),
         "more than one MD5SUM"},
        {"no key in PublicKey", replace_between(good, "<PublicKey>", "</PublicKey>", "none"),
         "PublicKey holds no PEM public key"},
        // An entity that would pull a local file into the key must not be expanded.
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE AuditSignature [<!ENTITY k SYSTEM \"file://" + secret +
             "\">]>\n" +
             replace_between(good.substr(good.find("<AuditSignature>")), "<PublicKey>",
                             "</PublicKey>", "&k;"),
         "document type declaration"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dax_test::write_file(sig, c.content);
        run_result r = verify({report, "--pubkey", root.pubkey_file});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "sign file: FAILED: " + sig + " is not a valid signature file: ")) << r.out;
        EXPECT_TRUE(has(r.out, c.why)) << r.out;
        EXPECT_FALSE(has(r.out + r.err, "top secret"));
        EXPECT_FALSE(has(r.out, "verified"));
    }
}

TEST_F(Verify, UsageAndFileErrors)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    const Case cases[] = {
        {"no report", {}, 2, "no FILE to check"},
        {"unknown option", {report, "--pubky", root.pubkey_file}, 2, "unknown option '--pubky'"},
        {"three files", {report, sig, sig}, 2, "too many arguments"},
        {"--pubkey without a file", {report, "--pubkey"}, 2, "'--pubkey' needs a value"},
        {"pinned key missing", {report, "--pubkey", dir + "/none.pem"}, 2, "none.pem"},
        {"pinned key not a key", {report, "--pubkey", report}, 2, "holds no PEM public key"},
        {"report missing", {dir + "/none.xml"}, 2, "none.xml: not found"},
        {"signature file missing", {report, dir + "/none_sign.xml"}, 2, "none_sign.xml: not found"},
        {"manifest missing", {report, "--manifest", dir + "/none.sha256"}, 2, "none.sha256: not found"},
        {"--ledger with a file", {report, "--ledger", dir + "/ledger"}, 2, "checks the ledger alone"},
        {"--reports without --ledger", {report, "--reports", dir}, 2, "goes with --ledger"},
        {"ledger missing", {"--ledger", dir + "/ledger"}, 2, "ledger: not found"},
        {"report is a directory", {dir}, 2, "is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = verify(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
    }
    run_result help = verify({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "usage: daxaudit verify"));
}

class Keygen : public ::testing::Test {
  protected:
    dax_test::temp_root root{false};
    std::string key, pub, pass;

    void SetUp() override
    {
        key = root.dir + "/unit.pem";
        pub = root.dir + "/unit_pub.pem";
        pass = root.dir + "/pass";
        dax_test::write_file(pass, "Fourteen chars\n", 0600);
    }
    run_result keygen(std::vector<std::string> args)
    {
        args.insert(args.begin(), "keygen");
        return dax_test::daxaudit(root, args);
    }
};

TEST_F(Keygen, WritesAnEncryptedKeyWithMode0600WhateverTheUmask)
{
    mode_t old = umask(0);
    run_result r = keygen({"--out", key, "--passphrase-file", pass, "--pubout", pub});
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string pem = dax_test::read_file(key);
    EXPECT_TRUE(pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << pem;

    // openssl opens it with the first line of the pass phrase file, and it is RSA 3072.
    run_result text = dax_test::run({"/usr/bin/openssl", "pkey", "-in", key, "-passin",
                                     "pass:Fourteen chars", "-noout", "-text"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(has(text.out, "Private-Key: (3072 bit")) << text.out;
    run_result wrong =
        dax_test::run({"/usr/bin/openssl", "pkey", "-in", key, "-passin", "pass:wrong", "-noout"});
    EXPECT_NE(wrong.status, 0);
    run_result derived = dax_test::run(
        {"/usr/bin/openssl", "pkey", "-in", key, "-passin", "pass:Fourteen chars", "-pubout"});
    EXPECT_EQ(dax_test::read_file(pub), derived.out);
    EXPECT_FALSE(has(r.out + r.err, "Fourteen chars"));
}

TEST_F(Keygen, RefusesBadArgumentsAndNeverOverwritesAKey)
{
    dax_test::write_file(key, "existing key\n", 0600);
    const std::string empty = root.dir + "/empty-pass";
    dax_test::write_file(empty, "\n", 0600);
    const std::string fresh = root.dir + "/fresh.pem";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *err;
    };
    const Case cases[] = {
        {"existing key file", {"--out", key, "--passphrase-file", pass}, "never overwritten"},
        {"no pass phrase file", {"--out", fresh}, "--passphrase-file FILE is missing"},
        {"no key file", {"--passphrase-file", pass}, "--out PEM is missing"},
        {"neither", {}, "--out PEM and --passphrase-file FILE are missing"},
        {"pass phrase file missing",
         {"--out", fresh, "--passphrase-file", root.dir + "/none"},
         "cannot read the pass phrase"},
        {"empty pass phrase", {"--out", fresh, "--passphrase-file", empty}, "is empty"},
        {"too few bits", {"--out", fresh, "--passphrase-file", pass, "--bits", "1024"}, "--bits"},
        {"bits not a number",
         {"--out", fresh, "--passphrase-file", pass, "--bits", "2k"},
         "--bits"},
        {"unknown argument", {"--out", fresh, "--passphrase-file", pass, "extra"}, "'extra'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = keygen(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_FALSE(fs::exists(fresh));
    }
    EXPECT_EQ(dax_test::read_file(key), "existing key\n");
}

// An existing public key is kept as the signing key is: pointing --pubout at the unit's
// published key must not make every genuine report verify as signed by another key.
TEST_F(Keygen, ReplacesNoExistingFileWithoutReplace)
{
    const std::string fresh = root.dir + "/fresh.pem", fresh_pub = root.dir + "/fresh_pub.pem";
    struct Case {
        const char *name;
        bool key_exists, pub_exists, replace;
        int status;
        const char *err; // names the file that exists
    };
    const Case cases[] = {
        {"public key exists", false, true, false, 2, "fresh_pub.pem exists (the public key)"},
        {"key exists", true, false, false, 2, "fresh.pem exists (the signing key)"},
        {"both exist", true, true, false, 2, "fresh.pem exists (the signing key)"},
        {"public key exists, --replace", false, true, true, 0, ""},
        {"both exist, --replace", true, true, true, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fresh);
        fs::remove(fresh_pub);
        if (c.key_exists) dax_test::write_file(fresh, "old key\n", 0600);
        if (c.pub_exists) dax_test::write_file(fresh_pub, "old public key\n", 0644);
        std::vector<std::string> args = {"--out", fresh, "--passphrase-file", pass,
                                         "--bits", "2048", "--pubout", fresh_pub};
        if (c.replace) args.push_back("--replace");
        run_result r = keygen(args);
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(has(r.err, "--replace")) << r.err;
            EXPECT_EQ(fs::exists(fresh), c.key_exists);
            if (c.key_exists) {
                EXPECT_EQ(dax_test::read_file(fresh), "old key\n");
            }
            EXPECT_EQ(fs::exists(fresh_pub), c.pub_exists);
            if (c.pub_exists) {
                EXPECT_EQ(dax_test::read_file(fresh_pub), "old public key\n");
            }
            continue;
        }
        // Replaced: the public key is the new key's.
        run_result derived = dax_test::run({"/usr/bin/openssl", "pkey", "-in", fresh, "-passin",
                                            "pass:Fourteen chars", "-pubout"});
        EXPECT_EQ(dax_test::read_file(fresh_pub), derived.out);
    }
    run_result same = keygen({"--out", fresh, "--passphrase-file", pass, "--pubout", fresh});
    EXPECT_EQ(same.status, 2);
    EXPECT_TRUE(has(same.err, "the same file")) << same.err;
}

} // namespace
