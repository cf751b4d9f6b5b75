// Manifest and ledger formats: names that need sha256sum's escapes, read back by sha256sum
// itself; lines that are not a manifest; ledger names that need escapes; appends from two
// processes at once, an append a crash cut short, a last line that is not a ledger line, and a
// newest line that a crash left unsigned.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_crypto.h"
#include "dax_audit_manifest.h"
#include "dax_audit_ledger.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"

namespace {

namespace fs = std::filesystem;
using dax_test::read_file;
using dax_test::write_file;

std::string sha256_hex(const std::string &data)
{
    unsigned char md[AUDIT_SHA256_LEN];
    audit_sha256(data.data(), data.size(), md);
    return audit_hex(md, sizeof md);
}

TEST(Manifest, NamesRoundTripAndSha256sumChecksThem)
{
    dax_test::temp_root root(false);
    const std::string dir = root.dir + "/m";
    fs::create_directories(dir + "/html");
    struct Case {
        const char *name;
    };
    // The last two need sha256sum's escapes.
    const Case cases[] = {{"C-17.xml"}, {"html/a b#1.html"}, {"back\\slash.pdf"}, {"new\nline.pdf"}};
    std::vector<audit_manifest_entry> entries;
    for (const Case &c : cases) {
        const std::string content = std::string("content of ") + c.name;
        write_file(dir + "/" + c.name, content);
        entries.push_back({sha256_hex(content), c.name});
    }
    const std::string text = audit_manifest_text(entries);
    // What sha256sum itself writes for the same files, in the same order.
    dax_test::run_result sums = dax_test::run({"/usr/bin/env", "-C", dir, "/usr/bin/sha256sum",
                                               cases[0].name, cases[1].name, cases[2].name,
                                               cases[3].name});
    ASSERT_EQ(sums.status, 0) << sums.err;
    EXPECT_EQ(text, sums.out);
    write_file(dir + "/m.sha256", text);
    EXPECT_EQ(dax_test::run({"/usr/bin/env", "-C", dir, "/usr/bin/sha256sum", "-c", "--strict",
                             "m.sha256"})
                  .status,
              0);

    std::vector<audit_manifest_entry> back;
    ASSERT_EQ(audit_manifest_parse(text, &back, nullptr), 0);
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_EQ(back[i].name, entries[i].name);
        EXPECT_EQ(back[i].sha256, entries[i].sha256);
    }
}

TEST(Manifest, TextsThatAreNoManifestAreRefusedByLine)
{
    const std::string h(64, 'a');
    struct Case {
        const char *name;
        std::string text;
        const char *why;
    };
    const Case cases[] = {
        {"empty", "", "no entries"},
        {"no line feed at the end", h + "  a.xml", "line 1: no line feed"},
        {"one space", h + "  a.xml\n" + h + " b.xml\n", "line 2: not \"SHA256  NAME\""},
        {"upper-case hex", std::string(64, 'A') + "  a.xml\n", "line 1: not"},
        {"short hash", std::string(63, 'a') + "  a.xml\n", "line 1: not"},
        {"no name", h + "  \n", "line 1: not"},
        {"unknown escape", "\\" + h + "  a\\tb\n", "line 1: an unknown escape"},
        {"binary", std::string("\x01\x02\xff\n", 4), "line 1: not"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<audit_manifest_entry> out = {{"kept", "kept"}};
        std::string why;
        EXPECT_EQ(audit_manifest_parse(c.text, &out, &why), -EINVAL);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "kept");
    }
}

TEST(Ledger, NamesWithSpacesAndPercentRoundTrip)
{
    struct Case {
        std::string name;
        const char *written;
    };
    const Case cases[] = {
        {"2026-0142", "2026-0142"},
        {"a b", "a%20b"},
        {"50%", "50%25"},
        {"tab\there", "tab%09here"},
        {"del\x7f", "del%7F"},
        {"ümlaut", "ümlaut"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        audit_ledger_line line;
        line.seq = 7;
        line.time = "2026-12-17T06:00:00Z";
        line.name = c.name;
        line.manifest = std::string(64, 'b');
        const std::string fields = audit_ledger_fields(line);
        EXPECT_EQ(fields, "7 2026-12-17T06:00:00Z " + std::string(c.written) + " " + line.manifest);
        const std::string chain = audit_ledger_chain(AUDIT_LEDGER_GENESIS, fields);
        EXPECT_EQ(chain, sha256_hex(std::string(AUDIT_LEDGER_GENESIS) + " " + fields));
        audit_ledger_line back;
        ASSERT_EQ(audit_ledger_parse(fields + " " + chain, &back), 0);
        EXPECT_EQ(back.name, c.name);
        EXPECT_EQ(back.seq, 7u);
        EXPECT_EQ(back.chain, chain);
    }
    for (const char *bad : {"", "1 2026-12-17T06:00:00Z a", "x 2026-12-17T06:00:00Z a b c",
                            "1 yesterday a bb cc", "1 2026-12-17T06:00:00Z a%2 bb cc"}) {
        audit_ledger_line out;
        EXPECT_EQ(audit_ledger_parse(bad, &out), -EINVAL) << bad;
    }
}

class LedgerAppend : public ::testing::Test {
  protected:
    dax_test::temp_root root;
    std::string dir = root.dir + "/reports";
    std::string ledger = dir + "/ledger";

    void SetUp() override
    {
        fs::create_directories(dir);
        root.use_in_process();
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
    }
    void TearDown() override
    {
        audit_passphrase_wipe();
        unsetenv("DAXAUDIT_ROOT");
    }
    int append(const std::string &name)
    {
        return audit_ledger_append(dir, name.c_str(), std::string(64, 'c'), 1797400000);
    }
    // Every line in sequence from 1, each chained to the one before, the newest signed.
    void expect_sound(size_t lines)
    {
        const std::string text = read_file(ledger);
        std::string prev = AUDIT_LEDGER_GENESIS, last;
        size_t n = 0;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            audit_ledger_line l;
            ASSERT_EQ(audit_ledger_parse(text.substr(at, nl - at), &l), 0) << text;
            EXPECT_EQ(l.seq, ++n);
            EXPECT_EQ(l.chain, audit_ledger_chain(prev, audit_ledger_fields(l)));
            prev = l.chain;
            last = text.substr(at, nl + 1 - at);
        }
        EXPECT_EQ(n, lines);
        EXPECT_TRUE(text.ends_with("\n"));
        write_file(root.dir + "/head", last);
        dax_test::run_result r =
            dax_test::run({"/usr/bin/openssl", "dgst", "-sha256", "-verify", root.pubkey_file,
                           "-signature", dir + "/ledger.sig", root.dir + "/head"});
        EXPECT_EQ(r.out, "Verified OK\n") << r.err;
    }
};

TEST_F(LedgerAppend, TwoWritersAtOnceKeepOneUnbrokenChain)
{
    constexpr int PER_WRITER = 15;
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            int failed = 0;
            for (int i = 0; i < PER_WRITER; i++)
                failed += append("w" + std::to_string(k) + "-" + std::to_string(i)) != 0;
            _exit(failed);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_sound(2 * PER_WRITER);
}

TEST_F(LedgerAppend, AnAppendCutShortIsRemovedAndAForeignLastLineStopsIt)
{
    ASSERT_EQ(append("first"), 0);
    ASSERT_EQ(append("second"), 0);
    const std::string whole = read_file(ledger);
    write_file(ledger, whole + "3 2026-12-17T06:00:00Z thi");
    ASSERT_EQ(append("third"), 0);
    expect_sound(3);
    EXPECT_TRUE(read_file(ledger).starts_with(whole));

    const std::string edited = read_file(ledger) + "not a ledger line\n";
    write_file(ledger, edited);
    const std::string sig = read_file(dir + "/ledger.sig");
    EXPECT_EQ(append("fourth"), -1);
    EXPECT_EQ(read_file(ledger), edited);
    EXPECT_EQ(read_file(dir + "/ledger.sig"), sig);
}

// A crash between an append's line and its ledger.sig: the start-up signs that line only when
// ledger.sig signs the line before it and the unit signed the manifest the line enters.
TEST_F(LedgerAppend, AHeadACrashLeftUnsignedIsSignedOnlyWhenTheUnitVouchesForIt)
{
    enum tamper { NONE, MANIFEST, MANIFEST_SIG };
    struct Case {
        const char *what;
        int lines;
        int signed_line; // ledger.sig as after that many appends; 0: no ledger.sig
        tamper change;
        int result;
    };
    static const Case cases[] = {
        {"head signed", 2, 2, NONE, 0},
        {"newest line unsigned", 2, 1, NONE, 0},
        {"first line, no ledger.sig", 1, 0, NONE, 0},
        {"two lines unsigned", 3, 1, NONE, -1},
        {"no ledger.sig behind two lines", 2, 0, NONE, -1},
        {"manifest changed", 2, 1, MANIFEST, -1},
        {"manifest signature not the unit's", 2, 1, MANIFEST_SIG, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::vector<std::string> sigs = {""};
        std::string name;
        for (int i = 1; i <= c.lines; i++) {
            name = "r" + std::to_string(i);
            std::string text = std::string(64, 'a') + "  " + name + ".xml\n", sig;
            ASSERT_EQ(audit_sign_sha256(text.data(), text.size(), &sig), 0);
            write_file(dir + "/" + name + ".sha256", text);
            write_file(dir + "/" + name + ".sha256.sig", sig);
            ASSERT_EQ(audit_ledger_append(dir, name.c_str(), sha256_hex(text), 1797400000), 0);
            sigs.push_back(read_file(dir + "/ledger.sig"));
        }
        if (c.signed_line == 0)
            fs::remove(dir + "/ledger.sig");
        else
            write_file(dir + "/ledger.sig", sigs[c.signed_line]);
        if (c.change == MANIFEST) write_file(dir + "/" + name + ".sha256", "changed\n");
        if (c.change == MANIFEST_SIG) write_file(dir + "/" + name + ".sha256.sig", sigs[1]);
        const std::string ledger_before = read_file(ledger);
        const bool had_sig = dax_test::exists(dir + "/ledger.sig");
        const std::string sig_before = had_sig ? read_file(dir + "/ledger.sig") : "";

        EXPECT_EQ(audit_ledger_mend_head(dir), c.result);
        EXPECT_EQ(read_file(ledger), ledger_before);
        if (c.result == 0) {
            expect_sound(static_cast<size_t>(c.lines));
        } else {
            EXPECT_EQ(dax_test::exists(dir + "/ledger.sig"), had_sig);
            if (had_sig) {
                EXPECT_EQ(read_file(dir + "/ledger.sig"), sig_before);
            }
        }
    }
}

} // namespace
