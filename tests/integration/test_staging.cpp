// Staging through the real daemon: the example task replayed over the event socket is staged
// line for line, its report name reserved, and a task whose trecord cannot be written does not
// stop the daemon from serving the others.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "dax_common.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::read_file;

namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string unescape(const std::string &args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == '\\' && i + 1 < args.size()) {
            char next = args[++i];
            out += next == 'n' ? '\n' : next;
        } else {
            out += args[i];
        }
    }
    return out;
}

// The trecord a script should leave behind, without its start line: one line per event but
// the start and destination events, in script order.
std::string staged_lines(const std::string &script)
{
    std::istringstream in(script);
    std::string want;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int task = 0, type = 0;
        fields >> task >> type;
        std::string args;
        std::getline(fields, args);
        if (!args.empty() && args[0] == ' ') args.erase(0, 1);
        if (type == 0 || type == 13) continue;
        want += std::to_string(type) + " - " + unescape(args) + "\n";
    }
    return want;
}

// Times differ from run to run; their forms do not.
std::string mask_times(const std::string &trecord)
{
    static const std::regex time_re(R"(\[Time=\d\d:\d\d:\d\d \([A-Z]+ [+-]\d{4}\)\])");
    static const std::regex utc_re(R"(\[UTC=\d\d:\d\d:\d\d\])");
    static const std::regex date_re(R"(\[Date=[A-Z][a-z]{2} \d\d, \d{4}\])");
    std::string out = std::regex_replace(trecord, time_re, "[Time=*]");
    out = std::regex_replace(out, utc_re, "[UTC=*]");
    return std::regex_replace(out, date_re, "[Date=*]");
}

class Staging : public ::testing::Test {
protected:
    dax_test::temp_root root;
    dax_test::daemon_proc daemon{root};
    std::string staging = root.path("/var/run/dax_audit");
    std::string reports = root.path("/var/log/dax_audit");

    void SetUp() override { ASSERT_TRUE(daemon.start()) << root.log(); }

    void replay(const std::string &script)
    {
        dax_test::run_result r = dax_test::daxaudit(root, {"replay", "-"}, script);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(Staging, ExampleTaskStagedLineForLine)
{
    fs::create_directories(root.path("/mnt/dest1"));
    fs::create_directories(root.path("/mnt/dest2"));
    std::string script = replace_all(
        read_file(dax_test::source_dir() + "/examples/verified-copy.events"), "@ROOT@", root.dir);
    size_t end_at = script.find("\n2 19 ");
    ASSERT_NE(end_at, std::string::npos);
    std::string end_line = script.substr(end_at + 1);
    script.erase(end_at + 1);

    // Everything but the end: the trecord is complete once the replay returns.
    replay(script);
    std::string trecord = staging + "/2026-0142-2";
    const char *product = platform_get_name(platform_get_id_from_pic_str("HW=RVQ"));
    std::string want = std::string("0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=") +
                       (product ? product : "Unknown") +
                       "][SWVersion=1.0u3][BuildDate=Feb 13, 2019 18:01:18 PST]"
                       "[UnitSerial=RVQ0123456789][Time=*][UTC=*][Date=*]}\n" +
                       staged_lines(script);
    EXPECT_EQ(mask_times(read_file(trecord)), want);
    EXPECT_TRUE(fs::exists(reports + "/2026-0142.xml"));
    EXPECT_EQ(fs::file_size(reports + "/2026-0142.xml"), 0u);

    replay(end_line);
    EXPECT_TRUE(dax_test::wait_for_log(root, "Processed task finish <2>")) << root.log();
    EXPECT_TRUE(daemon.running());

    // A clean task leaves nothing for the operator to look at: no line of level 4 or 5, and
    // each destination's whole delivery (four copies, manifest, signature) as progress.
    std::istringstream log(root.log());
    for (std::string line; std::getline(log, line);) {
        size_t level = line.find("] ");
        ASSERT_NE(level, std::string::npos) << line;
        EXPECT_EQ(line.compare(level + 2, 2, "0 "), 0) << line;
    }
    for (const char *dest : {"/mnt/dest1/2026-0142", "/mnt/dest2/2026-0142"})
        EXPECT_EQ(dax_test::log_lines(root, "delivered 6 of 6 files to " + root.path(dest)).size(),
                  1u)
            << root.log();
}

TEST_F(Staging, UnwritableTrecordLeavesOtherTasksServed)
{
    // Task 4's trecord name is a device that is always full, like /dev/full.
    ASSERT_TRUE(dax_test::wait_until([&] { return fs::is_directory(staging); }));
    if (mknod((staging + "/Full-4").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "a device node needs root: " << strerror(errno);
    dax_test::run_result r =
        dax_test::daxaudit(root, {"replay", "-"},
                           "4 0 AUDIT_EVNT_TASK_START|{[Method=Full]}\n"
                           "5 0 AUDIT_EVNT_TASK_START|{[Method=Fine]}\n"
                           "4 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1]}\n"
                           "5 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S2]}\n"
                           "4 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=S1]}\n"
                           "5 5 AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=S2]}\n");
    // The sender learns that task 4's two lines were not staged.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("did not accept 2 of 6 events"), std::string::npos) << r.err;
    EXPECT_EQ(dax_test::log_lines(root, "Failed to write report in stagging <4, ").size(), 3u);
    EXPECT_TRUE(dax_test::log_lines(root, "Failed to write report in stagging <5, ").empty());
    std::string fine = read_file(staging + "/Fine-5");
    EXPECT_NE(fine.find("\n2 - AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S2]}\n"
                        "5 - AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=S2]}\n"),
              std::string::npos)
        << fine;
    EXPECT_TRUE(daemon.running());
}

} // namespace
