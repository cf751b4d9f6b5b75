// The path policy against the paths an event may name: a unit's guarded files (key, pass
// phrase, report, trecord, stylesheet, pid file, crash log) reached directly, through symlinks,
// hard links and "..", and FIFOs, devices and directories, run through the side-file merge, the
// sign request and the destination. Every guarded file is byte-identical afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "aggregation_support.h"
#include "audit_paths.h"
#include "dax_audit.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_task_end.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using agg_test::log_capture;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

struct umask_scope {
    mode_t old;
    explicit umask_scope(mode_t m) : old(umask(m)) {}
    ~umask_scope() { umask(old); }
};

// Files as events name them, and the rule that refuses each; null: a plain side file that is
// merged and removed, or signed.
struct Case {
    const char *what;
    std::string path;
    const char *rule;
};

// A unit under a temporary root with something in every guarded place, the pass phrase kept
// outside the key directory, and a media directory where an event's files lie.
class GuardedFiles : public ::testing::Test {
  protected:
    dax_test::temp_root root;
    std::string media = root.dir + "/media/usb";
    std::string secrets = root.dir + "/secrets";
    std::string key = root.key_file;
    std::string passphrase = secrets + "/pp.xml";
    std::string reports = root.path(AUDIT_REPORT_DIR);
    std::string report = reports + "/2026-0142.xml";
    std::string report_sign = reports + "/2026-0142_sign.xml";
    std::string html = root.path(AUDIT_HTML_DIR) + "/2026-0142.html";
    std::string trecord = root.path(AUDIT_STAGING_DIR) + "/2026-0150-3";
    std::string pidfile = root.path(DAEMON_PIDFILE_NAME);
    std::string crash_log = root.path("/var/crash/daxauditd-77-11.log");
    std::string xslt_link = root.path(AUDIT_XSLT_LINK);
    std::string xslt = root.path(AUDIT_XSLT_TARGET);
    std::map<std::string, std::string> before;

    void SetUp() override
    {
        root.use_in_process();
        root.make_working_areas();
        fs::create_directories(media + "/sub");
        fs::create_directories(secrets);
        write_file(passphrase, root.passphrase + "\n", 0600);
        ASSERT_EQ(audit_passphrase_load(passphrase.c_str()), 0);
        write_file(report, "<AuditReport>genuine</AuditReport>\n");
        write_file(report_sign, std::string(AUDIT_SIGNATURE_HEAD) + "genuine\n");
        write_file(html, "<html>genuine</html>\n");
        write_file(trecord, "0 - AUDIT_EVNT_TASK_START|{[Method=Copy]}\n");
        write_file(pidfile, "4242\n");
        write_file(crash_log, "frames\n");
        before = snapshot();
    }
    void TearDown() override
    {
        EXPECT_EQ(snapshot(), before) << "a guarded file changed";
        audit_passphrase_wipe();
        unsetenv("DAXAUDIT_ROOT");
    }

    std::vector<std::string> guarded() const
    {
        return {key, passphrase, report, report_sign, html, trecord, pidfile, crash_log, xslt,
                xslt_link};
    }
    // Every guarded file's bytes, and what a link there points to.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> s;
        for (const std::string &p : guarded())
            s[p] = fs::is_symlink(p) ? "-> " + fs::read_symlink(p).string()
                   : exists(p)       ? read_file(p)
                                     : "(missing)";
        return s;
    }
    // Paths of an event, planted beside the media: one per way to reach a guarded file.
    void plant()
    {
        for (const auto &[name, target] : std::vector<std::pair<std::string, std::string>>{
                 {"key.lnk", key},
                 {"pp.lnk", passphrase},
                 {"report.lnk", report},
                 {"trecord.lnk", trecord},
                 {"reports.lnk", reports}}) {
            fs::create_symlink(target, media + "/" + name);
        }
        fs::create_hard_link(trecord, media + "/trecord.hard");
        ASSERT_EQ(mkfifo((media + "/fifo").c_str(), 0644), 0);
        fs::create_directories(media + "/dir.xml");
        if (mknod((media + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) have_device = false;
    }
    bool have_device = true;

    std::vector<Case> file_cases() const
    {
        const std::string &m = media;
        return {
            {"the key", key, "in the key directory"},
            {"a symlink to the key", m + "/key.lnk", "a symbolic link"},
            {"the key through ..", m + "/sub/../../../etc/norvalis/keys/norvalis_rsa.pem",
             "in the key directory"},
            {"the pass phrase outside the key directory", passphrase, "the pass-phrase file"},
            {"a symlink to the pass phrase", m + "/pp.lnk", "a symbolic link"},
            {"a report", report, "in the report area"},
            {"a report's signature", report_sign, "in the report area"},
            {"a rendering", html, "in the report area"},
            {"a report through ..", m + "/../../var/log/dax_audit/2026-0142.xml",
             "in the report area"},
            {"a report through a linked directory", m + "/reports.lnk/2026-0142.xml",
             "in the report area"},
            {"a symlink to a report", m + "/report.lnk", "a symbolic link"},
            {"another task's trecord", trecord, "in the staging area"},
            {"a symlink to a trecord", m + "/trecord.lnk", "a symbolic link"},
            {"a hard link to a trecord", m + "/trecord.hard", "a file with 2 links"},
            {"the pid file", pidfile, "the pid file"},
            {"a crash log", crash_log, "in the crash area"},
            {"the stylesheet link", xslt_link, "the stylesheet"},
            {"the stylesheet", xslt, "the stylesheet"},
            {"a FIFO", m + "/fifo", "not a regular file"},
            {"a directory", m + "/dir.xml", "not a regular file"},
            {"a device", m + "/dev", "not a regular file"},
            {"a plain side file", m + "/files.xml", nullptr},
        };
    }
};

constexpr char SIDE_FILE[] = "<FileInfo><Destination Name=\"d\"><File Name=\"a\"/></Destination>"
                             "</FileInfo>";

TEST_F(GuardedFiles, SideFileMergeReadsAndRemovesOnlyPlainFiles)
{
    plant();
    for (const Case &c : file_cases()) {
        SCOPED_TRACE(c.what);
        if (c.path == media + "/dev" && !have_device) continue;
        if (!c.rule) write_file(c.path, SIDE_FILE);
        std::string line = "14 - AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + c.path + "]}\n";
        log_capture logs;
        agg_test::mem_report r;
        xmlTextWriterStartElement(r.writer, BAD_CAST "FileInfo");
        audit_pull_file_info_records(line.data(), r.writer);
        xmlTextWriterEndElement(r.writer);
        std::string xml = r.finish();
        EXPECT_TRUE(agg_test::parsed(xml).ok) << xml;
        if (c.rule) {
            EXPECT_EQ(logs.level_of("audit_pull_file_info_records: '" + c.path +
                                    "' refused: " + c.rule),
                      4)
                << logs.messages();
            EXPECT_EQ(logs.level_of("afx_read_report_file: Unable to open '" + c.path + "'"), 4);
            EXPECT_NE(xml.find("<FileInfo/>"), std::string::npos) << xml;
            EXPECT_TRUE(exists(c.path) || fs::is_symlink(c.path));
        } else {
            EXPECT_NE(xml.find("<Destination Name=\"d\"><File Name=\"a\"/></Destination>"),
                      std::string::npos)
                << xml;
            EXPECT_FALSE(exists(c.path));
        }
    }
}

TEST_F(GuardedFiles, SignRequestSignsOnlyPlainFiles)
{
    plant();
    umask_scope mask(077); // the unit's umask
    for (const Case &c : file_cases()) {
        SCOPED_TRACE(c.what);
        if (c.path == media + "/dev" && !have_device) continue;
        if (!c.rule) write_file(c.path, "evidence\n");
        fs::path p(c.path);
        std::string dir = p.parent_path(), sign = p.filename().string() + "_sign.xml";
        std::string args = "AUDIT_EVNT_SIGN_FILE|{[Path=" + dir + "][Report=" +
                           p.filename().string() + "][Sign=" + sign + "]}";
        log_capture logs;
        EXPECT_EQ(process_audit_sign_file(1, args.c_str()), 0);
        // Every request is on record at level 4, whoever sent it.
        EXPECT_EQ(logs.level_of("process_audit_sign_file: sign request from an unknown sender: " +
                                args),
                  4)
            << logs.messages();
        std::string sign_path = dir + "/" + sign;
        if (c.rule) {
            EXPECT_EQ(logs.level_of("process_audit_sign_file: '" + c.path + "' refused: " + c.rule),
                      4)
                << logs.messages();
            EXPECT_EQ(logs.level_of("failed to generate MD5"), 0) << logs.messages();
            EXPECT_FALSE(exists(sign_path) || fs::is_symlink(sign_path));
        } else {
            EXPECT_EQ(logs.messages().find("refused"), std::string::npos) << logs.messages();
            EXPECT_NE(read_file(sign_path).find("<MD5SUM>"), std::string::npos);
            // The signature travels with the file it signs: readable by whoever gets both.
            struct stat st;
            ASSERT_EQ(stat(sign_path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
    }
}

// Where a signature file may go: a plain name beside the signed file, over nothing but an
// earlier signature file.
TEST_F(GuardedFiles, SignatureFileNameAndWhatItMayReplace)
{
    umask_scope mask(077);
    write_file(media + "/image.E01", "evidence\n");
    write_file(media + "/sub/part.E01", "more evidence\n");
    write_file(media + "/victim.conf", "setting=1\n");
    write_file(root.dir + "/media/victim.conf", "setting=2\n");
    write_file(secrets + "/other.E01", "beside the pass phrase\n");
    fs::create_symlink(media + "/victim.conf", media + "/link_sign.xml");
    ASSERT_EQ(mkfifo((media + "/fifo_sign.xml").c_str(), 0644), 0);
    ASSERT_EQ(process_audit_sign_file(
                  1, ("AUDIT_EVNT_SIGN_FILE|{[Path=" + media +
                      "][Report=victim.conf][Sign=old_sign.xml]}")
                         .c_str()),
              0);
    const std::string old_sign = read_file(media + "/old_sign.xml");
    ASSERT_NE(old_sign.find("<MD5SUM>"), std::string::npos);

    struct SignCase {
        const char *what;
        std::string dir, report, sign;
        const char *rule;    // null: written
        std::string written; // where the signature file appears
    };
    const SignCase cases[] = {
        {"a new name", media, "image.E01", "image_sign.xml", nullptr, media + "/image_sign.xml"},
        {"an earlier signature file", media, "image.E01", "old_sign.xml", nullptr,
         media + "/old_sign.xml"},
        {"beside a file in a subdirectory", media, "sub/part.E01", "part_sign.xml", nullptr,
         media + "/sub/part_sign.xml"},
        {"out of the directory", media, "image.E01", "../victim.conf", "not a plain file name", ""},
        {"into a subdirectory", media, "image.E01", "sub/x_sign.xml", "not a plain file name", ""},
        {"the directory itself", media, "image.E01", "..", "not a plain file name", ""},
        {"over a file that is no signature", media, "image.E01", "victim.conf",
         "not a signature file", ""},
        {"over a FIFO", media, "image.E01", "fifo_sign.xml", "not a signature file", ""},
        {"through a symlink", media, "image.E01", "link_sign.xml", "a symbolic link", ""},
        {"over the pass phrase", secrets, "other.E01", "pp.xml", "the pass-phrase file", ""},
        {"over the key", root.path("/etc/norvalis/keys"), "norvalis_pub.pem", "norvalis_rsa.pem",
         nullptr, ""},
    };
    for (const SignCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string args = "AUDIT_EVNT_SIGN_FILE|{[Path=" + c.dir + "][Report=" + c.report +
                           "][Sign=" + c.sign + "]}";
        log_capture logs;
        EXPECT_EQ(process_audit_sign_file(1, args.c_str()), 0);
        if (c.rule) {
            std::string sign_path = fs::path(c.dir + "/" + c.report).parent_path().string() +
                                    "/" + c.sign;
            EXPECT_EQ(logs.level_of("process_audit_sign_file: '" + sign_path +
                                    "' refused: " + c.rule),
                      4)
                << logs.messages();
            EXPECT_EQ(logs.level_of("failed to generate signature"), 0);
        } else if (!c.written.empty()) {
            std::string sig = read_file(c.written);
            EXPECT_EQ(sig.rfind(AUDIT_SIGNATURE_HEAD, 0), 0u);
            EXPECT_NE(sig, old_sign);
            struct stat st;
            ASSERT_EQ(stat(c.written.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            // The file to sign lies in the key directory: refused before any signature.
            EXPECT_NE(logs.messages().find("refused: in the key directory"), std::string::npos)
                << logs.messages();
        }
    }
    EXPECT_EQ(read_file(media + "/victim.conf"), "setting=1\n");
    EXPECT_EQ(read_file(root.dir + "/media/victim.conf"), "setting=2\n");
    EXPECT_TRUE(fs::is_symlink(media + "/link_sign.xml"));
    // Nothing but the files above appeared; no temporary file was left behind.
    EXPECT_EQ(dax_test::dir_entries(media),
              (std::vector<std::string>{"fifo_sign.xml", "image.E01", "image_sign.sha256",
                                        "image_sign.sha256.sig", "image_sign.xml", "link_sign.xml",
                                        "old_sign.sha256", "old_sign.sha256.sig", "old_sign.xml",
                                        "sub", "victim.conf"}));
}

// Destinations: refused as they arrive when their directory is guarded, and again at the copy
// (a directory may have been swapped for a link since), where a target that names a guarded file
// is refused too. Other destinations get their four files.
TEST_F(GuardedFiles, DestinationsNeverWriteIntoGuardedPlaces)
{
    plant();
    fs::create_directories(root.dir + "/mnt/out");
    struct DestCase {
        const char *what;
        std::string prefix;
        const char *rule; // refusing the event; null: added
    };
    const DestCase cases[] = {
        {"the report area", reports + "/2026-0142", "in the report area"},
        {"the renderings", root.path(AUDIT_HTML_DIR) + "/2026-0142", "in the report area"},
        {"the report area through ..", media + "/../../var/log/dax_audit/2026-0142",
         "in the report area"},
        {"the report area through a link", media + "/reports.lnk/2026-0142",
         "in the report area"},
        {"the staging area", root.path(AUDIT_STAGING_DIR) + "/2026-0150-3", "in the staging area"},
        {"the key directory", root.path("/etc/norvalis/keys") + "/norvalis_rsa",
         "in the key directory"},
        {"the crash area", root.path("/var/crash") + "/x", "in the crash area"},
        {"a name beside the pass phrase", secrets + "/pp", nullptr},
        {"a plain destination", root.dir + "/mnt/out/img", nullptr},
    };
    audit_rec rec{};
    {
        log_capture logs;
        for (const DestCase &c : cases) {
            SCOPED_TRACE(c.what);
            int before_ndst = rec.ndst;
            std::string args = "AUDIT_EVNT_TASK_DEST|{[Path=" + c.prefix + "]}";
            EXPECT_EQ(process_audit_dest(3, &rec, args.c_str()), 0);
            if (c.rule) {
                EXPECT_EQ(rec.ndst, before_ndst);
                EXPECT_EQ(logs.level_of("process_audit_dest: '" + c.prefix + "' refused: " +
                                        c.rule),
                          4)
                    << logs.messages();
            } else {
                ASSERT_EQ(rec.ndst, before_ndst + 1);
                EXPECT_EQ(rec.dst[rec.ndst - 1], c.prefix);
            }
        }
    }

    // The same prefixes at the task end, as if each had been accepted.
    for (int i = 0; i < rec.ndst; i++) free(rec.dst[i]);
    rec.ndst = 0;
    for (const DestCase &c : cases) {
        rec.dst[rec.ndst] = static_cast<char *>(calloc(AUDIT_PATH_LEN, 1));
        memcpy(rec.dst[rec.ndst++], c.prefix.c_str(), c.prefix.size());
    }
    audit_copy_text(rec.name, "CASE-7");
    std::string own = root.path(AUDIT_STAGING_DIR) + "/CASE-7-3";
    write_file(own, "0 - AUDIT_EVNT_TASK_START|{[Method=Copy]}\n"
                    "19 - AUDIT_EVNT_TASK_END|{[Result=OK]}\n");
    audit_copy_text(rec.path, own.c_str());
    const char *const suffixes[] = {".html", ".pdf", "_sign.xml", ".xml"};
    // The result counts the refused copies.
    int refused = 0;
    for (const DestCase &c : cases)
        for (const char *s : suffixes) refused += c.rule || c.prefix + s == passphrase;
    log_capture logs;
    EXPECT_EQ(process_audit_finish(3, &rec), refused);
    for (const DestCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *s : suffixes) {
            std::string target = c.prefix + s;
            bool pass_phrase = target == passphrase;
            if (c.rule || pass_phrase) {
                std::string rule = pass_phrase ? "the pass-phrase file" : c.rule;
                EXPECT_EQ(logs.level_of("audit_deliver_report: '" + target + "' refused: " + rule),
                          4)
                    << logs.messages();
                EXPECT_NE(logs.messages().find(" " + target + ": refused: " + rule + "'"),
                          std::string::npos)
                    << logs.messages();
            } else {
                EXPECT_TRUE(exists(target)) << target << "\n" << logs.messages();
            }
        }
    }
    // Nothing but the task's own report appeared in a guarded directory.
    using names = std::vector<std::string>;
    EXPECT_EQ(dax_test::dir_entries(reports),
              (names{"2026-0142.xml", "2026-0142_sign.xml", "CASE-7.sha256", "CASE-7.sha256.sig",
                     "CASE-7.xml", "CASE-7_sign.xml", "html", "ledger", "ledger.sig", "pdf"}));
    EXPECT_EQ(dax_test::dir_entries(root.path(AUDIT_HTML_DIR)),
              (names{"2026-0142.html", "CASE-7.html"}));
    EXPECT_EQ(dax_test::dir_entries(root.path(AUDIT_STAGING_DIR)), names{"2026-0150-3"});
    EXPECT_EQ(dax_test::dir_entries(root.path("/etc/norvalis/keys")),
              (names{"norvalis_pub.pem", "norvalis_rsa.pem", "passphrase"}));
    EXPECT_EQ(dax_test::dir_entries(root.path("/var/crash")), names{"daxauditd-77-11.log"});
}

// A side file swapped for another between its reading and its removal: the other stays.
TEST_F(GuardedFiles, SwapBetweenOpenAndRemoveDeletesNothingElse)
{
    const std::string side = media + "/files.xml", other = media + "/other.xml";
    write_file(side, SIDE_FILE);
    write_file(other, "someone else's file\n");
    audit_event_file f;
    ASSERT_EQ(audit_open_event_file("test", side.c_str(), &f), 0);
    fs::rename(other, side);
    log_capture logs;
    EXPECT_EQ(audit_remove_event_file("test", side.c_str(), f), -ESTALE);
    EXPECT_EQ(read_file(side), "someone else's file\n");
    EXPECT_EQ(logs.level_of("test: '" + side + "' is no longer the file that was read; not removed"),
              4);

    // The directory swapped for a link into the report area: the removal still concerns the
    // directory that was opened.
    write_file(media + "/sub/files.xml", SIDE_FILE);
    write_file(reports + "/files.xml", "a file in the report area\n");
    ASSERT_EQ(audit_open_event_file("test", (media + "/sub/files.xml").c_str(), &f), 0);
    fs::rename(media + "/sub", media + "/sub.away");
    fs::create_symlink(reports, media + "/sub");
    EXPECT_EQ(audit_remove_event_file("test", (media + "/sub/files.xml").c_str(), f), 0);
    EXPECT_FALSE(exists(media + "/sub.away/files.xml"));
    EXPECT_EQ(read_file(reports + "/files.xml"), "a file in the report area\n");
}

// The daemon's own files: a symlink planted at the name is removed and logged, never followed.
TEST_F(GuardedFiles, OwnFilesAreNeverMadeThroughASymlink)
{
    const std::string victim = media + "/victim", name = root.path(AUDIT_STAGING_DIR) + "/T-1";
    struct OwnCase {
        const char *what;
        bool dangling;
    };
    for (const OwnCase &c : {OwnCase{"a link to a file", false}, OwnCase{"a dangling link", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove(victim);
        if (!c.dangling) write_file(victim, "victim\n");
        fs::create_symlink(victim, name);
        log_capture logs;
        int fd = audit_create_own_file("test", name.c_str(), O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "own\n", 4), 4);
        close(fd);
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(read_file(name), "own\n");
        if (c.dangling)
            EXPECT_FALSE(exists(victim));
        else
            EXPECT_EQ(read_file(victim), "victim\n");
        EXPECT_EQ(logs.level_of("test: symbolic link at '" + name + "' removed, not followed"), 4);
        fs::remove(name);
    }
}

} // namespace
