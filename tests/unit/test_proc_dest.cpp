// Destination events and sign requests, in process: what a slot holds after a run of
// destination events, and what a sign request writes and logs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "dax_audit.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"

namespace {

namespace fs = std::filesystem;
using sign_test::capture;
using sign_test::captured;

struct slot_guard {
    audit_rec rec{};
    ~slot_guard()
    {
        for (int i = 0; i < AUDIT_MAX_DST; i++)
            free(rec.dst[i]);
    }
    std::vector<std::string> paths() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < rec.ndst; i++)
            out.push_back(rec.dst[i]);
        return out;
    }
};

std::string dest_event(const std::string &path)
{
    return "AUDIT_EVNT_TASK_DEST|{[Path=" + path + "]}";
}

TEST(ProcessAuditDest, SlotHoldsPathsInArrivalOrder)
{
    dax_test::temp_root root(false);
    const std::string long_path = "/mnt/dst/" + std::string(291, 'p'); // 300 characters
    struct Case {
        const char *name;
        std::vector<std::string> events;
        std::vector<std::string> held;
        std::vector<std::string> logged; // messages in the log, in order
    };
    const Case cases[] = {
        {"no Path key", {"AUDIT_EVNT_TASK_DEST|{[Dir=/mnt/a]}"}, {}, {}},
        {"empty text", {""}, {}, {}},
        {"first and second",
         {dest_event("/mnt/a/rep"), dest_event("/mnt/b/rep")},
         {"/mnt/a/rep", "/mnt/b/rep"},
         {"Adding destination path(0) '/mnt/a/rep'", "Adding destination path(1) '/mnt/b/rep'"}},
        {"same path twice is held twice",
         {dest_event("/mnt/a/rep"), dest_event("/mnt/a/rep")},
         {"/mnt/a/rep", "/mnt/a/rep"},
         {"Adding destination path(0) '/mnt/a/rep'", "Adding destination path(1) '/mnt/a/rep'"}},
        {"cut to 255 characters", {dest_event(long_path)}, {long_path.substr(0, 255)}, {}},
        {"empty path is a path", {dest_event("")}, {""}, {"Adding destination path(0) ''"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        slot_guard slot;
        captured io = capture(root.dir, [&] {
            for (const std::string &e : c.events)
                EXPECT_EQ(process_audit_dest(3, &slot.rec, e.c_str()), 0);
        });
        EXPECT_EQ(slot.paths(), c.held);
        size_t at = 0;
        for (const std::string &e : c.events) {
            at = io.log.find("Processing Event: " + e, at);
            EXPECT_NE(at, std::string::npos) << io.log;
        }
        at = 0;
        for (const std::string &m : c.logged) {
            at = io.log.find(m, at);
            EXPECT_NE(at, std::string::npos) << m << "\n" << io.log;
        }
        if (c.held.empty()) {
            EXPECT_EQ(io.log.find("Adding"), std::string::npos);
        }
        EXPECT_EQ(io.out, "");
    }
}

TEST(ProcessAuditDest, SixteenthDestinationIsDroppedAndNamed)
{
    dax_test::temp_root root(false);
    slot_guard slot;
    std::vector<std::string> want;
    for (int i = 0; i < AUDIT_MAX_DST; i++) {
        want.push_back("/mnt/d" + std::to_string(i));
        ASSERT_EQ(process_audit_dest(19, &slot.rec, dest_event(want.back()).c_str()), 0);
    }
    captured io = capture(root.dir, [&] {
        EXPECT_EQ(process_audit_dest(19, &slot.rec, dest_event("/mnt/extra").c_str()), 0);
    });
    EXPECT_EQ(slot.paths(), want);
    EXPECT_EQ(slot.rec.ndst, AUDIT_MAX_DST);
    EXPECT_TRUE(sign_test::logged_at(
        io.log, 4, "process_audit_dest: task 19 already has 15 destinations; '/mnt/extra' dropped"))
        << io.log;
    EXPECT_EQ(io.log.find("Adding destination"), std::string::npos);
}

class SignRequest : public ::testing::Test {
  protected:
    dax_test::temp_root root;
    std::string dir;

    void SetUp() override
    {
        root.use_in_process();
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
        dir = root.dir + "/media/usb";
        fs::create_directories(dir);
        dax_test::write_file(dir + "/image.E01", "evidence bytes\n");
    }
    void TearDown() override
    {
        audit_passphrase_wipe();
        unsetenv("DAXAUDIT_ROOT");
    }
    static std::string request(const std::string &keys)
    {
        return "AUDIT_EVNT_SIGN_FILE|{" + keys + "}";
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SignRequest, SignsTheNamedFileIntoTheNamedSignatureFile)
{
    const std::string args = request("[Path=" + dir + "][Report=image.E01][Sign=image_sign.xml]");
    for (int task : {0, 19, -1, 4711}) {
        SCOPED_TRACE("task " + std::to_string(task));
        fs::remove(dir + "/image_sign.xml");
        captured io =
            capture(root.dir, [&] { EXPECT_EQ(process_audit_sign_file(task, args.c_str()), 0); });
        const std::string sig = dax_test::read_file(dir + "/image_sign.xml");
        dax_test::run_result md5 = dax_test::run({"/usr/bin/md5sum", dir + "/image.E01"});
        EXPECT_NE(sig.find("<MD5SUM>" + md5.out.substr(0, 32) + "</MD5SUM>"), std::string::npos);
        EXPECT_TRUE(sign_test::logged_at(io.log, 0, "Processing Event: " + args));
        EXPECT_TRUE(sign_test::logged_at(
            io.log, 0, "Signing file '" + dir + "/image.E01' - '" + dir + "/image_sign.xml'"))
            << io.log;
        EXPECT_EQ(io.out, "");
    }
}

TEST_F(SignRequest, IncompleteRequestDoesNothing)
{
    static const char *const cases[] = {
        "[Report=image.E01][Sign=image_sign.xml]",
        "[Path=DIR][Sign=image_sign.xml]",
        "[Path=DIR][Report=image.E01]",
        "",
    };
    for (const char *keys : cases) {
        std::string text = keys;
        if (size_t at = text.find("DIR"); at != std::string::npos) text.replace(at, 3, dir);
        const std::string args = request(text);
        SCOPED_TRACE(args);
        captured io =
            capture(root.dir, [&] { EXPECT_EQ(process_audit_sign_file(2, args.c_str()), 0); });
        EXPECT_EQ(files(), std::vector<std::string>{"image.E01"});
        EXPECT_TRUE(sign_test::logged_at(io.log, 0, "Processing Event: " + args));
        EXPECT_EQ(io.log.find("Signing file"), std::string::npos) << io.log;
        EXPECT_EQ(io.out, "");
    }
}

TEST_F(SignRequest, FailuresLeaveNoSignatureFile)
{
    const std::string missing = dir + "/gone.E01";
    const std::string long_name = std::string(250, 'n');
    std::string deep = dir;
    while (deep.size() < 4096)
        deep += "/" + long_name;
    struct Case {
        const char *name;
        std::string args;
        bool remove_key;
        std::vector<std::string> logged; // in this order
        const char *level4;              // a level-4 line holds this, or null
    };
    const Case cases[] = {
        {"file to sign missing",
         request("[Path=" + dir + "][Report=gone.E01][Sign=gone_sign.xml]"),
         false,
         {"failed to open file: " + missing, "failed to generate MD5"},
         nullptr},
        {"no signing key",
         request("[Path=" + dir + "][Report=image.E01][Sign=image_sign.xml]"),
         true,
         {"Certificate File not Found", "failed to generate signature"},
         nullptr},
        // A path cut at 4095 characters would name another file: nothing is signed.
        {"path longer than 4095 characters",
         request("[Path=" + deep + "][Report=image.E01][Sign=image_sign.xml]"),
         false,
         {},
         "process_audit_sign_file: a path is longer than 4095 characters; 'image.E01' not signed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remove_key) fs::remove(root.key_file);
        captured io =
            capture(root.dir, [&] { EXPECT_EQ(process_audit_sign_file(1, c.args.c_str()), 0); });
        EXPECT_EQ(files(), std::vector<std::string>{"image.E01"});
        size_t at = 0;
        for (const std::string &m : c.logged) {
            at = io.log.find(m, at);
            EXPECT_NE(at, std::string::npos) << m << "\n" << io.log;
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(sign_test::logged_at(io.log, 0, c.logged.back())) << io.log;
        }
        if (c.level4) {
            EXPECT_TRUE(sign_test::logged_at(io.log, 4, c.level4)) << io.log;
            EXPECT_EQ(io.log.find("Signing file"), std::string::npos);
        }
    }
}

} // namespace
