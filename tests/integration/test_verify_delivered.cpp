// Every file a task delivers, checked as an examiner checks it: by daxaudit verify and by the
// two third-party commands alone (sha256sum -c, openssl dgst -verify), intact and tampered in
// the usual ways; the report ledger with reports removed or replaced and lines edited,
// removed or left unsigned; a sign request's SHA-256 manifest. The tasks run through the real
// daemon.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_crypto.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"

namespace {

namespace fs = std::filesystem;
using dax_test::read_file;
using dax_test::sign_with;
using dax_test::run_result;
using dax_test::write_file;

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// Every regular file below dir, with its content.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path()] = read_file(e.path());
    return files;
}

void restore(const std::string &dir, const std::map<std::string, std::string> &files)
{
    for (const auto &e : snapshot(dir))
        if (!files.count(e.first)) fs::remove(e.first);
    for (const auto &[path, content] : files) write_file(path, content);
}

void flip(const std::string &path, size_t at)
{
    std::string t = read_file(path);
    ASSERT_LT(at, t.size()) << path;
    t[at] ^= 0x01;
    write_file(path, t);
}

// A hash digit of a manifest replaced by another hex digit: a flipped bit could make it a
// character that sha256sum -c skips as an improperly formatted line instead of failing.
void change_digit(const std::string &path, size_t at)
{
    std::string t = read_file(path);
    ASSERT_LT(at, t.size()) << path;
    ASSERT_TRUE(isxdigit(static_cast<unsigned char>(t[at]))) << path;
    t[at] = t[at] == '0' ? '1' : '0';
    write_file(path, t);
}

class Delivered : public ::testing::Test {
  protected:
    dax_test::temp_root root;
    dax_test::temp_root other{false}; // another key: the forger's (make_other_key)
    std::string reports = root.path("/var/log/dax_audit");
    std::string dest = root.dir + "/mnt/dest";

    void SetUp() override
    {
        fs::create_directories(dest);
        dax_test::daemon_proc daemon(root);
        ASSERT_TRUE(daemon.start()) << root.log();
        for (const auto &[task, method] : {std::pair{2, "Copy"}, {3, "Wipe"}}) {
            std::string t = std::to_string(task);
            std::string script = t + " 0 AUDIT_EVNT_TASK_START|{[Method=" + method + "]}\n" + t +
                                 " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WDC WD20EZAZ]}\n";
            if (task == 2) script += t + " 13 AUDIT_EVNT_TASK_DEST|{[Path=" + dest + "/C-17]}\n";
            script += t + " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n";
            run_result r = dax_test::daxaudit(root, {"replay", "-"}, script);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <" + t + ">: result=0"))
                << root.log();
        }
        ASSERT_EQ(daemon.stop(), 0);
        ASSERT_TRUE(dax_test::exists(dest + "/C-17.sha256.sig")) << root.log();
    }
    // The test roots share one key; the forger's is made apart.
    void make_other_key()
    {
        write_file(other.passphrase_file, "a forger's phrase\n", 0600);
        run_result r = dax_test::daxaudit(other, {"keygen", "--out", other.key_file, "--bits",
                                                  "2048", "--passphrase-file",
                                                  other.passphrase_file});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    run_result verify(std::vector<std::string> args, bool pinned = true)
    {
        args.insert(args.begin(), "verify");
        if (pinned) args.insert(args.end(), {"--pubkey", root.pubkey_file});
        return dax_test::daxaudit(root, args);
    }
    // The recipe of the README, run in the manifest's directory.
    run_result sha256sum_c(const std::string &manifest)
    {
        return dax_test::sha256sum_check(manifest);
    }
    run_result openssl_verify(const std::string &data, const std::string &sig)
    {
        return dax_test::openssl_verify(root.pubkey_file, data, sig);
    }
    void sign_as_other(const std::string &data, const std::string &sig)
    {
        run_result r = dax_test::run({"/usr/bin/openssl", "dgst", "-sha256", "-sign",
                                      other.key_file, "-passin", "file:" + other.passphrase_file,
                                      "-out", sig, data});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(Delivered, EveryFileVerifiedAndEveryTamperingCaughtAlsoByTheThirdPartyRecipe)
{
    make_other_key();
    struct File {
        std::string path, manifest, sign;
    };
    const std::string m = reports + "/Copy.sha256", d = dest + "/C-17.sha256";
    const File files[] = {
        {reports + "/Copy.xml", m, reports + "/Copy_sign.xml"},
        {reports + "/html/Copy.html", m, reports + "/Copy_sign.xml"},
        {reports + "/pdf/Copy.pdf", m, reports + "/Copy_sign.xml"},
        {dest + "/C-17.xml", d, dest + "/C-17_sign.xml"},
        {dest + "/C-17.html", d, dest + "/C-17_sign.xml"},
        {dest + "/C-17.pdf", d, dest + "/C-17_sign.xml"},
    };
    // The forger edits nothing but signs everything anew with a key of their own: the
    // signature file, then a manifest made with sha256sum, then its signature.
    auto resign = [&](const File &f) {
        sign_with(other, f.sign.substr(0, f.sign.size() - 9) + ".xml", f.sign);
        std::string names, text = read_file(f.manifest);
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            names += " " + text.substr(at + 66, nl - at - 66);
        run_result sums = dax_test::run(
            {"/bin/sh", "-c", "cd '" + fs::path(f.manifest).parent_path().string() +
                                  "' && sha256sum" + names});
        ASSERT_EQ(sums.status, 0) << sums.err;
        write_file(f.manifest, sums.out);
        sign_as_other(f.manifest, f.manifest + ".sig");
    };
    struct Case {
        const char *name;
        std::function<void(const File &)> tamper;
        bool pinned;
        int status;
        const char *line; // the check line that tells
        bool sums_ok;     // sha256sum -c passes
        bool sig_ok;      // openssl dgst -verify with the unit's key passes
    };
    const Case cases[] = {
        {"intact", [](const File &) {}, true, 0, "sha256:    ok: ", true, true},
        {"a byte of the file flipped", [](const File &f) { flip(f.path, 100); }, true, 1,
         "sha256:    FAILED: ", false, true},
        {"a digit of the manifest changed", [](const File &f) { change_digit(f.manifest, 3); }, true, 1,
         "manifest:  FAILED: ", false, false},
        {"a byte of the manifest's signature flipped",
         [](const File &f) { flip(f.manifest + ".sig", 40); }, true, 1, "manifest:  FAILED: ",
         true, false},
        {"everything re-signed with another key", resign, true, 3, "manifest:  REJECTED: ", true,
         false},
        {"no --pubkey", [](const File &) {}, false, 4, "manifest:  not pinned: ", true, true},
    };
    const auto reports_before = snapshot(reports), dest_before = snapshot(dest);
    const char *const verdicts[] = {"verified", "TAMPERED", "?", "REJECTED", "UNCONFIRMED"};
    for (const File &f : files) {
        for (const Case &c : cases) {
            SCOPED_TRACE(f.path + ": " + c.name);
            restore(reports, reports_before);
            restore(dest, dest_before);
            c.tamper(f);
            run_result r = verify({f.path}, c.pinned);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_TRUE(has(r.out, c.line)) << r.out;
            EXPECT_TRUE(has(r.out, std::string("verdict:   ") + verdicts[c.status])) << r.out;
            EXPECT_EQ(sha256sum_c(f.manifest).status == 0, c.sums_ok);
            run_result o = openssl_verify(f.manifest, f.manifest + ".sig");
            EXPECT_EQ(o.status == 0 && o.out == "Verified OK\n", c.sig_ok) << o.out << o.err;
        }
    }
    // The README's two commands as written, in the destination's directory.
    restore(reports, reports_before);
    restore(dest, dest_before);
    fs::copy_file(root.pubkey_file, dest + "/unit_pub.pem");
    run_result readme = dax_test::run(
        {"/bin/sh", "-c",
         "cd '" + dest + "' && sha256sum -c C-17.sha256 && "
         "openssl dgst -sha256 -verify unit_pub.pem -signature C-17.sha256.sig C-17.sha256"});
    EXPECT_EQ(readme.out, "C-17.xml: OK\nC-17_sign.xml: OK\nC-17.html: OK\nC-17.pdf: OK\n"
                          "Verified OK\n")
        << readme.err;
    // The report's signature file is itself listed, and an explicit manifest is taken as given.
    EXPECT_EQ(verify({reports + "/Copy_sign.xml"}).status, 0);
    run_result r = verify({dest + "/C-17.pdf", "--manifest", reports + "/Copy.sha256"});
    EXPECT_EQ(r.status, 1) << "the report area's manifest names pdf/Copy.pdf, not C-17.pdf";
    EXPECT_TRUE(has(r.out, "does not list")) << r.out;
}

TEST_F(Delivered, LedgerBreaksAreEachCaughtAndNamed)
{
    make_other_key();
    const std::string ledger = reports + "/ledger";
    std::string lines = read_file(ledger);
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    ASSERT_TRUE(lines.starts_with("1 ")) << lines;
    const std::string first = lines.substr(0, lines.find('\n') + 1);
    struct Case {
        const char *name;
        std::function<void()> tamper;
        int status;
        std::vector<std::string> lines; // the check lines that tell
    };
    const Case cases[] = {
        {"intact", [] {}, 0, {"chain:     ok: ", "head:      ok: ", "reports:   ok: 2 in "}},
        {"a report's PDF removed", [&] { fs::remove(reports + "/pdf/Copy.pdf"); }, 1,
         {"report:    FAILED: Copy (line 1): pdf/Copy.pdf: not found: removed"}},
        {"a whole report removed",
         [&] {
             for (const char *f : {"Wipe.xml", "Wipe_sign.xml", "html/Wipe.html", "pdf/Wipe.pdf",
                                   "Wipe.sha256", "Wipe.sha256.sig"})
                 fs::remove(reports + "/" + f);
         },
         1, {"report:    FAILED: Wipe (line 2): manifest " + reports + "/Wipe.sha256: not found"}},
        {"a report replaced, its manifest made anew",
         [&] {
             write_file(reports + "/Copy.xml", "<AuditReport/>\n");
             run_result s = dax_test::run({"/usr/bin/env", "-C", reports, "/usr/bin/sha256sum",
                                           "Copy.xml", "Copy_sign.xml", "html/Copy.html",
                                           "pdf/Copy.pdf"});
             write_file(reports + "/Copy.sha256", s.out);
         },
         1, {"report:    FAILED: Copy (line 1): manifest " + reports +
             "/Copy.sha256 is not the one the ledger entered"}},
        {"a report replaced under its manifest",
         [&] { write_file(reports + "/Copy.xml", "<AuditReport/>\n"); }, 1,
         {"report:    FAILED: Copy (line 1): Copy.xml is not the file its manifest lists"}},
        {"a line edited",
         [&] {
             std::string t = lines;
             t[t.find(" Copy ") + 1] = 'K';
             write_file(ledger, t);
         },
         1, {"chain:     FAILED: line 1 (Kopy): its chain hash does not follow"}},
        {"a line removed", [&] { write_file(ledger, lines.substr(first.size())); }, 1,
         {"chain:     FAILED: line 1 (Wipe) has sequence number 2 where 1 was due",
          "chain:     FAILED: line 1 (Wipe): its chain hash does not follow"}},
        {"the newest line removed", [&] { write_file(ledger, first); }, 1,
         {"head:      FAILED: " + reports + "/ledger.sig is not the pinned key's signature"}},
        {"the head signature swapped for another key's",
         [&] { sign_as_other(ledger, reports + "/ledger.sig"); }, 1,
         {"head:      FAILED: " + reports + "/ledger.sig is not the pinned key's signature"}},
        {"the head signature of an earlier ledger brought back",
         [&] {
             // The unit's own signature of line 1: made by signing the first line anew.
             root.use_in_process();
             ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
             std::string sig;
             ASSERT_EQ(audit_sign_sha256(first.data(), first.size(), &sig), 0);
             audit_passphrase_wipe();
             unsetenv("DAXAUDIT_ROOT");
             write_file(reports + "/ledger.sig", sig);
         },
         // Also what an append leaves when ledger.sig cannot be replaced: not proven, not forged.
         4, {"head:      missing: " + reports + "/ledger.sig signs line 1, not the newest line 2",
             "lines 2 to 2 are not signed yet"}},
        {"a line cut short", [&] { write_file(ledger, lines.substr(0, lines.size() - 1)); }, 1,
         {"chain:     FAILED: line 2 is cut short"}},
    };
    const auto before = snapshot(reports);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restore(reports, before);
        c.tamper();
        run_result r = verify({"--ledger", ledger});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string &line : c.lines) EXPECT_TRUE(has(r.out, line)) << r.out;
        EXPECT_TRUE(has(r.out, c.status == 0   ? "verdict:   verified\n"
                               : c.status == 4 ? "verdict:   UNCONFIRMED"
                                               : "verdict:   TAMPERED"))
            << r.out;
    }
    restore(reports, before);
    run_result r = verify({"--ledger", ledger}, false);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(has(r.out, "head:      not pinned: ")) << r.out;

    // The third-party recipe for the head and for one line's chain hash.
    r = dax_test::run({"/bin/sh", "-c",
                       "tail -n 1 '" + ledger + "' | openssl dgst -sha256 -verify '" +
                           root.pubkey_file + "' -signature '" + reports + "/ledger.sig'"});
    EXPECT_EQ(r.out, "Verified OK\n") << r.err;
    r = dax_test::run(
        {"/bin/sh", "-c",
         "set -- $(sed -n 2p '" + ledger + "'); prev=$(sed -n 1p '" + ledger +
             "' | cut -d' ' -f5); printf '%s %s %s %s %s' \"$prev\" \"$1\" \"$2\" \"$3\" \"$4\" "
             "| sha256sum | cut -d' ' -f1; echo \"$5\""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 65), r.out.substr(65, 64) + "\n") << r.out;
}

TEST_F(Delivered, JsonIsOneObjectWithTheChecksAndTheVerdict)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *verdict;
        const char *failed; // the name of a failed check, or ""
    };
    const Case cases[] = {
        {{dest + "/C-17.pdf"}, 0, "verified", ""},
        {{reports + "/Copy.xml"}, 0, "verified", ""},
        {{"--ledger", reports + "/ledger"}, 0, "verified", ""},
        {{dest + "/C-17.html", "--manifest", dest + "/C-17.sha256.sig"}, 1, "tampered", "manifest"},
        {{dest + "/none.pdf"}, 2, "error", "file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        run_result r = verify(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        run_result q = dax_test::run(
            {"/usr/bin/jq", "-r",
             "[.file, .verdict, (.checks | length > 0), "
             "([.checks[] | select(.result == \"failed\" or .result == \"error\") | .name] | "
             "first // \"\"), ([.checks[] | has(\"name\") and has(\"result\") and has(\"detail\")] "
             "| all)] | map(tostring) | join(\"|\")"},
            r.out);
        ASSERT_EQ(q.status, 0) << r.out << q.err;
        const std::string file = c.args[0] == "--ledger" ? c.args[1] : c.args[0];
        EXPECT_EQ(q.out, file + "|" + c.verdict + "|true|" + c.failed + "|true\n") << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}

TEST_F(Delivered, SignRequestManifestBesideTheSignatureFile)
{
    const std::string media = root.dir + "/media/usb0";
    fs::create_directories(media);
    write_file(media + "/image.E01", std::string(200000, 'e') + "evidence\n");
    write_file(media + "/notes_sign.sha256", "an examiner's own notes\n");
    dax_test::daemon_proc daemon(root);
    ASSERT_TRUE(daemon.start()) << root.log();
    auto sign = [&](const std::string &name) {
        run_result r = dax_test::daxaudit(
            root, {"send", "5", "20",
                   "AUDIT_EVNT_SIGN_FILE|{[Path=" + media + "][Report=image.E01][Sign=" + name +
                       "]}"});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    struct Case {
        const char *sign;
        const char *manifest;
        bool written; // false: a file of that name that the daemon did not write is kept
    };
    const Case cases[] = {
        {"image_sign.xml", "image_sign.sha256", true},
        {"image_sign.xml", "image_sign.sha256", true}, // an earlier manifest is replaced
        {"notes_sign.xml", "notes_sign.sha256", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sign);
        const std::string manifest = media + "/" + c.manifest;
        fs::remove(media + "/" + c.sign);
        // An earlier manifest that no longer holds: replaced by the request.
        if (c.written && dax_test::exists(manifest))
            write_file(manifest, std::string(64, '0') + "  image.E01\n");
        sign(c.sign);
        ASSERT_TRUE(dax_test::wait_until([&] { return dax_test::exists(media + "/" + c.sign); }))
            << root.log();
        if (!c.written) {
            ASSERT_TRUE(dax_test::wait_for_log(root, manifest + "' refused")) << root.log();
            EXPECT_EQ(read_file(manifest), "an examiner's own notes\n");
            EXPECT_FALSE(dax_test::exists(manifest + ".sig"));
            continue;
        }
        ASSERT_TRUE(dax_test::wait_until([&] {
            return dax_test::exists(manifest + ".sig") && sha256sum_c(manifest).status == 0;
        })) << root.log();
        EXPECT_EQ(openssl_verify(manifest, manifest + ".sig").out, "Verified OK\n");
        run_result r = verify({media + "/image.E01", media + "/" + c.sign});
        EXPECT_EQ(r.status, 5) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "sha256:    ok: ")) << r.out;
        EXPECT_TRUE(has(r.out, "md5:       ok: ")) << r.out;
    }
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
