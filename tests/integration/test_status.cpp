// The status file and `daxaudit status` through a task's life with the real daemon: no daemon,
// idle, a running task with its lines counted, a critical line, the end, an orderly stop and a
// kill -9 (whose status file stays behind but is not taken for a running daemon).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <openssl/pem.h>

#include "audit_crypto.h"
#include "dax_audit_status.h"
#include "handles.h"
#include "dax_version.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;

namespace {

// The fingerprint of a PEM public key, as the CLI prints it; empty when it cannot be read.
std::string public_key_fingerprint(const std::string &pem)
{
    std::string fp;
    bio_ptr bio(BIO_new_file(pem.c_str(), "r"));
    evp_pkey_ptr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (key) audit_key_fingerprint(key.get(), &fp);
    return fp;
}

class Status : public ::testing::Test {
protected:
    dax_test::temp_root root;
    std::string status_file = root.path("/var/run/dax_audit/status.json");
    std::string reports = root.path("/var/log/dax_audit");

    void replay(const std::string &script)
    {
        dax_test::run_result r = dax_test::daxaudit(root, {"replay", "-"}, script);
        ASSERT_EQ(r.status, 0) << r.err << root.log();
    }
    // `daxaudit status --json`, parsed back; a null value when it failed.
    audit_json status_json()
    {
        dax_test::run_result r = dax_test::daxaudit(root, {"status", "--json"});
        audit_json v;
        if (r.status != 0 || audit_json_parse(r.out, &v) != 0) return audit_json();
        return v;
    }
    // Waits until the status object satisfies pred.
    bool wait_status(const std::function<bool(const audit_json &)> &pred)
    {
        return dax_test::wait_until([&] {
            audit_json s = status_json();
            return s.kind == audit_json::OBJECT && pred(s);
        });
    }
    void expect_not_running()
    {
        dax_test::run_result r = dax_test::daxaudit(root, {"status"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("daxaudit: status: the daemon is not running"), std::string::npos)
            << r.err;
        EXPECT_EQ(dax_test::daxaudit(root, {"status", "--json"}).status, 2);
    }
};

TEST_F(Status, ThroughATasksLife)
{
    expect_not_running();

    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    ASSERT_TRUE(wait_status([](const audit_json &s) {
        return s["tasks"].kind == audit_json::ARRAY && s["tasks"].items.empty() &&
               s["signing_key"]["usable"].boolean &&
               s["last_critical"].kind == audit_json::NUL &&
               s["task_ends"]["running"].number == 0;
    })) << dax_test::read_file(status_file);
    struct stat st;
    ASSERT_EQ(stat(status_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    dax_test::run_result idle = dax_test::daxaudit(root, {"status"});
    EXPECT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(idle.out.rfind("daxauditd " DAX_VERSION " is running (pid " +
                                 std::to_string(daemon.pid) + ")",
                             0),
              0u)
        << idle.out;
    // The key's fingerprint is the one keygen and verify print for its public half.
    std::string fingerprint = public_key_fingerprint(root.pubkey_file);
    ASSERT_FALSE(fingerprint.empty());
    const std::string idle_lines[] = {"up:          00:00:",
                                      "last report: none since the daemon started\n",
                                      "report area: " + reports + ": ",
                                      "staging:     " + root.path("/var/run/dax_audit") + ": ",
                                      "signing key: usable (can sign), public key SHA-256 " +
                                          fingerprint + "\n",
                                      "task ends:   0 running, 0 queued\n",
                                      "tasks:       0 running\n",
                                      "last critical line: none\n"};
    for (const std::string &line : idle_lines)
        EXPECT_NE(idle.out.find(line), std::string::npos) << line << idle.out;
    audit_json idle_json = status_json();
    EXPECT_EQ(idle_json["version"].text, DAX_VERSION);
    EXPECT_EQ(idle_json["signing_key"]["fingerprint"].text, fingerprint);
    EXPECT_GT(idle_json["free_space"]["report_area"]["available"].number, 0);
    EXPECT_GT(idle_json["free_space"]["staging_area"]["total"].number, 0);
    EXPECT_EQ(idle_json["last_report"].kind, audit_json::NUL);

    // A running task: slot, name, every line staged (the start line and three events).
    fs::create_directories(root.dir + "/mnt/a");
    replay("2 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=ST-1]}\n"
           "2 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1]}\n"
           "2 13 AUDIT_EVNT_TASK_DEST|{[Path=" + root.dir + "/mnt/a/img]}\n"
           "2 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=S1]}\n"
           "2 6 AUDIT_EVNT_TASK_INFO_WIPE|{[Pass=1]}\n");
    ASSERT_TRUE(wait_status([](const audit_json &s) {
        return s["tasks"].items.size() == 1 && s["tasks"].items[0]["lines"].number == 4;
    })) << dax_test::read_file(status_file);
    audit_json s = status_json();
    const audit_json &t = s["tasks"].items[0];
    EXPECT_EQ(t["slot"].number, 2);
    EXPECT_EQ(t["name"].text, "ST-1");
    EXPECT_EQ(t["destinations"].number, 1);
    EXPECT_GE(t["age"].number, 0);
    EXPECT_FALSE(t["adopted"].boolean);
    dax_test::run_result running = dax_test::daxaudit(root, {"status"});
    EXPECT_EQ(running.status, 0);
    EXPECT_NE(running.out.find("tasks:       1 running\n  slot 2  ST-1 "), std::string::npos)
        << running.out;
    EXPECT_NE(running.out.find("       4 lines  age "), std::string::npos) << running.out;

    // A critical line: a trecord that cannot be created (a directory holds its name).
    fs::create_directories(root.path("/var/run/dax_audit/Blocked-9"));
    dax_test::daxaudit(root, {"send", "9", "0", "AUDIT_EVNT_TASK_START|{[Method=Blocked]}"});
    ASSERT_TRUE(wait_status([](const audit_json &s) {
        return s["last_critical"]["text"].text.rfind("Failed to create report in stagging <9, ",
                                                     0) == 0;
    })) << dax_test::read_file(status_file);
    EXPECT_NE(dax_test::daxaudit(root, {"status"}).out.find("Failed to create report in stagging"),
              std::string::npos);

    // The end: the task leaves the status, no end is left in progress.
    replay("2 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n");
    ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <2>: result=0"));
    ASSERT_TRUE(wait_status([](const audit_json &s) {
        return s["tasks"].items.empty() && s["task_ends"]["running"].number == 0;
    })) << dax_test::read_file(status_file);
    // The last report: its name, result and what reached its one destination.
    ASSERT_TRUE(wait_status([](const audit_json &s) {
        return s["last_report"]["name"].text == "ST-1";
    })) << dax_test::read_file(status_file);
    audit_json ended = status_json();
    EXPECT_EQ(ended["last_report"]["result"].number, 0);
    EXPECT_TRUE(ended["last_report"]["signed"].boolean);
    ASSERT_EQ(ended["last_report"]["deliveries"].items.size(), 1u);
    EXPECT_EQ(ended["last_report"]["deliveries"].items[0]["delivered"].number, 6);
    dax_test::run_result after = dax_test::daxaudit(root, {"status"});
    EXPECT_NE(after.out.find("last report: ST-1, made, signed and delivered (result 0), "),
              std::string::npos)
        << after.out;
    EXPECT_NE(after.out.find("  6 of 6 files delivered to " + root.dir + "/mnt/a/img\n"),
              std::string::npos)
        << after.out;

    // An orderly stop takes the file along.
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(exists(status_file));
    expect_not_running();

    // A killed daemon leaves its file, which is not taken for a running daemon.
    dax_test::daemon_proc again{root};
    ASSERT_TRUE(again.start()) << root.log();
    ASSERT_TRUE(dax_test::wait_until([&] { return exists(status_file); }));
    ASSERT_EQ(again.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(exists(status_file));
    expect_not_running();
}

// Names come from events (and, after a restart, from the names of trecords left behind): no
// control character of theirs reaches the operator's terminal or a report's name.
TEST_F(Status, ControlCharactersNeverReachTheTerminal)
{
    // A running task left by the last process, under a name made before names were cleaned.
    fs::create_directories(root.path("/var/run/dax_audit"));
    fs::create_directories(root.path("/var/log/dax_audit"));
    dax_test::write_file(root.path("/var/log/dax_audit/Old\x1b[2JName.xml"), "");
    dax_test::write_file(root.path("/var/run/dax_audit/Old\x1b[2JName-4"),
                         "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis]}\n");
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    // ESC c resets a terminal.
    replay("3 0 AUDIT_EVNT_TASK_START|{[Method=Wipe\x1b" "cX\x07]}\n");
    ASSERT_TRUE(wait_status([](const audit_json &s) { return s["tasks"].items.size() == 2; }))
        << dax_test::read_file(status_file) << root.log();
    EXPECT_TRUE(exists(root.path("/var/log/dax_audit/Wipe cX .xml"))) << root.log();
    dax_test::run_result r = dax_test::daxaudit(root, {"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("slot 3  Wipe cX  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("slot 4  Old [2JName "), std::string::npos) << r.out;
    // The JSON keeps the name as it is, escaped.
    EXPECT_NE(dax_test::daxaudit(root, {"status", "--json"}).out.find("Old\\u001b[2JName"),
              std::string::npos);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(Status, KeyNotUsableIsShown)
{
    // A pass phrase that does not open the key.
    dax_test::write_file(root.passphrase_file, "wrong\n", 0600);
    dax_test::daemon_proc daemon{root};
    ASSERT_TRUE(daemon.start()) << root.log();
    ASSERT_TRUE(wait_status([](const audit_json &s) {
        return s["signing_key"]["usable"].kind == audit_json::BOOL &&
               !s["signing_key"]["usable"].boolean;
    }));
    dax_test::run_result r = dax_test::daxaudit(root, {"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("signing key: NOT USABLE (cannot sign): key file '" + root.key_file +
                         "' cannot be read with the pass phrase"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
