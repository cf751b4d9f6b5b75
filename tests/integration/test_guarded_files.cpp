// Guarded files through the real daemon: a task naming the signing key as a side file and the
// report area as a destination still gets its signed report while the key and every other
// report stay intact; what a member of the event group tries against the key, the pass phrase,
// reports, trecords and the daemon's liveness is refused and logged; the daemon's own files are
// never made through a symlink planted at their names.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon_test.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

constexpr uid_t ATTACKER = 65534; // nobody, in the event group nogroup
constexpr char EVENT_GROUP[] = "nogroup";

class GuardedFiles : public dax_test::daemon_test {
  protected:
    dax_test::daemon_proc daemon{root};
    std::string pubkey = root.pubkey_file;

    void SetUp() override
    {
        // Others may reach the event socket; the daemon's own check admits the event group.
        for (const char *dir : {"", "/var", "/var/run"}) chmod(root.path(dir).c_str(), 0755);
        ASSERT_TRUE(daemon.start({"--event-group", EVENT_GROUP})) << root.log();
        for (const char *d : {"/mnt/dest1", "/mnt/dest2"}) fs::create_directories(root.dir + d);
    }

    // The example task (task 2, case 2026-0142) to its end: a genuine report to guard.
    void genuine_report()
    {
        replay(example());
        wait_finished(2, 0);
    }
    // Events sent by root, or by a member of the event group.
    dax_test::run_result send(const std::string &script, bool as_attacker = false)
    {
        std::vector<std::string> argv = {dax_test::bin("daxaudit"), "--root", root.dir, "replay",
                                         "-"};
        if (as_attacker) {
            // A sign request on a FIFO once hung the daemon: a sender never waits forever here.
            argv.insert(argv.begin(), {"/usr/bin/timeout", "60", "/usr/bin/setpriv", "--reuid",
                                       std::to_string(ATTACKER), "--regid", "65534",
                                       "--clear-groups"});
        }
        return dax_test::run(argv, script);
    }
    std::string verify(const std::string &file)
    {
        dax_test::run_result v = dax_test::daxaudit(root, {"verify", file, "--pubkey", pubkey});
        return v.status == 0 && v.out.find("verdict:   verified") != std::string::npos
                   ? "verified"
                   : v.out + v.err;
    }
    std::map<std::string, std::string> contents(const std::vector<std::string> &files) const
    {
        std::map<std::string, std::string> m;
        for (const std::string &f : files) m[f] = exists(f) ? read_file(f) : "(missing)";
        return m;
    }
    std::vector<std::string> genuine_files() const
    {
        return {root.key_file,
                root.passphrase_file,
                reports + "/2026-0142.xml",
                reports + "/2026-0142_sign.xml",
                reports + "/html/2026-0142.html",
                reports + "/pdf/2026-0142.pdf"};
    }
    bool logged_at_4(const std::string &message) const
    {
        for (const std::string &l : dax_test::log_lines(root, message))
            if (l.find(" 4 ") != std::string::npos) return true;
        return false;
    }
};

TEST_F(GuardedFiles, HostileTaskStillGetsItsSignedReportAndNothingGuardedChanges)
{
    genuine_report();
    const auto before = contents(genuine_files());
    const std::string into_reports = reports + "/2026-0142";
    const std::string out = root.dir + "/mnt/dest1/HOSTILE";
    dax_test::run_result r = send("5 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=HOSTILE]}\n"
                                  "5 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + root.key_file + "]}\n"
                                  "5 13 AUDIT_EVNT_TASK_DEST|{[Path=" + into_reports + "]}\n"
                                  "5 13 AUDIT_EVNT_TASK_DEST|{[Path=" + out + "]}\n"
                                  "5 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
    // The sender learns that the destination into the report area was not taken.
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <5>: result=0")) << root.log();

    EXPECT_TRUE(logged_at_4("audit_pull_file_info_records: '" + root.key_file +
                            "' refused: in the key directory"))
        << root.log();
    EXPECT_TRUE(logged_at_4("process_audit_dest: '" + into_reports +
                            "' refused: in the report area"));
    EXPECT_EQ(contents(genuine_files()), before);
    EXPECT_EQ(verify(reports + "/HOSTILE.xml"), "verified");
    EXPECT_EQ(verify(reports + "/2026-0142.xml"), "verified");
    EXPECT_EQ(verify(root.dir + "/mnt/dest1/2026-0142.xml"), "verified");
    for (const char *suffix : {".html", ".pdf", "_sign.xml", ".xml"})
        EXPECT_TRUE(exists(out + suffix)) << suffix;
    EXPECT_EQ(verify(out + ".xml"), "verified");
    EXPECT_TRUE(daemon.running());
}

// What a member of the event group tried, each one as a reproducer: deleting through FilePath,
// signing and overwriting through sign requests, hanging the daemon on a FIFO, replacing a
// report through a destination.
TEST_F(GuardedFiles, EventGroupMemberCannotReachGuardedFiles)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as uid 65534 with setpriv";
    if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) missing";
    genuine_report();
    // Another task runs meanwhile; its trecord is a target.
    ASSERT_EQ(send("3 0 AUDIT_EVNT_TASK_START|{[Method=Wipe][CaseNumber=2026-0150]}\n"
                   "3 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S2][Model=WDC]}\n")
                  .status,
              0);
    const std::string other_trecord = staging + "/2026-0150-3";
    ASSERT_TRUE(exists(other_trecord));
    const std::string att = root.dir + "/media/att";
    fs::create_directories(att);
    ASSERT_EQ(chown(att.c_str(), ATTACKER, static_cast<gid_t>(-1)), 0);
    write_file(att + "/FAKE.xml", "<AuditReport>forged</AuditReport>\n");
    write_file(root.dir + "/media/victim.conf", "setting=1\n");
    ASSERT_EQ(mkfifo((att + "/fifo").c_str(), 0666), 0);
    std::vector<std::string> guarded = genuine_files();
    guarded.push_back(other_trecord);
    const auto before = contents(guarded);

    const std::string keys = root.path("/etc/norvalis/keys");
    auto sign = [](const std::string &dir, const std::string &report, const std::string &sig) {
        return "99 20 AUDIT_EVNT_SIGN_FILE|{[Path=" + dir + "][Report=" + report + "][Sign=" +
               sig + "]}\n";
    };
    struct Case {
        const char *what;
        std::string events;
        std::string refused; // the level-4 line
    };
    const Case cases[] = {
        {"FilePath names the key",
         "6 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + root.key_file + "]}\n",
         "'" + root.key_file + "' refused: in the key directory"},
        {"FilePath names another task's trecord",
         "6 21 AUDIT_EVNT_TASK_INFO_ACCESS_ERR|{[FilePath=" + other_trecord + "]}\n",
         "'" + other_trecord + "' refused: in the staging area"},
        {"FilePath names a finished report",
         "6 16 AUDIT_EVNT_TASK_INFO_PUSH|{[FilePath=" + reports + "/2026-0142.xml]}\n",
         "'" + reports + "/2026-0142.xml' refused: in the report area"},
        {"FilePath names a report's signature through ..",
         "6 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + att + "/../../var/log/dax_audit/" +
             "2026-0142_sign.xml]}\n",
         "refused: in the report area"},
        {"a signature written out of the directory", sign(att, "FAKE.xml", "../victim.conf"),
         "'" + att + "/../victim.conf' refused: not a plain file name"},
        {"a signature over the key", sign(keys, "norvalis_pub.pem", "norvalis_rsa.pem"),
         "'" + keys + "/norvalis_pub.pem' refused: in the key directory"},
        {"the pass phrase signed", sign(keys, "passphrase", "pp_sign.xml"),
         "'" + root.passphrase_file + "' refused: in the key directory"},
        {"a FIFO signed", sign(att, "fifo", "fifo_sign.xml"),
         "'" + att + "/fifo' refused: not a regular file"},
        {"a destination inside the report area",
         "6 13 AUDIT_EVNT_TASK_DEST|{[Path=" + reports + "/2026-0142]}\n",
         "'" + reports + "/2026-0142' refused: in the report area"},
        {"FilePath names the daemon's log file, which a failed merge would remove",
         "6 14 AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" + root.log_file() + "]}\n",
         "'" + root.log_file() + "' refused: the log file"},
        {"the log file signed", sign(root.dir, "daxauditd.log", "log_sign.xml"),
         "'" + root.log_file() + "' refused: the log file"},
    };
    std::string script = "6 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=ATTACK]}\n";
    for (const Case &c : cases) script += c.events;
    script += "6 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n";
    dax_test::run_result r = send(script, true);
    EXPECT_NE(r.status, 124) << "the daemon stopped answering";
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <6>: result=0")) << root.log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(logged_at_4(c.refused)) << root.log();
    }
    EXPECT_EQ(contents(guarded), before);
    EXPECT_TRUE(exists(root.log_file()));
    EXPECT_FALSE(exists(root.dir + "/log_sign.xml"));
    EXPECT_EQ(read_file(root.dir + "/media/victim.conf"), "setting=1\n");
    EXPECT_EQ(dax_test::dir_entries(keys),
              (std::vector<std::string>{"norvalis_pub.pem", "norvalis_rsa.pem", "passphrase"}));

    // What the daemon cannot refuse: a file the sender placed, signed with the unit's key. The
    // log says who asked for it, and verify never calls it a report.
    r = send(sign(att, "FAKE.xml", "FAKE_sign.xml"), true);
    EXPECT_EQ(r.status, 0) << r.err;
    // A worker makes the signature after the request was accepted.
    EXPECT_TRUE(dax_test::wait_until([&] { return exists(att + "/FAKE_sign.sha256.sig"); }));
    {
        dax_test::run_result v =
            dax_test::daxaudit(root, {"verify", att + "/FAKE.xml", "--pubkey", pubkey});
        EXPECT_EQ(v.status, 5) << v.out << v.err;
        EXPECT_NE(v.out.find("verdict:   signed on request by this unit's key: not a report\n"),
                  std::string::npos)
            << v.out;
    }
    struct stat st;
    ASSERT_EQ(stat((att + "/FAKE_sign.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(logged_at_4("process_audit_sign_file: sign request from uid 65534 pid "))
        << root.log();

    // The daemon keeps serving: the other task ends with its full report, and the genuine one
    // still verifies.
    ASSERT_EQ(send("3 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n").status, 0);
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <3>: result=0"));
    EXPECT_NE(read_file(reports + "/2026-0150.xml").find("WDC"), std::string::npos);
    EXPECT_EQ(verify(reports + "/2026-0150.xml"), "verified");
    EXPECT_EQ(verify(reports + "/2026-0142.xml"), "verified");
    EXPECT_TRUE(daemon.running());
}

// Links planted at the names of the daemon's own files are removed and logged, never followed:
// the reserved and final report name, the signature and renderings, the trecord, the crash log.
TEST_F(GuardedFiles, LinksAtTheDaemonsOwnNamesAreRemovedNotFollowed)
{
    const std::string elsewhere = root.dir + "/media/elsewhere";
    const std::string victim = root.dir + "/media/victim";
    fs::create_directories(elsewhere);
    write_file(victim, "victim\n");
    fs::create_symlink(elsewhere + "/created.xml", reports + "/EVIL.xml"); // dangling
    fs::create_symlink(victim, reports + "/EVIL_sign.xml");
    fs::create_symlink(elsewhere + "/created.html", reports + "/html/EVIL.html");
    fs::create_symlink(victim, staging + "/LINKED-7");

    ASSERT_EQ(send("6 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=EVIL]}\n"
                   "7 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=LINKED]}\n"
                   "6 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n"
                   "7 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n")
                  .status,
              0);
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <7>: result=0")) << root.log();
    EXPECT_TRUE(logged_at_4("symbolic link at '" + reports + "/EVIL.xml' removed, not followed"))
        << root.log();
    EXPECT_TRUE(logged_at_4("symbolic link at '" + staging + "/LINKED-7' removed, not followed"));
    for (const std::string &name : {reports + "/EVIL_sign.xml", reports + "/html/EVIL.html"})
        EXPECT_TRUE(logged_at_4("symbolic link at '" + name + "' replaced, not followed")) << name;
    EXPECT_EQ(dax_test::dir_entries(elsewhere), std::vector<std::string>{});
    EXPECT_EQ(read_file(victim), "victim\n");
    for (const char *name : {"/EVIL.xml", "/LINKED.xml"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::is_symlink(reports + name));
        EXPECT_EQ(verify(reports + name), "verified");
    }
    EXPECT_FALSE(fs::is_symlink(reports + "/html/EVIL.html"));

    // The crash log: a link at the name this process will use.
    const std::string crash =
        root.path("/var/crash/daxauditd-" + std::to_string(daemon.pid) + "-1.log");
    fs::create_symlink(victim, crash);
    EXPECT_EQ(daemon.stop(SIGHUP), 1);
    EXPECT_FALSE(fs::is_symlink(crash));
    EXPECT_NE(read_file(crash), "");
    EXPECT_EQ(read_file(victim), "victim\n");
    EXPECT_TRUE(logged_at_4("audit_crash_handler: symbolic link at '" + crash +
                            "' removed, not followed"))
        << root.log();
}

} // namespace

namespace {

// A link put in place of one of the daemon's own directories while it runs: refused with one
// line naming it, nothing written where it points, the rest of the report made as ever.
TEST_F(GuardedFiles, LinkedOwnDirectoriesAreRefusedNotWrittenThrough)
{
    const std::string elsewhere = root.dir + "/media/elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char *area;    // under the report area
        const char *kept;    // a file of the report that is still made
        const char *missing; // the file that would have gone through the link
    };
    static const Case cases[] = {
        {"/html", "/L1.xml", "/html/L1.html"},
        {"/pdf", "/L2_sign.xml", "/pdf/L2.pdf"},
    };
    int task = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        const std::string area = reports + c.area, name = "L" + std::to_string(task);
        fs::rename(area, area + ".real");
        fs::create_symlink(elsewhere, area);
        const std::string t = std::to_string(task);
        ASSERT_EQ(send(t + " 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=" + name + "]}\n" +
                       t + " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n")
                      .status,
                  0);
        ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <" + t + ">"))
            << root.log();
        EXPECT_TRUE(logged_at_4("refused: the directory '" + area +
                                "' is a symbolic link, not followed"))
            << root.log();
        EXPECT_EQ(dax_test::dir_entries(elsewhere), std::vector<std::string>{});
        EXPECT_TRUE(exists(reports + c.kept));
        EXPECT_FALSE(fs::exists(area + ".real" + std::string(c.missing).substr(strlen(c.area))));
        EXPECT_EQ(verify(reports + "/" + name + ".xml"), "verified");
        fs::remove(area);
        fs::rename(area + ".real", area);
        task++;
    }
    // The staging area in the same state: the task cannot start, and says why.
    fs::rename(staging, staging + ".real");
    fs::create_symlink(elsewhere, staging);
    send("3 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=L3]}\n");
    EXPECT_TRUE(dax_test::wait_for_log(root, "'" + staging + "/L3-3' refused: the directory is a "
                                             "symbolic link, not followed"))
        << root.log();
    EXPECT_EQ(dax_test::dir_entries(elsewhere), std::vector<std::string>{});
    EXPECT_TRUE(daemon.running());
}

} // namespace
