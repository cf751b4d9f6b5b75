// Dispatch, task start and the first steps of the task end, in process: events go straight to
// process_audit_event under a temporary root with an injected clock, and the trecords and the
// log are read back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dax_audit.h"
#include "dax_audit_proc_event.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"
#include "evmclient.h"
#include "platform_defs.h"

namespace fs = std::filesystem;
using dax_test::read_file;
using dax_test::write_file;

namespace {

constexpr time_t START = 1797429787; // 2026-12-16 14:03:07 UTC
time_t fake_now = START;
time_t fake_clock(time_t *t)
{
    if (t) *t = fake_now;
    return fake_now;
}

class ProcEvent : public ::testing::Test {
protected:
    dax_test::temp_root root;
    std::string staging, reports;

    void SetUp() override
    {
        root.use_in_process();
        staging = root.path("/var/run/dax_audit");
        reports = root.path("/var/log/dax_audit");
        fs::create_directories(staging);
        fs::create_directories(reports);
        setenv("TZ", "UTC", 1);
        tzset();
        evm_set_log_sink(root.log_file().c_str(), 0);
        audit_passphrase_load(root.passphrase_file.c_str());
        fake_now = START;
        audit_clock = fake_clock;
    }

    void TearDown() override
    {
        for (audit_rec &rec : audit_record) {
            if (rec.fp) fclose(rec.fp);
            for (int i = 0; i < rec.ndst && i < AUDIT_MAX_DST; i++) free(rec.dst[i]);
            memset(&rec, 0, sizeof rec);
        }
        audit_clock = time;
        audit_passphrase_wipe();
        evm_set_log_sink(nullptr, 1);
    }

    int send(int task, int type, std::string args)
    {
        audit_rec *rec = task >= 0 && task < AUDIT_MAX_TASKS ? &audit_record[task] : nullptr;
        return process_audit_event(task, type, rec, args.data());
    }

    // The log lines holding text, logged at level.
    std::vector<std::string> logged(int level, const std::string &text)
    {
        std::vector<std::string> out;
        for (const std::string &line : dax_test::log_lines(root, text))
            if (line.find(" " + std::to_string(level) + " ") != std::string::npos)
                out.push_back(line);
        return out;
    }

    // A second name for the open trecord of a task, so that its content can be read after the
    // end even when report generation removes the trecord.
    std::string keep_trecord(int task)
    {
        std::string copy = root.dir + "/kept-" + std::to_string(task);
        EXPECT_EQ(link(audit_record[task].path, copy.c_str()), 0) << strerror(errno);
        return copy;
    }

    std::string start_line(const std::string &version, const std::string &serial)
    {
        return "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=" +
               std::string(get_product_name()) + "][SWVersion=" + version +
               "][BuildDate=Feb 13, 2019 18:01:18 PST][UnitSerial=" + serial +
               "][Time=14:03:07 (UTC +0000)][UTC=14:03:07][Date=Dec 16, 2026]}\n";
    }
};

int open_fds()
{
    int n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        n++;
    }
    return n;
}

// First in the file: the unit serial cache is process-wide and must still be empty here.
TEST_F(ProcEvent, StartLineSerialFailingThenWorkingThenCached)
{
    std::string serial_file = root.path("/etc/norvalis/pic/serial");
    fs::remove(serial_file);
    ASSERT_EQ(send(1, 0, "AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=C1]}"), 0);
    EXPECT_EQ(read_file(staging + "/C1-1"), start_line("1.0u3", "UNKNOWN"));
    EXPECT_EQ(logged(4, "Failed to get vorbex Serial Number").size(), 1u);

    write_file(serial_file, "RVQ0123456789\n");
    ASSERT_EQ(send(2, 0, "AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=C2]}"), 0);
    EXPECT_EQ(read_file(staging + "/C2-2"), start_line("1.0u3", "RVQ0123456789"));
    EXPECT_EQ(logged(0, "Serial Number: RVQ0123456789").size(), 1u);

    // Once obtained, the serial is kept: the source is not asked again.
    write_file(serial_file, "OTHER\n");
    ASSERT_EQ(send(3, 0, "AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=C3]}"), 0);
    EXPECT_EQ(read_file(staging + "/C3-3"), start_line("1.0u3", "RVQ0123456789"));
    EXPECT_EQ(logged(0, "Serial Number:").size(), 1u);
    EXPECT_EQ(logged(4, "Failed to get vorbex Serial Number").size(), 1u);
}

TEST_F(ProcEvent, StartLineVersionFollowsMarker)
{
    struct Case {
        bool marker;
        const char *version;
    };
    static const Case cases[] = {{false, "1.0u3"}, {true, "1.0u3rc01"}};
    std::string marker = root.path("/var/lib/norvalis/display-rc");
    std::string absent = "'" + marker + "' does not exist";
    int task = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        if (c.marker) write_file(marker, "");
        size_t before = logged(0, absent).size();
        ASSERT_EQ(send(task, 0, "AUDIT_EVNT_TASK_START|{[Method=Hash]}"), 0);
        std::string line = read_file(audit_record[task].path);
        EXPECT_NE(line.find("[SWVersion=" + std::string(c.version) + "]"), std::string::npos)
            << line;
        EXPECT_EQ(logged(0, absent).size() - before, c.marker ? 0u : 1u);
        task++;
    }
}

TEST_F(ProcEvent, ProductNameFromPlatformString)
{
    std::string platform_file = root.path("/etc/norvalis/pic/platform");
    const char *rvq = platform_get_name(platform_get_id_from_pic_str("HW=RVQ"));
    ASSERT_NE(rvq, nullptr);
    const char *none = platform_get_name(0);
    struct Case {
        const char *content; // null: the platform string cannot be read
        const char *product;
        const char *logged; // the string as read, or the failure
    };
    const Case cases[] = {
        {"HW=RVQ_DEFAULT\n", rvq, "Platform string from PIC: HW=RVQ_DEFAULT"},
        {"BOARD=7;REV=B;HW=RVQ_DEFAULT\n", rvq,
         "Platform string from PIC: BOARD=7;REV=B;HW=RVQ_DEFAULT"},
        {"HW=NONESUCH\n", "Unknown", "Platform string from PIC: HW=NONESUCH"},
        {nullptr, none ? none : "Unknown", "Failed to get platform string from PIC"},
    };
    int task = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        if (c.content)
            write_file(platform_file, c.content);
        else
            fs::remove(platform_file);
        ASSERT_EQ(send(task, 0, "AUDIT_EVNT_TASK_START|{[Method=Wipe]}"), 0);
        std::string line = read_file(audit_record[task].path);
        EXPECT_NE(line.find("[Product=" + std::string(c.product) + "]"), std::string::npos)
            << line;
        EXPECT_EQ(logged(c.content ? 0 : 4, c.logged).size(), 1u);
        task++;
    }
}

TEST_F(ProcEvent, StartNamesTrecordAndReservesReport)
{
    std::string args = "AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=2026/0142]}";
    ASSERT_EQ(send(4, 0, args), 0);
    EXPECT_EQ(std::string(audit_record[4].name), "2026_0142");
    EXPECT_EQ(std::string(audit_record[4].path), staging + "/2026_0142-4");
    EXPECT_EQ(audit_record[4].start_time, START);
    EXPECT_NE(audit_record[4].fp, nullptr);
    EXPECT_TRUE(fs::exists(reports + "/2026_0142.xml"));
    EXPECT_EQ(fs::file_size(reports + "/2026_0142.xml"), 0u);
    EXPECT_EQ(logged(0, "Creating staging audit report <" + staging + "/2026_0142-4>").size(), 1u);

    // A second task with the same case number, before the first ends, gets its own name.
    ASSERT_EQ(send(5, 0, args), 0);
    EXPECT_EQ(std::string(audit_record[5].name), "2026_0142-1");
    EXPECT_EQ(std::string(audit_record[5].path), staging + "/2026_0142-1-5");
    EXPECT_TRUE(fs::exists(reports + "/2026_0142-1.xml"));
}

// Start arguments of any shape name the task and start it; nothing of them reaches the trecord.
TEST_F(ProcEvent, StartWithOddArguments)
{
    struct Case {
        std::string args;
        std::string name;
    };
    const Case cases[] = {
        {"", "Task"},
        {"#{}[]|", "Task"},
        {"no keys at all", "Task"},
        {"AUDIT_EVNT_TASK_START|{[Method=]}", "Task"},
        {"AUDIT_EVNT_TASK_START|{[Method=Wipe][Method=Trim]}", "Trim"},
        {"AUDIT_EVNT_TASK_START|{[CaseNumber=" + std::string(1000, 'c') + "]}",
         std::string(127, 'c')},
        {"AUDIT_EVNT_TASK_START|{[Method=Hash][CaseNumber=[]{}#^%&]}", "Hash"},
    };
    int task = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.substr(0, 60));
        fs::remove_all(reports);
        fs::create_directories(reports);
        ASSERT_EQ(send(task, 0, c.args), 0);
        EXPECT_EQ(std::string(audit_record[task].name), c.name);
        ASSERT_NE(audit_record[task].fp, nullptr);
        std::string content = read_file(audit_record[task].path);
        EXPECT_EQ(content.rfind("0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis]", 0), 0u);
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
        task++;
    }
}

TEST_F(ProcEvent, StagesEventsAsFlushedLines)
{
    ASSERT_EQ(send(3, 0, "AUDIT_EVNT_TASK_START|{[Method=Verify]}"), 0);
    std::string head = read_file(audit_record[3].path);
    struct Case {
        int type;
        const char *args;
        const char *line;
    };
    static const Case cases[] = {
        {5, "AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=S1][Result=Pass]}",
         "5 - AUDIT_EVNT_TASK_INFO_VERIFY|{[Bay=S1][Result=Pass]}\n"},
        {5, "", "5 - \n"},
        {8, "no handler", "8 - no handler\n"},
        {300, "beyond the catalogue", "300 - beyond the catalogue\n"},
        // A line break would start a trecord line of its own: it becomes a space.
        {2, "AUDIT_EVNT_TASK_INFO_DRIVE|{[Model=A\nB]}",
         "2 - AUDIT_EVNT_TASK_INFO_DRIVE|{[Model=A B]}\n"},
        {2, "D|{[Model=X]}\r\n0 - AUDIT_EVNT_TASK_START|{[UnitSerial=FORGED]}\r",
         "2 - D|{[Model=X]}  0 - AUDIT_EVNT_TASK_START|{[UnitSerial=FORGED]} \n"},
        {1, "#{}[]|;;", "1 - #{}[]|;;\n"},
    };
    std::string want = head;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(send(3, c.type, c.args), static_cast<int>(strlen(c.line)));
        want += c.line;
        // Each line is on disk when the handler returns.
        EXPECT_EQ(read_file(audit_record[3].path), want);
    }
    std::string longest(1023, 'x');
    EXPECT_EQ(send(3, 6, longest), 1023 + 5);
    EXPECT_EQ(read_file(audit_record[3].path), want + "6 - " + longest + "\n");
    EXPECT_EQ(logged(0, "Flushing event to trecord <3, 5 - AUDIT_EVNT_TASK_INFO_VERIFY|").size(),
              1u);
    // One level-4 line per event that had any.
    EXPECT_EQ(logged(4, "line breaks in the text made spaces").size(), 2u);
    EXPECT_EQ(logged(4, "process_audit_event: task 3 event 2: 3 line breaks in the text made spaces")
                  .size(),
              1u);
}

TEST_F(ProcEvent, EventsForIdleSlotsAreDropped)
{
    // Never started, then started and ended, then started with a trecord that cannot be made.
    EXPECT_LT(send(6, 5, "before"), 0);
    ASSERT_EQ(send(6, 0, "AUDIT_EVNT_TASK_START|{[Method=Trim]}"), 0);
    std::string kept = keep_trecord(6);
    send(6, 19, "AUDIT_EVNT_TASK_END|{[Status=Done]}");
    EXPECT_EQ(audit_record[6].fp, nullptr);
    EXPECT_LT(send(6, 5, "after"), 0);
    EXPECT_EQ(logged(4, "process_audit_event: task 6 is not running; event 5 dropped").size(),
              2u);
    std::string content = read_file(kept);
    EXPECT_EQ(content.find("before"), std::string::npos);
    EXPECT_EQ(content.find("after"), std::string::npos);
}

TEST_F(ProcEvent, EndWritesDurationAndClosesTrecord)
{
    struct Case {
        time_t ran;
        const char *duration;
    };
    static const Case cases[] = {
        {3600 + 2 * 60 + 5, "01:02:05"},
        {0, "00:00:00"},
        {100 * 3600, "100:00:00"},
        {59, "00:00:59"},
        {-5, "-00:00:05"}, // the clock was set back during the task
    };
    int task = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.duration);
        fake_now = START;
        ASSERT_EQ(send(task, 0, "AUDIT_EVNT_TASK_START|{[Method=Wipe]}"), 0);
        std::string kept = keep_trecord(task);
        std::string head = read_file(kept);
        fake_now = START + c.ran;
        send(task, 19, "AUDIT_EVNT_TASK_END|{[Status=Done]}");
        EXPECT_EQ(audit_record[task].fp, nullptr);
        EXPECT_EQ(read_file(kept), head + "19 - AUDIT_EVNT_TASK_END|{[Status=Done]}\n" +
                                       "1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=" +
                                       c.duration + "]}\n");
        EXPECT_EQ(logged(0, "Processing audit report for task<" + std::to_string(task) + ">")
                      .size(),
                  1u);
        task++;
    }
}

TEST_F(ProcEvent, RestartFinishesTheEarlierTrecordAsAnIncompleteReport)
{
    ASSERT_EQ(send(7, 0, "AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=R]}"), 0);
    send(7, 2, "AUDIT_EVNT_TASK_INFO_DRIVE|{[Model=FIRST-RUN]}");
    std::string first = audit_record[7].path;
    std::string old_dst = root.dir + "/old/img";
    fs::create_directories(root.dir + "/old");
    send(7, 13, "AUDIT_EVNT_TASK_DEST|{[Path=" + old_dst + "]}");
    int fds = open_fds();

    ASSERT_EQ(send(7, 0, "AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=R]}"), 0);
    // The earlier task got the reserved name's report, without an end line, and went to its
    // destination; the new one gets the next name and an empty destination list.
    EXPECT_EQ(std::string(audit_record[7].path), staging + "/R-1-7");
    EXPECT_EQ(audit_record[7].ndst, 0);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(first + ".dst"));
    std::string report = read_file(reports + "/R.xml");
    EXPECT_NE(report.find("FIRST-RUN"), std::string::npos);
    EXPECT_EQ(read_file(old_dst + ".xml"), report);
    EXPECT_EQ(logged(4, "process_audit_start: task 7 started again; trecord <" + first +
                            "> never ended and is finished as an incomplete report")
                  .size(),
              1u);
    EXPECT_EQ(read_file(audit_record[7].path).find("FIRST-RUN"), std::string::npos);
    // The earlier trecord's stream is closed: only the new one is open.
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(ProcEvent, TrecordThatCannotBeCreated)
{
    // The staging directory is replaced by a file.
    fs::remove_all(staging);
    write_file(staging, "");
    ASSERT_EQ(send(8, 0, "AUDIT_EVNT_TASK_START|{[Method=Resize]}"), 0);
    EXPECT_EQ(audit_record[8].fp, nullptr);
    EXPECT_EQ(logged(5, "Failed to create report in stagging <8, " + std::to_string(ENOTDIR) +
                            ">")
                  .size(),
              1u);
    EXPECT_EQ(logged(0, "Processed task start <8>: result=0").size(), 1u);
    // Nothing is reserved, and the slot stays idle.
    EXPECT_FALSE(fs::exists(reports + "/Resize.xml"));
    EXPECT_LT(send(8, 18, "AUDIT_EVNT_TASK_INFO_RESIZE|{[Size=1]}"), 0);
}

// A trecord whose writes fail (its name is a device that is always full, like /dev/full): every
// lost line is logged, and another task is served as usual.
TEST_F(ProcEvent, WriteFailureOnFullDevice)
{
    if (mknod((staging + "/Full-4").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "a device node needs root: " << strerror(errno);
    ASSERT_EQ(send(4, 0, "AUDIT_EVNT_TASK_START|{[Method=Full]}"), 0);
    ASSERT_NE(audit_record[4].fp, nullptr);
    std::string failed = "Failed to write report in stagging <4, " + std::to_string(ENOSPC) + ">";
    EXPECT_EQ(logged(5, failed).size(), 1u);

    ASSERT_EQ(send(5, 0, "AUDIT_EVNT_TASK_START|{[Method=Fine]}"), 0);
    EXPECT_LT(send(4, 5, "lost"), 0);
    EXPECT_GT(send(5, 5, "kept"), 0);
    EXPECT_LT(send(4, 5, "lost again"), 0);
    EXPECT_EQ(logged(5, failed).size(), 3u);
    EXPECT_NE(read_file(audit_record[5].path).find("5 - kept\n"), std::string::npos);
    // No end event here: report generation would read the device's endless zeros.
}

// A real full filesystem: a small tmpfs mounted over the staging directory. Lines that do not
// fit are lost and logged, no torn half line is left behind, the task still ends, and once
// space is freed the next task is staged as usual.
TEST_F(ProcEvent, WriteFailureOnFullFilesystem)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct unmount_at_end {
        std::string dir;
        ~unmount_at_end() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{staging};
    write_file(staging + "/filler", std::string(6000, 'f'));

    ASSERT_EQ(send(9, 0, "AUDIT_EVNT_TASK_START|{[Method=Big]}"), 0);
    ASSERT_NE(audit_record[9].fp, nullptr);
    std::string kept = staging + "/kept";
    ASSERT_EQ(link(audit_record[9].path, kept.c_str()), 0);
    std::string head = read_file(kept);
    std::string line(1000, 'x');
    int written = 0, failed = 0;
    for (int i = 0; i < 32; i++) (send(9, 2, line) < 0 ? failed : written)++;
    EXPECT_GT(written, 0);
    EXPECT_GT(failed, 0);
    std::string lost = "Failed to write report in stagging <9, " + std::to_string(ENOSPC) + ">";
    EXPECT_EQ(logged(5, lost).size(), static_cast<size_t>(failed));

    // The long end line is lost too (the short duration line may still fit in what the cut
    // left free); the trecord is closed either way, and holds whole lines only.
    send(9, 19, "AUDIT_EVNT_TASK_END|{[Status=Done]}" + std::string(2000, 'e'));
    EXPECT_EQ(audit_record[9].fp, nullptr);
    std::string want = head;
    for (int i = 0; i < written; i++) want += "2 - " + line + "\n";
    std::string content = read_file(kept);
    std::string duration = "1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=00:00:00]}\n";
    bool duration_kept = content == want + duration;
    EXPECT_TRUE(duration_kept || content == want)
        << "trecord of " << content.size() << " bytes, want " << want.size();
    EXPECT_EQ(logged(5, lost).size(), static_cast<size_t>(failed) + (duration_kept ? 1 : 2));

    fs::remove(staging + "/filler");
    fs::remove(kept);
    ASSERT_EQ(send(10, 0, "AUDIT_EVNT_TASK_START|{[Method=Next]}"), 0);
    EXPECT_EQ(send(10, 5, "after"), 10);
    EXPECT_NE(read_file(audit_record[10].path).find("5 - after\n"), std::string::npos);
}

} // namespace
