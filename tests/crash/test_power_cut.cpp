// Power cuts during a task end, ledger append included. The real daemon runs one small task on
// the forgetting file system; then, for every boundary between two forces to storage from the
// end event on, what storage held at that boundary is built in a fresh root and checked: no
// torn file under a final name, the trecord whole or the report whole and verifying, the
// ledger's chain unbroken; then the daemon starts on that root and the report is finished.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crash_fs.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using crash_test::crash_fs;
using dax_test::exists;
using dax_test::read_file;

namespace {

const char kName[] = "PowerCut";
const int kTask = 2;
const char kStaging[] = "/var/run/dax_audit";
const char kReports[] = "/var/log/dax_audit";
const char kDest[] = "/mnt/a/img";

// The task before its end: start, a drive, a destination, some progress.
std::string task_script()
{
    std::string t = std::to_string(kTask);
    return t + " 0 AUDIT_EVNT_TASK_START|{[Method=Copy][CaseNumber=" + kName + "]}\n" + t +
           " 2 AUDIT_EVNT_TASK_INFO_DRIVE|{[Bay=S1][Model=WDC WD20EZAZ][Serial=WX123]}\n" + t +
           " 13 AUDIT_EVNT_TASK_DEST|{[Path=ROOT" + kDest + "]}\n" + t +
           " 1 AUDIT_EVNT_TASK_INFO_OPR|{[Operation=Copy][Verify=On]}\n";
}
const int kStagedLines = 3; // every line but the destination's
const char kEnd[] = "AUDIT_EVNT_TASK_END|{[Result=Completed]}";

// Every file of the report under its final name, relative to the root.
std::vector<std::string> final_names()
{
    std::string r = std::string(kReports) + "/", n = kName, d = kDest;
    return {r + n + ".xml",      r + n + "_sign.xml",       r + "html/" + n + ".html",
            r + "pdf/" + n + ".pdf", r + n + ".sha256",     r + n + ".sha256.sig",
            r + "ledger",        r + "ledger.sig",          d + ".html",
            d + ".pdf",          d + "_sign.xml",           d + ".xml",
            d + ".sha256",       d + ".sha256.sig"};
}

std::optional<std::string> content_of(const std::string &path)
{
    if (!exists(path)) return std::nullopt;
    return read_file(path);
}

std::map<std::string, std::optional<std::string>> contents(const std::string &root)
{
    std::map<std::string, std::optional<std::string>> out;
    for (const std::string &n : final_names()) out[n] = content_of(root + n);
    return out;
}

// The trecord as the end leaves it: every staged line, the end line and the duration line.
bool trecord_whole(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return !text.empty() && text.back() == '\n' &&
           lines.size() == static_cast<size_t>(kStagedLines + 2) &&
           lines[0].rfind("0 - AUDIT_EVNT_TASK_START", 0) == 0 &&
           lines[lines.size() - 2].rfind("19 - AUDIT_EVNT_TASK_END", 0) == 0 &&
           lines.back().rfind("1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=", 0) == 0;
}

std::string trecord_path(const std::string &root)
{
    return root + kStaging + "/" + kName + "-" + std::to_string(kTask);
}

std::string report_file(const std::string &root, const std::string &suffix)
{
    std::string r = root + kReports + "/";
    if (suffix == ".html") return r + "html/" + kName + suffix;
    if (suffix == ".pdf") return r + "pdf/" + kName + suffix;
    return r + kName + suffix;
}

// The report as a task end finishes it: the report with its signature verifying under the
// unit's key, both renderings, the signed manifest, and the report's line in the ledger.
bool report_whole(const dax_test::temp_root &root, std::string *why)
{
    for (const char *suffix : {".xml", "_sign.xml", ".html", ".pdf", ".sha256", ".sha256.sig"}) {
        if (content_of(report_file(root.dir, suffix)).value_or("").empty()) {
            *why = std::string(kName) + suffix + " is missing";
            return false;
        }
    }
    dax_test::run_result r = dax_test::daxaudit(
        root, {"verify", report_file(root.dir, ".xml"), report_file(root.dir, "_sign.xml"),
               "--pubkey", root.pubkey_file});
    *why = r.out + r.err;
    if (r.status != 0) return false;
    r = dax_test::run({"/usr/bin/openssl", "dgst", "-sha256", "-verify", root.pubkey_file,
                       "-signature", report_file(root.dir, ".sha256.sig"),
                       report_file(root.dir, ".sha256")});
    *why = "manifest signature: " + r.out + r.err;
    if (r.status != 0) return false;
    // "SEQ TIME NAME MANIFEST CHAIN": the report is entered when a line names it.
    std::istringstream ledger(content_of(root.dir + kReports + "/ledger").value_or(""));
    for (std::string seq, time, name, rest;
         ledger >> seq >> time >> name && std::getline(ledger, rest);)
        if (name == kName) return true;
    *why = "the ledger holds no line for the report";
    return false;
}

// daxaudit verify --ledger, with its output; status 0 when there is no ledger yet.
dax_test::run_result verify_ledger(const dax_test::temp_root &root)
{
    std::string ledger = root.path(std::string(kReports) + "/ledger");
    if (!exists(ledger)) return {0, "", ""};
    return dax_test::daxaudit(root, {"verify", "--ledger", ledger, "--pubkey", root.pubkey_file});
}

bool holds_line(const std::string &text, const std::string &lead)
{
    return text.find("\n" + lead) != std::string::npos || text.rfind(lead, 0) == 0;
}

// The root as storage held it at crash point k, in its own place: the destinations written
// down in the staging area name absolute paths under it.
std::string bring_back(const crash_fs &cfs, size_t k, const std::string &dir)
{
    for (const auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    return cfs.materialise(k, dir);
}

// Runs a task end on the forgetting file system (after another report, when earlier) and checks
// every crash point of it.
void check_every_crash_point(bool earlier)
{
    dax_test::temp_root root;
    fs::create_directories(root.dir + "/mnt/a");
    // The daemon makes its areas at its first start, as on a new unit: they must last too.
    crash_fs cfs;
    if (std::string why = cfs.mount(root.dir); !why.empty())
        GTEST_SKIP() << "cannot mount the forgetting file system: " << why;

    // The run on the forgetting file system, recorded once.
    std::map<std::string, std::optional<std::string>> before, after;
    size_t first = 0, last = 0;
    {
        dax_test::daemon_proc daemon(root);
        ASSERT_TRUE(daemon.start()) << root.log();
        if (earlier) {
            // A report before: the ledger already has a line, which ledger.sig signs.
            ASSERT_EQ(dax_test::daxaudit(root, {"replay", "-"},
                                         "3 0 AUDIT_EVNT_TASK_START|{[CaseNumber=Earlier]}\n"
                                         "3 19 AUDIT_EVNT_TASK_END|{[Result=Completed]}\n")
                          .status,
                      0);
            ASSERT_TRUE(dax_test::wait_for_log(root, "Processed task finish <3>: result=0"))
                << root.log();
        }
        std::string script = task_script();
        script.replace(script.find("ROOT"), 4, root.dir);
        ASSERT_EQ(dax_test::daxaudit(root, {"replay", "-"}, script).status, 0);
        ASSERT_TRUE(dax_test::wait_until([&] {
            std::string t = content_of(trecord_path(root.dir)).value_or("");
            return std::count(t.begin(), t.end(), '\n') == kStagedLines;
        })) << root.log();
        before = contents(root.dir);
        first = cfs.forces();
        ASSERT_EQ(dax_test::daxaudit(root, {"send", std::to_string(kTask), "19", kEnd}).status, 0);
        ASSERT_TRUE(dax_test::wait_for_log(
            root, "Processed task finish <" + std::to_string(kTask) + ">: result=0"))
            << root.log();
        after = contents(root.dir);
        EXPECT_EQ(daemon.stop(), 0);
        last = cfs.forces();
    }
    cfs.unmount();
    ASSERT_GT(last, first) << "the task end forced nothing to storage";
    std::vector<crash_test::force_record> journal = cfs.journal();
    for (size_t i = first; i < last; i++)
        printf("force %zu: %s %s\n", i - first + 1, journal[i].directory ? "directory" : "file",
               journal[i].path.c_str());

    // The trail as the end forced it: every staged line, the end line and the duration line.
    const std::string staged = std::string(kStaging) + "/" + kName + "-" + std::to_string(kTask);
    auto forced = std::find_if(journal.begin() + static_cast<long>(first), journal.end(),
                               [&](const auto &r) { return !r.directory && r.path == staged; });
    EXPECT_NE(forced, journal.end()) << "the end never forced the trecord to storage";
    const std::string trail = forced == journal.end() ? "" : forced->content;
    if (!trail.empty()) {
        EXPECT_TRUE(trecord_whole(trail)) << trail;
    }

    size_t checked = 0, before_end = 0, undelivered = 0;
    for (size_t k = first; k <= last; k++) {
        SCOPED_TRACE("crash point " + std::to_string(k - first) + " of " +
                     std::to_string(last - first) + ", after forcing " +
                     (k > first ? journal[k - 1].path : std::string("nothing of the end")));
        ASSERT_EQ(bring_back(cfs, k, root.dir), "");
        const dax_test::temp_root &crashed = root;
        std::map<std::string, std::optional<std::string>> now = contents(crashed.dir);

        // No final name holds a torn file: what it held before the end, or the whole new file.
        bool changed = false;
        for (const std::string &n : final_names()) {
            SCOPED_TRACE(n);
            const std::optional<std::string> &c = now[n];
            bool old_one = c == before[n] || (!c && before[n] && before[n]->empty());
            EXPECT_TRUE(old_one || c == after[n])
                << (c ? std::to_string(c->size()) + " bytes" : "absent") << ", before "
                << (before[n] ? std::to_string(before[n]->size()) : "absent") << ", after "
                << (after[n] ? std::to_string(after[n]->size()) : "absent");
            if (!old_one) changed = true;
        }
        std::string why;
        std::optional<std::string> trecord = content_of(trecord_path(crashed.dir));
        bool whole_trecord = trail.empty() ? trecord && trecord_whole(*trecord) : trecord == trail;
        bool whole_report = report_whole(crashed, &why);
        // Storage that holds nothing of the end yet is the running task's (staging is not forced
        // line by line); from the first file of the end on, the trail must survive.
        if (!changed && !whole_trecord && !whole_report) before_end++;
        else
            EXPECT_TRUE(whole_trecord || whole_report)
                << "neither the trecord (" << (trecord ? trecord->size() : 0)
                << " bytes) nor the report is whole: " << why;
        // The chain and every report it lists hold at once; ledger.sig may still sign the line
        // before the newest, which the restart mends. The report of this end may be in the
        // area before its line is in the ledger (its trecord is there then, and the restart
        // enters it): shown as outside the ledger, and nothing else may fail.
        dax_test::run_result ledger = verify_ledger(crashed);
        if (ledger.status != 0) {
            EXPECT_TRUE(holds_line(ledger.out, "chain:     ok")) << ledger.out << ledger.err;
            const std::string outside = "report:    FAILED: " + std::string(kName) +
                                        ": a report in ";
            bool only_outside = true;
            for (size_t at = ledger.out.find("FAILED"); at != std::string::npos;
                 at = ledger.out.find("FAILED", at + 1)) {
                size_t bol = ledger.out.rfind('\n', at);
                bol = bol == std::string::npos ? 0 : bol + 1;
                if (ledger.out.compare(bol, outside.size(), outside) != 0) only_outside = false;
            }
            EXPECT_TRUE(only_outside && (holds_line(ledger.out, "reports:   ok") ||
                                         (whole_trecord && holds_line(ledger.out, outside))))
                << ledger.out << ledger.err;
        }

        // The restart, and the report finished after it.
        dax_test::daemon_proc daemon(crashed);
        ASSERT_TRUE(daemon.start()) << crashed.log();
        if (changed || whole_trecord) {
            auto delivered = [&] {
                for (const char *suffix : {".xml", "_sign.xml", ".html", ".pdf"})
                    if (content_of(crashed.dir + kDest + suffix) !=
                        content_of(report_file(crashed.dir, suffix)))
                        return false;
                return true;
            };
            // The restarted daemon finishes the report by itself and delivers it.
            EXPECT_TRUE(dax_test::wait_until([&] {
                std::string w;
                return report_whole(crashed, &w) && delivered();
            })) << crashed.log();
            EXPECT_TRUE(report_whole(crashed, &why)) << why << crashed.log();
            if (!delivered()) undelivered++;
        }
        ledger = verify_ledger(crashed);
        EXPECT_EQ(ledger.status, 0) << ledger.out << ledger.err << crashed.log();
        EXPECT_EQ(daemon.stop(), 0) << crashed.log();
        checked++;
    }
    printf("power cut%s: %zu crash points of a task end checked (%zu before the end reached "
           "storage; %zu with the destination not yet served after the restart)\n",
           earlier ? " after another report" : "", checked, before_end, undelivered);
}

TEST(PowerCut, EveryCrashPointOfATaskEndLeavesTheReportOrItsTrecord)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no usable /dev/fuse: power cuts cannot be modelled here";
    struct Case {
        const char *what;
        bool earlier;
    };
    static const Case cases[] = {
        {"the unit's first report: the ledger and ledger.sig are new", false},
        {"a report after another: ledger.sig moves from one line to the next", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        check_every_crash_point(c.earlier);
        if (HasFatalFailure()) return;
    }
}

} // namespace
