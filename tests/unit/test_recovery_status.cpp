// In process: the start time read back from a trecord's start line, the status file's JSON
// (written and read back), the destination file of a running task, and a directory that cannot
// be forced to storage after a delivery copy's rename.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audit_fs.h"
#include "dax_audit.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_recovery.h"
#include "dax_audit_sign.h"
#include "dax_audit_status.h"
#include "dax_audit_task_end.h"
#include "dax_test.h"
#include "evmclient.h"

namespace fs = std::filesystem;
using dax_test::read_file;
using dax_test::write_file;

namespace {

TEST(StartTimeOfLine, ReadsDateTimeAndOffset)
{
    struct Case {
        const char *line;
        bool ok;
        time_t expected;
    };
    static const Case cases[] = {
        // 2026-12-16 14:03:07 UTC
        {"0 - X|{[Time=14:03:07 (UTC +0000)][UTC=14:03:07][Date=Dec 16, 2026]}", true, 1797429787},
        {"0 - X|{[Time=16:03:07 (CET +0200)][UTC=14:03:07][Date=Dec 16, 2026]}", true, 1797429787},
        {"0 - X|{[Time=08:33:07 (NST -0530)][UTC=14:03:07][Date=Dec 16, 2026]}", true, 1797429787},
        // Past midnight locally: the local date is the next day.
        {"0 - X|{[Time=01:03:07 (NZDT +1100)][Date=Dec 17, 2026]}", true, 1797429787},
        {"0 - X|{[Time=14:03:07 (UTC +0000)][UTC=14:03:07]}", false, 0},
        {"0 - X|{[Time=14:03:07][Date=Dec 16, 2026]}", false, 0},
        {"0 - X|{[Time=14:03:07 (UTC 0000)][Date=Dec 16, 2026]}", false, 0},
        {"0 - X|{[Time=25:03:07 (UTC +0000)][Date=Dec 16, 2026]}", false, 0},
        {"0 - X|{[Time=14:03:07 (UTC +0000)][Date=Foo 16, 2026]}", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        time_t t = 42;
        EXPECT_EQ(audit_start_time_of_line(c.line, &t), c.ok);
        EXPECT_EQ(t, c.ok ? c.expected : 42);
    }
}

TEST(StatusJson, StringsRoundTripAndBadTextIsRefused)
{
    struct Case {
        std::string text;
        std::string written; // the JSON string
        std::string read;    // what reading it back gives
    };
    const Case cases[] = {
        {"Copy", "\"Copy\"", "Copy"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"line\nend\t\x01", "\"line\\u000aend\\u0009\\u0001\"", "line\nend\t\x01"},
        {"Fall\xc3\xa9", "\"Fall\xc3\xa9\"", "Fall\xc3\xa9"},
        // Bytes that are not UTF-8 become U+FFFD.
        {"bad\xff!", "\"bad\xef\xbf\xbd!\"", "bad\xef\xbf\xbd!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(audit_json_string(c.text), c.written);
        audit_json v;
        ASSERT_EQ(audit_json_parse(c.written, &v), 0);
        EXPECT_EQ(v.kind, audit_json::STRING);
        EXPECT_EQ(v.text, c.read);
    }

    audit_json v;
    ASSERT_EQ(audit_json_parse(" {\"a\": [1, -2.5e1, true, null, {\"b\": \"\\u00e9\\ud83d\\ude00\"}]}\n",
                               &v),
              0);
    ASSERT_EQ(v["a"].items.size(), 5u);
    EXPECT_EQ(v["a"].items[1].number, -25);
    EXPECT_TRUE(v["a"].items[2].boolean);
    EXPECT_EQ(v["a"].items[3].kind, audit_json::NUL);
    EXPECT_EQ(v["a"].items[4]["b"].text, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(v["missing"].kind, audit_json::NUL);

    for (const char *bad : {"", "{", "{\"a\" 1}", "[1,]", "\"open", "\"\\x\"", "{} x", "tru",
                            "\"a\nb\"", "[1 2]"}) {
        SCOPED_TRACE(bad);
        std::string why;
        audit_json out;
        out.kind = audit_json::BOOL;
        EXPECT_EQ(audit_json_parse(bad, &out, &why), -1);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(out.kind, audit_json::BOOL) << "untouched on failure";
    }
}

// A task in process, with its log and the status object read back.
class RecoveryInProcess : public ::testing::Test {
protected:
    dax_test::temp_root root;

    void SetUp() override
    {
        root.use_in_process();
        root.make_working_areas();
        evm_set_log_sink(root.log_file().c_str(), 0);
        audit_passphrase_load(root.passphrase_file.c_str());
    }
    void TearDown() override
    {
        for (audit_rec &rec : audit_record) {
            if (rec.fp) fclose(rec.fp);
            for (int i = 0; i < rec.ndst && i < AUDIT_MAX_DST; i++) free(rec.dst[i]);
            memset(&rec, 0, sizeof rec);
        }
        audit_fs_sync_dir = [](int fd) { return fsync(fd); };
        audit_passphrase_wipe();
        evm_set_log_sink(nullptr, 1);
    }
    int send(int task, int type, std::string args)
    {
        return process_audit_event(task, type, &audit_record[task], args.data());
    }
};

TEST_F(RecoveryInProcess, StatusObjectFollowsTheTask)
{
    std::string args = "AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=S\"1]}";
    ASSERT_EQ(send(2, 0, args), 0);
    send(2, 2, "AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1]}");
    send(2, 13, "AUDIT_EVNT_TASK_DEST|{[Path=" + root.dir + "/a]}");
    audit_status_set_ends(1, 2);
    audit_status_critical("Failed to write report in stagging <2, 28>");

    audit_json s;
    std::string why;
    ASSERT_EQ(audit_json_parse(audit_status_json(audit_record[2].start_time + 65), &s, &why), 0)
        << why;
    ASSERT_EQ(s["tasks"].items.size(), 1u);
    const audit_json &t = s["tasks"].items[0];
    EXPECT_EQ(t["slot"].number, 2);
    EXPECT_EQ(t["name"].text, "S\"1");
    EXPECT_EQ(t["lines"].number, 2);
    EXPECT_EQ(t["age"].number, 65);
    EXPECT_EQ(t["destinations"].number, 1);
    EXPECT_FALSE(t["adopted"].boolean);
    EXPECT_EQ(s["task_ends"]["running"].number, 1);
    EXPECT_EQ(s["task_ends"]["queued"].number, 2);
    EXPECT_EQ(s["last_critical"]["text"].text, "Failed to write report in stagging <2, 28>");

    // The destination is written down beside the trecord while the task runs.
    std::string dst_file = std::string(audit_record[2].path) + ".dst";
    EXPECT_EQ(read_file(dst_file), root.dir + "/a\n");
    std::string trecord = audit_record[2].path;
    send(2, 19, "AUDIT_EVNT_TASK_END|{[Result=OK]}");
    EXPECT_FALSE(fs::exists(trecord));
    EXPECT_FALSE(fs::exists(dst_file));
    ASSERT_EQ(audit_json_parse(audit_status_json(time(nullptr)), &s), 0);
    EXPECT_TRUE(s["tasks"].items.empty());
    // No status file: this process never started writing one.
    EXPECT_FALSE(fs::exists(root.path(AUDIT_STATUS_FILE)));
}

TEST_F(RecoveryInProcess, DirectoryNotForcedToStorageIsNoFailedCopy)
{
    fs::create_directories(root.dir + "/a");
    audit_fs_sync_dir = [](int) {
        errno = EIO;
        return -1;
    };
    // The plain write: the file is in place, and the commit says so.
    audit_temp_file out;
    ASSERT_EQ(out.open((root.dir + "/a/plain").c_str(), 0644), 0);
    ASSERT_EQ(write(out.fd(), "x", 1), 1);
    EXPECT_EQ(out.commit(), 0);
    EXPECT_FALSE(out.dir_synced());
    EXPECT_EQ(read_file(root.dir + "/a/plain"), "x");

    // A whole task end: every copy arrives, none counts as failed.
    ASSERT_EQ(send(3, 0, "AUDIT_EVNT_TASK_START|{[Method=Sync]}"), 0);
    send(3, 13, "AUDIT_EVNT_TASK_DEST|{[Path=" + root.dir + "/a/img]}");
    EXPECT_EQ(send(3, 19, "AUDIT_EVNT_TASK_END|{[Result=OK]}"), 0);
    for (const char *suffix : {".html", ".pdf", "_sign.xml", ".xml"})
        EXPECT_TRUE(fs::exists(root.dir + "/a/img" + suffix)) << suffix;
    EXPECT_TRUE(dax_test::log_lines(root, "failed to run").empty()) << root.log();
    EXPECT_EQ(dax_test::log_lines(root, "delivered 6 of 6 files to " + root.dir + "/a/img").size(),
              1u);
    std::vector<std::string> unsynced =
        dax_test::log_lines(root, "/a/img.xml' is in place, but its directory was not forced "
                                  "to storage: " + std::string(strerror(EIO)));
    ASSERT_EQ(unsynced.size(), 1u) << root.log();
    EXPECT_NE(unsynced[0].find(" 4 "), std::string::npos);
}

} // namespace
