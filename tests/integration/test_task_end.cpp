// Task end through the real daemon: the signed, rendered report delivered to every
// destination, byte for byte and verifiable with the unit's public key; failed copies logged
// without stopping the others; an unreadable trecord and an unwritable report directory deliver
// nothing, keep the trecord and leave the daemon serving.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_test.h"
#include "dax_audit.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;

namespace {

const std::vector<std::string> &kSuffixes = dax_test::delivered_suffixes();

class TaskEnd : public dax_test::daemon_test {
protected:
    dax_test::daemon_proc daemon{root};

    void SetUp() override { ASSERT_TRUE(daemon.start()) << root.log(); }

    // A short task: start (named Method), a drive, its destinations, the end.
    std::string task(int n, const std::string &method, const std::vector<std::string> &dsts)
    {
        std::string t = std::to_string(n);
        std::string s = t + " 0 AUDIT_EVNT_TASK_START|{[Method=" + method + "]}\n" + t +
                        " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WDC WD20EZAZ]}\n";
        for (const std::string &d : dsts) s += t + " 13 AUDIT_EVNT_TASK_DEST|{[Path=" + d + "]}\n";
        return s + t + " 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n";
    }
    std::vector<std::string> sources(const std::string &name) const { return report_files(name); }
};

TEST_F(TaskEnd, TwoDestinationsGetEightExactCopiesInOrder)
{
    std::string a = root.dir + "/mnt/a/img", b = root.dir + "/mnt/b/img";
    fs::create_directories(root.dir + "/mnt/a");
    fs::create_directories(root.dir + "/mnt/b");
    replay(task(2, "Copy", {a, b}));
    wait_finished(2, 0);

    std::vector<std::string> src = sources("Copy");
    struct timespec last = {0, 0};
    for (const std::string &d : {a, b}) {
        for (size_t i = 0; i < 4; i++) {
            std::string copy = d + kSuffixes[i];
            SCOPED_TRACE(copy);
            ASSERT_TRUE(exists(src[i]));
            ASSERT_TRUE(exists(copy));
            EXPECT_EQ(read_file(copy), read_file(src[i]));
            // Each copy is made after the one before it.
            struct stat st;
            ASSERT_EQ(stat(copy.c_str(), &st), 0);
            EXPECT_TRUE(st.st_mtim.tv_sec > last.tv_sec ||
                        (st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec >= last.tv_nsec));
            last = st.st_mtim;
        }
    }
    EXPECT_FALSE(exists(root.path("/var/run/dax_audit/Copy-2")));
    EXPECT_TRUE(dax_test::log_lines(root, "failed to run").empty()) << root.log();

    auto v = dax_test::daxaudit(
        root, {"verify", a + ".xml", a + "_sign.xml", "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(dax_test::run({"/usr/bin/xmllint", "--noout", b + ".xml"}).status, 0);
}

// A task end whose renderings fail says so at level 5 with the command that makes them again,
// and that command, once the stylesheet is mended, leaves a report that verifies whole.
TEST_F(TaskEnd, FailedRenderingsNameTheCommandThatMakesThemAgain)
{
    const std::string stylesheet = root.path(AUDIT_XSLT_TARGET);
    const std::string good = read_file(stylesheet);
    dax_test::write_file(stylesheet, "not a stylesheet\n");
    replay(task(3, "Unrendered", {}));
    wait_finished(3);
    const std::string xml = reports + "/Unrendered.xml";
    std::vector<std::string> said = dax_test::log_lines(
        root, "audit_task_end: the HTML and PDF renderings of report 'Unrendered' were not made; "
              "make them again with: daxaudit render " + xml);
    ASSERT_EQ(said.size(), 1u) << root.log();
    EXPECT_NE(said[0].find(" 5 "), std::string::npos) << said[0];
    EXPECT_FALSE(exists(reports + "/html/Unrendered.html"));

    dax_test::write_file(stylesheet, good);
    auto r = dax_test::daxaudit(root, {"render", xml});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = dax_test::daxaudit(root, {"verify", reports + "/pdf/Unrendered.pdf", "--pubkey",
                                       root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out;
    v = dax_test::daxaudit(root, {"verify", "--ledger", reports + "/ledger", "--pubkey",
                                  root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out;
}

TEST_F(TaskEnd, MissingDestinationDirectoryAndTheNextStillServed)
{
    std::string missing = root.dir + "/mnt/missing/img", b = root.dir + "/mnt/b/img";
    fs::create_directories(root.dir + "/mnt/b");
    replay(task(3, "Copy", {missing, b}));
    // The result counts the four copies that failed.
    wait_finished(3, 4);

    auto failed = dax_test::log_lines(root, "failed to run '");
    ASSERT_EQ(failed.size(), 4u) << root.log();
    for (size_t i = 0; i < 4; i++)
        EXPECT_NE(failed[i].find(missing + kSuffixes[i] + ": "), std::string::npos) << failed[i];
    std::vector<std::string> src = sources("Copy");
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(read_file(b + kSuffixes[i]), read_file(src[i])) << kSuffixes[i];
}

TEST_F(TaskEnd, UnreadableTrecordGivesMinusOneAndNothingDelivered)
{
    std::string a = root.dir + "/mnt/a/img";
    fs::create_directories(root.dir + "/mnt/a");
    std::string script = task(4, "Lost", {a});
    size_t end_at = script.find("\n4 19 ");
    replay(script.substr(0, end_at + 1));
    // The trecord vanishes before the end: nothing can be read back.
    std::string trecord = root.path("/var/run/dax_audit/Lost-4");
    ASSERT_TRUE(exists(trecord));
    ASSERT_EQ(unlink(trecord.c_str()), 0);
    replay(script.substr(end_at + 1));
    wait_finished(4, -1);

    EXPECT_TRUE(dax_test::log_lines(root, "failed to run '").empty()) << root.log();
    for (const std::string &suffix : kSuffixes) EXPECT_FALSE(exists(a + suffix)) << suffix;
    EXPECT_EQ(dax_test::log_lines(root, "process_audit_report: failed to open '" + trecord + "' - 2")
                  .size(),
              1u);
    EXPECT_EQ(dax_test::log_lines(root, "recover it with: daxaudit report " + trecord).size(), 1u);

    // The daemon goes on with the next task.
    replay(task(5, "Next", {a}));
    wait_finished(5, 0);
    EXPECT_EQ(read_file(a + ".xml"), read_file(reports + "/Next.xml"));
}

TEST_F(TaskEnd, ReportDirectoryNotWritableLeavesTheDaemonServing)
{
    std::string script = task(6, "Blocked", {});
    size_t end_at = script.find("\n6 19 ");
    replay(script.substr(0, end_at + 1));
    // The report directory turns into a file while the task runs.
    fs::rename(reports, reports + ".away");
    dax_test::write_file(reports, "not a directory");
    replay(script.substr(end_at + 1));
    wait_finished(6, 0);
    EXPECT_EQ(dax_test::log_lines(root, "generate_report: Failed to create the xmlTextWriterPtr")
                  .size(),
              1u)
        << root.log();
    // No report: nothing digested, the trecord kept with the recovery command.
    EXPECT_TRUE(dax_test::log_lines(root, "failed to generate MD5").empty());
    EXPECT_EQ(dax_test::log_lines(root, "recover it with: daxaudit report").size(), 1u);
    EXPECT_TRUE(daemon.running());

    fs::remove(reports);
    fs::rename(reports + ".away", reports);
    replay(task(7, "After", {}));
    wait_finished(7, 0);
    EXPECT_TRUE(exists(reports + "/After_sign.xml"));
}

} // namespace
