// The trail as a sender with the event group's rights attacks it, and as a full disk or a lost
// file breaks it: forged files signed on request, reports stripped of their manifest, delivered
// copies replaced, the ledger rolled back, removed or replaced, keys rotated. Each case is
// checked through the real daemon and daxaudit verify, and where it applies by sha256sum -c and
// openssl dgst -verify: nothing forged passes as a report, nothing genuine reads as forged.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test.h"
#include "dax_audit_ledger.h"
#include "dax_test.h"

namespace {

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::run_result;
using dax_test::write_file;

constexpr uid_t ATTACKER = 65534; // nobody, in the event group nogroup

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink()) files[e.path()] = read_file(e.path());
    return files;
}

void restore(const std::string &dir, const std::map<std::string, std::string> &files)
{
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (!files.count(e.path()) && !e.is_directory()) fs::remove(e.path());
    for (const auto &[path, content] : files) write_file(path, content);
}

class Trail : public dax_test::daemon_test {
  protected:
    dax_test::daemon_proc daemon{root};
    const std::string dest = root.dir + "/mnt/dest1";
    const std::string att = root.dir + "/media/att";
    const std::string ledger = reports + "/ledger";

    void SetUp() override
    {
        for (const char *dir : {"", "/var", "/var/run"}) chmod(root.path(dir).c_str(), 0755);
        fs::create_directories(att);
        chmod(att.c_str(), 01777);
        ASSERT_TRUE(daemon.start({"--event-group", "nogroup"})) << root.log();
    }
    void genuine_report()
    {
        replay(example());
        wait_finished(2, 0);
        ASSERT_TRUE(exists(dest + "/2026-0142.sha256.sig")) << root.log();
    }
    // Events sent by a member of the event group.
    run_result send_as_attacker(const std::string &script)
    {
        return dax_test::run({"/usr/bin/timeout", "60", "/usr/bin/setpriv", "--reuid",
                              std::to_string(ATTACKER), "--regid", "65534", "--clear-groups",
                              dax_test::bin("daxaudit"), "--root", root.dir, "replay", "-"},
                             script);
    }
    // A sign request as the attacker, waited for until the daemon has answered it in its log.
    void sign_request(const std::string &dir, const std::string &file, const std::string &sign)
    {
        const size_t before = root.log().size();
        ASSERT_EQ(send_as_attacker("99 20 AUDIT_EVNT_SIGN_FILE|{[Path=" + dir + "][Report=" +
                                   file + "][Sign=" + sign + "]}\n")
                      .status,
                  0);
        // Its manifest's signature, or its refusal, is the last thing a request writes.
        ASSERT_TRUE(dax_test::wait_until([&] {
            const std::string log = root.log().substr(before);
            return exists(dir + "/" + fs::path(sign).stem().string() + ".sha256.sig") ||
                   has(log, "refused");
        })) << root.log();
        ASSERT_TRUE(dax_test::wait_for_log(root, "Signing file '" + dir + "/" + file + "'"));
    }
    run_result verify(std::vector<std::string> args, const std::string &pubkey = "")
    {
        args.insert(args.begin(), "verify");
        args.insert(args.end(), {"--pubkey", pubkey.empty() ? root.pubkey_file : pubkey});
        return dax_test::daxaudit(root, args);
    }
    run_result sha256sum_c(const std::string &manifest)
    {
        return dax_test::sha256sum_check(manifest);
    }
    run_result openssl_verify(const std::string &data, const std::string &sig)
    {
        return dax_test::openssl_verify(root.pubkey_file, data, sig);
    }
    std::string other_pubkey(dax_test::temp_root &other)
    {
        write_file(other.passphrase_file, "the key before the rotation\n", 0600);
        run_result r = dax_test::daxaudit(
            other, {"keygen", "--out", other.key_file, "--bits", "2048", "--passphrase-file",
                    other.passphrase_file, "--pubout", other.pubkey_file});
        EXPECT_EQ(r.status, 0) << r.err;
        return other.pubkey_file;
    }
};

TEST_F(Trail, NothingAnEventGroupMemberForgesPassesAsAReport)
{
    genuine_report();
    const std::string genuine = dest + "/2026-0142";
    chmod(dest.c_str(), 01777); // the attacker may write beside the delivered copies
    dax_test::temp_root rotated(false);
    const std::string old_key = other_pubkey(rotated);
    fs::create_directories(att + "/pdf");
    chmod((att + "/pdf").c_str(), 01777);

    struct Case {
        const char *what;
        std::function<void()> attack;
        std::vector<std::string> verify_args;
        std::string pubkey; // "" for the unit's
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"an XML of the sender's, signed on request",
         [&] {
             write_file(att + "/F2.xml", "<AuditReport><Result>Completed</Result></AuditReport>\n");
             sign_request(att, "F2.xml", "F2_sign.xml");
         },
         {att + "/F2.xml"}, "", 5,
         {"key:       ok", "verdict:   signed on request by this unit's key: not a report\n"}},
        {"a PDF of the sender's, its signature file named as a report",
         [&] {
             write_file(att + "/pdf/F2.pdf", "%PDF-1.4 forged\n");
             sign_request(att + "/pdf", "F2.pdf", "F2.xml");
         },
         {att + "/pdf/F2.pdf"}, "", 5,
         {"verdict:   signed on request by this unit's key: not a report\n"}},
        {"a genuine report and its signature file without the manifest",
         [&] {
             fs::copy_file(genuine + ".xml", att + "/S.xml");
             fs::copy_file(genuine + "_sign.xml", att + "/S_sign.xml");
         },
         {att + "/S.xml"}, "", 4,
         {"md5:       ok", "verdict:   UNCONFIRMED: the SHA-256 manifest is missing"}},
        {"a delivered signature file replaced by a sign request",
         [&] {
             write_file(dest + "/other.bin", "another file\n");
             sign_request(dest, "other.bin", "2026-0142_sign.xml");
             EXPECT_TRUE(dax_test::wait_for_log(
                 root, "'" + genuine + "_sign.xml' refused: the signed report manifest"));
         },
         {genuine + ".xml"}, "", 0, {"verdict:   verified\n"}},
        {"a delivered manifest replaced by a sign request's",
         [&] {
             sign_request(dest, "other.bin", "2026-0142");
             EXPECT_TRUE(dax_test::wait_for_log(root, "'" + genuine + ".sha256' refused"));
         },
         {genuine + ".pdf"}, "", 0, {"verdict:   verified\n"}},
        {"a genuine report checked with the key before a rotation", [] {}, {genuine + ".xml"},
         old_key, 3,
         {"verdict:   REJECTED: signed by the key SHA-256 ", ", not by the pinned key SHA-256 ",
          "most likely the unit's key was rotated"}},
        {"the genuine ledger checked with the key before a rotation", [] {}, {"--ledger", ledger},
         old_key, 3, {"head:      REJECTED: ", "most likely the unit's key was rotated"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.attack();
        run_result r = verify(c.verify_args, c.pubkey);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string &line : c.lines) EXPECT_TRUE(has(r.out, line)) << r.out;
    }
    // The delivered set still passes the recipe without our tool.
    EXPECT_EQ(sha256sum_c(genuine + ".sha256").status, 0);
    EXPECT_EQ(openssl_verify(genuine + ".sha256", genuine + ".sha256.sig").out, "Verified OK\n");
    run_result l = verify({"--ledger", ledger});
    EXPECT_EQ(l.status, 0) << l.out;
}

TEST_F(Trail, LedgerRolledBackRemovedOrReplacedIsNeverStartedAgainSilently)
{
    genuine_report();
    const auto first_ledger = read_file(ledger), first_sig = read_file(reports + "/ledger.sig");
    replay("4 0 AUDIT_EVNT_TASK_START|{[Method=Wipe][CaseNumber=W-9]}\n"
           "4 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
    wait_finished(4, 0);
    ASSERT_EQ(daemon.stop(), 0);
    const std::string state = root.path("/var/lib/dax_audit");
    ASSERT_TRUE(exists(state + "/ledger_head")) << root.log();
    EXPECT_EQ(read_file(state + "/ledger_head").substr(0, 2), "2 ");
    const auto area = snapshot(reports), kept = snapshot(state);
    const std::string elsewhere = root.dir + "/media/elsewhere";

    struct Case {
        const char *what;
        std::function<void()> attack;
        const char *before_start; // what verify says before the daemon starts ("" nothing)
        const char *lost;         // the word of the break line
    };
    const Case cases[] = {
        {"rolled back with its ledger.sig",
         [&] {
             write_file(ledger, first_ledger);
             write_file(reports + "/ledger.sig", first_sig);
         },
         "report:    FAILED: W-9: a report in ", "shrank"},
        {"removed", [&] { fs::remove(ledger); }, "", "vanished"},
        {"replaced by a symbolic link",
         [&] {
             write_file(elsewhere, first_ledger);
             fs::remove(ledger);
             fs::create_symlink(elsewhere, ledger);
         },
         "", "vanished"},
        {"its newest line forged anew, chain and all, without the key",
         [&] {
             std::string t = read_file(ledger);
             const size_t second = t.find('\n') + 1;
             audit_ledger_line first, line;
             ASSERT_EQ(audit_ledger_parse(std::string_view(t).substr(0, second - 1), &first), 0);
             ASSERT_EQ(audit_ledger_parse(std::string_view(t).substr(second, t.size() - second - 1),
                                          &line),
                       0);
             line.name = "V-9";
             const std::string fields = audit_ledger_fields(line);
             write_file(ledger, t.substr(0, second) + fields + " " +
                                    audit_ledger_chain(first.chain, fields) + "\n");
         },
         "head:      FAILED: ", "changed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restore(reports, area);
        restore(state, kept);
        c.attack();
        if (*c.before_start) {
            run_result r = verify({"--ledger", ledger});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(has(r.out, c.before_start)) << r.out;
        }
        const size_t log_at = root.log().size();
        ASSERT_TRUE(daemon.start({"--event-group", "nogroup"})) << root.log();
        ASSERT_EQ(daemon.stop(), 0);
        const std::string log = root.log().substr(log_at);
        EXPECT_TRUE(has(log, std::string(" ") + c.lost + " since line 2 (chain ")) << log;
        EXPECT_TRUE(has(log, "a new ledger begins with a line that records the break")) << log;
        EXPECT_FALSE(fs::is_symlink(ledger));
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere), first_ledger);
        }
        const std::string now = read_file(ledger);
        EXPECT_EQ(now.substr(0, 2), "1 ") << now;
        EXPECT_TRUE(has(now, std::string(" /break/") + c.lost + "/2 ")) << now;
        // The break is signed like any line, and shown for as long as the ledger lasts.
        write_file(root.dir + "/head", now.substr(now.rfind('\n', now.size() - 2) + 1));
        EXPECT_EQ(openssl_verify(root.dir + "/head", reports + "/ledger.sig").out,
                  "Verified OK\n");
        run_result r = verify({"--ledger", ledger});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, "break:     FAILED: line 1: the daemon found the ledger " +
                                   std::string(c.lost) + " since its line 2"))
            << r.out;
        fs::remove(elsewhere);
        for (const auto &e : fs::directory_iterator(reports))
            if (e.path().filename().string().starts_with("ledger.broken-")) fs::remove(e.path());
    }
}

// A later task naming the same destination prefix never replaces what an earlier task
// delivered there: it goes under the first free PREFIX-N, with one level-5 line.
TEST_F(Trail, AnotherReportsDeliveredCopiesAreKept)
{
    genuine_report();
    const std::string prefix = dest + "/2026-0142";
    const auto first = snapshot(dest);
    for (int n : {2, 3}) {
        SCOPED_TRACE(n);
        const std::string t = std::to_string(n + 3);
        replay(t + " 0 AUDIT_EVNT_TASK_START|{[Method=Wipe][CaseNumber=W-" + t + "]}\n" + t +
               " 13 AUDIT_EVNT_TASK_DEST|{[Path=" + prefix + "]}\n" + t +
               " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
        wait_finished(n + 3, 0);
        const std::string moved = prefix + "-" + std::to_string(n);
        const auto lines = dax_test::log_lines(
            root, "audit_deliver_report: '" + prefix +
                      "' holds the copies of another report; they are kept, and this report is "
                      "delivered as '" + moved + "'");
        ASSERT_EQ(lines.size(), 1u) << root.log();
        EXPECT_TRUE(has(lines[0], " 5 ")) << lines[0];
        EXPECT_TRUE(dax_test::wait_until([&] { return exists(moved + ".sha256.sig"); }));
        for (const auto &[path, content] : first) EXPECT_EQ(read_file(path), content) << path;
        for (const char *s : {".xml", ".pdf"}) {
            EXPECT_EQ(verify({prefix + s}).status, 0);
            EXPECT_EQ(verify({moved + s}).status, 0);
        }
        EXPECT_EQ(sha256sum_c(moved + ".sha256").status, 0);
    }
}

// The report area nearly full: at every level the task end leaves either its trecord, or the
// report with its signed manifest and its ledger line; a genuine ledger never reads TAMPERED.
TEST_F(Trail, NearlyFullReportAreaKeepsTheTrecordOrEntersTheReport)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    genuine_report();
    ASSERT_EQ(daemon.stop(), 0);
    // The report area moves to a small tmpfs, with the genuine report and ledger in it.
    const auto area = snapshot(reports);
    const std::string saved = root.dir + "/saved";
    fs::rename(reports, saved);
    fs::create_directories(reports);
    if (mount("tmpfs", reports.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
        fs::remove(reports);
        fs::rename(saved, reports);
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } guard{reports};
    fs::remove_all(saved);
    for (const auto &[path, content] : area) {
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, content);
    }
    ASSERT_TRUE(daemon.start({"--event-group", "nogroup"})) << root.log();
    const std::string filler = reports + "/filler";
    int task = 3, entered = 0, kept = 0;
    std::vector<std::string> kept_names;
    for (long free_kib : {4L, 8L, 12L, 16L, 24L, 32L, 48L, 64L, 96L, 160L, 256L, 1024L}) {
        SCOPED_TRACE(std::to_string(free_kib) + " KiB free");
        fs::remove(filler);
        struct statvfs_probe {
            static long free_bytes(const std::string &dir)
            {
                run_result r = dax_test::run({"/usr/bin/stat", "-f", "-c", "%a %S", dir});
                long blocks = 0, size = 0;
                sscanf(r.out.c_str(), "%ld %ld", &blocks, &size);
                return blocks * size;
            }
        };
        const long fill = statvfs_probe::free_bytes(reports) - free_kib * 1024;
        if (fill > 0) write_file(filler, std::string(static_cast<size_t>(fill), 'f'));
        const std::string t = std::to_string(task), name = "Full-" + t;
        replay(t + " 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=" + name + "]}\n" + t +
               " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
        wait_finished(task);
        const bool trecord = exists(staging + "/" + name + "-" + t);
        const bool in_ledger = has(read_file(ledger), " " + name + " ");
        EXPECT_TRUE(trecord || (in_ledger && exists(reports + "/" + name + ".sha256.sig")))
            << trecord << in_ledger << "\n" << read_file(ledger) << root.log();
        trecord ? kept++ : entered++;
        if (trecord) kept_names.push_back(name);
        run_result r = verify({"--ledger", ledger});
        // A report made while its line could not be entered stays beside its trecord: shown
        // as outside the ledger until the trecord's report is entered; nothing else fails.
        EXPECT_TRUE(r.status == 0 || r.status == 4 || r.status == 1) << r.out;
        for (size_t at = r.out.find("FAILED"); at != std::string::npos;
             at = r.out.find("FAILED", at + 1)) {
            const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            bool outside_with_trecord = false;
            for (const std::string &k : kept_names)
                outside_with_trecord |= line.starts_with("FAILED: " + k + ": a report in ");
            EXPECT_TRUE(outside_with_trecord) << r.out;
        }
        task++;
    }
    printf("nearly full report area: %d reports entered, %d trecords kept\n", entered, kept);
    // With room again, a restart makes the kept trecords' reports and enters them: the ledger
    // is whole and signed.
    fs::remove(filler);
    ASSERT_EQ(daemon.stop(), 0);
    ASSERT_TRUE(daemon.start({"--event-group", "nogroup"})) << root.log();
    EXPECT_TRUE(dax_test::wait_until([&] {
        return verify({"--ledger", ledger}).status == 0;
    })) << verify({"--ledger", ledger}).out << root.log();
    ASSERT_EQ(daemon.stop(), 0);
}

} // namespace
