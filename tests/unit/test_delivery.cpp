// The task-end job in-process: report generation and finishing, then the copies of the four
// report files to every destination, in order, with failed copies logged; nothing delivered
// and the trecord kept when it could not be read; a file changed after it was made never
// delivered as the report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "dax_audit.h"
#include "dax_audit_task_end.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_test.h"
#include "evmclient.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

// The task end in-process: report generation, then the copies to every destination.
class TaskFinish : public ::testing::Test {
protected:
    dax_test::temp_root root;
    audit_rec rec{};
    std::string name = "CASE-7";

    void SetUp() override
    {
        root.use_in_process();
        root.make_working_areas();
        evm_set_log_sink(root.log_file().c_str(), 0);
        // Signed, so that every copy has its source: the result counts failed copies.
        ASSERT_EQ(audit_passphrase_load(root.passphrase_file.c_str()), 0);
        audit_copy_text(rec.name, name.c_str());
    }
    void TearDown() override
    {
        audit_passphrase_wipe();
        evm_set_log_sink(nullptr, 1);
        for (char *&d : rec.dst) free(d);
    }
    void add_dst(const std::string &prefix)
    {
        rec.dst[rec.ndst] = static_cast<char *>(calloc(AUDIT_PATH_LEN, 1));
        audit_copy_text(*reinterpret_cast<char(*)[AUDIT_PATH_LEN]>(rec.dst[rec.ndst]),
                        prefix.c_str());
        rec.ndst++;
    }
    std::string stage(const std::string &text)
    {
        std::string trecord = root.path(AUDIT_STAGING_DIR) + "/" + name + "-3";
        write_file(trecord, text);
        audit_copy_text(rec.path, trecord.c_str());
        return trecord;
    }
    // Log lines written after the log had mark bytes that contain needle.
    std::vector<std::string> lines_since(size_t mark, const std::string &needle) const
    {
        std::vector<std::string> out;
        std::string log = root.log().substr(mark);
        for (size_t pos = 0, end; pos < log.size(); pos = end + 1) {
            end = log.find('\n', pos);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(pos, end - pos);
            if (line.find(needle) != std::string::npos) out.push_back(line);
        }
        return out;
    }
    std::string report_file(const char *dir, const char *suffix) const
    {
        return root.path(dir) + "/" + name + suffix;
    }
};

const char *const kTrecord =
    "0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=RVQ]}\n"
    "2 - AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WD]}\n"
    "19 - AUDIT_EVNT_TASK_END|{[Result=OK]}\n"
    "1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=00:00:01]}\n";

TEST_F(TaskFinish, TwoDestinationsGetFourExactCopiesEach)
{
    std::string trecord = stage(kTrecord);
    for (const char *d : {"/a", "/b"}) fs::create_directories(root.dir + d);
    add_dst(root.dir + "/a/img");
    add_dst(root.dir + "/b/img");
    EXPECT_EQ(process_audit_finish(3, &rec), 0);
    EXPECT_EQ(rec.ndst, 0);
    for (char *d : rec.dst) EXPECT_EQ(d, nullptr);

    std::string xml = report_file(AUDIT_REPORT_DIR, ".xml");
    // The slot's path names the trecord throughout; the trecord is gone once delivered.
    EXPECT_STREQ(rec.path, trecord.c_str());
    EXPECT_FALSE(exists(trecord));
    const std::pair<const char *, std::string> copies[] = {
        {".html", report_file(AUDIT_HTML_DIR, ".html")},
        {".pdf", report_file(AUDIT_PDF_DIR, ".pdf")},
        {"_sign.xml", report_file(AUDIT_REPORT_DIR, "_sign.xml")},
        {".xml", xml},
    };
    for (const char *d : {"/a", "/b"}) {
        for (const auto &[suffix, source] : copies) {
            SCOPED_TRACE(std::string(d) + suffix);
            if (!exists(source)) {
                // A step that failed leaves no source; its copy fails and is logged.
                EXPECT_FALSE(exists(root.dir + d + "/img" + suffix));
                continue;
            }
            EXPECT_EQ(read_file(root.dir + d + "/img" + suffix), read_file(source));
        }
    }
    std::string log = root.log();
    size_t processing = log.find("Processing audit report for task<3>");
    size_t processed = log.find("Processed task finish <3>: result=0");
    ASSERT_NE(processing, std::string::npos) << log;
    EXPECT_NE(processed, std::string::npos) << log;
    EXPECT_LT(processing, processed);
}

TEST_F(TaskFinish, MissingDestinationDirectoryDoesNotStopTheNext)
{
    stage(kTrecord);
    fs::create_directories(root.dir + "/b");
    add_dst(root.dir + "/missing/img");
    add_dst(root.dir + "/b/img");
    // The result counts the copies that failed.
    EXPECT_EQ(process_audit_finish(3, &rec), 4);

    auto failed = dax_test::log_lines(root, "failed to run 'cp ");
    std::vector<std::string> missing;
    for (const std::string &l : failed)
        if (l.find(root.dir + "/missing/img") != std::string::npos) missing.push_back(l);
    ASSERT_EQ(missing.size(), 4u) << root.log();
    const char *suffixes[] = {".html", ".pdf", "_sign.xml", ".xml"};
    for (size_t i = 0; i < 4; i++) {
        // Each line names the copy's source and target, in the order of the copies.
        SCOPED_TRACE(missing[i]);
        EXPECT_NE(missing[i].find(" " + root.dir + "/missing/img" + suffixes[i] + ": "),
                  std::string::npos);
        EXPECT_NE(missing[i].find("cp " + root.path(AUDIT_REPORT_DIR)), std::string::npos);
    }
    EXPECT_EQ(read_file(root.dir + "/b/img.xml"), read_file(report_file(AUDIT_REPORT_DIR, ".xml")));
}

TEST_F(TaskFinish, UnreadableTrecordDeliversNothingAndIsKept)
{
    struct Case {
        const char *label;
        bool make_directory; // a directory opens but cannot be read
    };
    static const Case cases[] = {{"trecord missing", false}, {"trecord unreadable", true}};
    fs::create_directories(root.dir + "/a");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        size_t mark = root.log().size();
        std::string trecord = root.path(AUDIT_STAGING_DIR) + "/" + name + "-3";
        if (c.make_directory) fs::create_directories(trecord);
        audit_copy_text(rec.path, trecord.c_str());
        add_dst(root.dir + "/a/img");
        EXPECT_EQ(process_audit_finish(3, &rec), -1);
        EXPECT_STREQ(rec.path, trecord.c_str());
        EXPECT_EQ(rec.ndst, 0);
        EXPECT_FALSE(exists(report_file(AUDIT_REPORT_DIR, ".xml")));
        // No report was written: nothing is copied in its place, not even the trecord.
        EXPECT_TRUE(lines_since(mark, "failed to run 'cp ").empty()) << root.log();
        EXPECT_EQ(lines_since(mark, "was not made; nothing copied to '" + root.dir + "/a/img")
                      .size(),
                  4u);
        EXPECT_TRUE(dax_test::dir_entries(root.dir + "/a").empty());
        EXPECT_EQ(lines_since(mark, "recover it with: daxaudit report " + trecord).size(), 1u);
        EXPECT_EQ(lines_since(mark, "Processed task finish <3>: result=-1").size(), 1u);
    }
}

TEST_F(TaskFinish, SameDestinationTwiceAndNoDestination)
{
    stage(kTrecord);
    fs::create_directories(root.dir + "/a");
    add_dst(root.dir + "/a/img");
    add_dst(root.dir + "/a/img");
    EXPECT_EQ(process_audit_finish(3, &rec), 0);
    EXPECT_EQ(read_file(root.dir + "/a/img.xml"), read_file(report_file(AUDIT_REPORT_DIR, ".xml")));
    EXPECT_EQ(dax_test::dir_entries(root.dir + "/a").size(),
              static_cast<size_t>(exists(report_file(AUDIT_HTML_DIR, ".html")) +
                                  exists(report_file(AUDIT_PDF_DIR, ".pdf")) +
                                  exists(report_file(AUDIT_REPORT_DIR, "_sign.xml")) + 1 +
                                  exists(report_file(AUDIT_REPORT_DIR, ".sha256")) +
                                  exists(report_file(AUDIT_REPORT_DIR, ".sha256.sig"))));

    stage(kTrecord);
    EXPECT_EQ(process_audit_finish(3, &rec), 0);
    EXPECT_EQ(dax_test::log_lines(root, "Processed task finish <3>: result=0").size(), 2u);
}

// The report changes in the report area after it was made (here, as the first copy reaches the
// first destination): no destination gets it, the failures say why, and each destination's
// manifest still lists the report as it was made, so that the change shows.
std::string tampered_xml, tamper_in;
bool tampered = false;
int tamper_then_sync(int fd)
{
    if (!tampered && !tampered_xml.empty()) {
        char link[64], at[PATH_MAX] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, at, sizeof at - 1);
        if (n > 0 && fs::equivalent(at, tamper_in)) {
            tampered = true;
            FILE *f = fopen(tampered_xml.c_str(), "ae");
            if (f) {
                fputs("<!-- added -->", f);
                fclose(f);
            }
        }
    }
    return fsync(fd);
}

TEST_F(TaskFinish, AReportChangedAfterItWasMadeIsNotDelivered)
{
    stage(kTrecord);
    for (const char *d : {"/a", "/b"}) fs::create_directories(root.dir + d);
    add_dst(root.dir + "/a/img");
    add_dst(root.dir + "/b/img");
    tampered_xml = report_file(AUDIT_REPORT_DIR, ".xml");
    tamper_in = root.dir + "/a";
    tampered = false;
    auto saved = audit_fs_sync_dir;
    audit_fs_sync_dir = tamper_then_sync;
    int result = process_audit_finish(3, &rec);
    audit_fs_sync_dir = saved;
    tampered_xml.clear();
    ASSERT_TRUE(tampered) << root.log();
    EXPECT_EQ(result, 2) << "one failed copy per destination\n" << root.log();
    for (const char *d : {"/a", "/b"}) {
        SCOPED_TRACE(d);
        const std::string prefix = root.dir + d + "/img";
        EXPECT_FALSE(exists(prefix + ".xml"));
        EXPECT_TRUE(exists(prefix + "_sign.xml"));
        // The destination's manifest holds the report's digest as made, which the area's
        // manifest and the ledger hold too.
        std::string manifest = read_file(prefix + ".sha256");
        std::string area = read_file(report_file(AUDIT_REPORT_DIR, ".sha256"));
        EXPECT_EQ(manifest.substr(0, 64), area.substr(0, 64));
        EXPECT_NE(manifest.find("  img.xml\n"), std::string::npos) << manifest;
    }
    EXPECT_EQ(lines_since(0, "check copy: its SHA-256 is not that of the file that was made").size(),
              2u)
        << root.log();
}

} // namespace
