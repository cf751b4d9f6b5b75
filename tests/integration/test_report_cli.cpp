// daxaudit report: a task recovered from its trecord by the CLI, the report verified with the
// unit's public key, the trecord kept or removed; what the operator sees of a run (quiet
// standard error, the log file, a new name instead of an overwrite, one line per failure, the
// count of cut lines, the progress line on a terminal), and the usage and read errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dax_audit.h"
#include "dax_test.h"

namespace fs = std::filesystem;
using dax_test::exists;
using dax_test::read_file;
using dax_test::write_file;

namespace {

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string fixture() { return dax_test::source_dir() + "/tests/fixtures/trecords/2026-0142-2"; }

class ReportCli : public ::testing::Test {
protected:
    dax_test::temp_root root;
    std::string dir = root.dir + "/recovered";
    void SetUp() override
    {
        fs::create_directories(dir);
        fs::create_symlink(root.path(AUDIT_XSLT_TARGET), root.path(AUDIT_XSLT_LINK));
    }
    std::string in_report_dir(const std::string &file) const
    {
        return root.path(AUDIT_REPORT_DIR) + "/" + file;
    }
};

TEST_F(ReportCli, RecoversATaskFromItsTrecord)
{
    std::string trecord = dir + "/2026-0142-2";
    fs::copy_file(fixture(), trecord);
    auto r = dax_test::daxaudit(root, {"report", trecord, "--log-file", root.log_file()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::vector<std::string> want = {in_report_dir("2026-0142.xml"),
                                     in_report_dir("2026-0142_sign.xml"),
                                     root.path(AUDIT_HTML_DIR) + "/2026-0142.html",
                                     root.path(AUDIT_PDF_DIR) + "/2026-0142.pdf"};
    EXPECT_EQ(lines(r.out), want);
    for (const std::string &f : want) EXPECT_TRUE(exists(f)) << f;
    EXPECT_EQ(read_file(trecord), read_file(fixture())); // kept, untouched

    auto v = dax_test::daxaudit(root, {"verify", want[0], want[1], "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.err << v.out;
    EXPECT_EQ(dax_test::run({"/usr/bin/xmllint", "--noout", want[0]}).status, 0);
}

TEST_F(ReportCli, NameTaskAndRemove)
{
    // The staging trecord itself, named and numbered on the command line.
    fs::create_directories(root.path(AUDIT_STAGING_DIR));
    std::string staged = root.path(AUDIT_STAGING_DIR) + "/Copy-4";
    fs::copy_file(fixture(), staged);
    auto r = dax_test::daxaudit(root, {"report", staged, "--log-file", root.log_file()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(staged)) << "kept without --remove";
    EXPECT_TRUE(exists(in_report_dir("Copy.xml")));

    r = dax_test::daxaudit(root, {"report", staged, "--name", "Other", "--task", "9", "--remove",
                                  "--log-file", root.log_file()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), in_report_dir("Other.xml"));
    EXPECT_FALSE(exists(staged));
}

// The CLI reads the pass phrase from where the daemon reads it: the systemd credential when
// there is one, else the unit's file under the root.
TEST_F(ReportCli, PassPhraseWhereTheDaemonFindsIt)
{
    std::string creds = root.dir + "/credentials";
    fs::create_directories(creds);
    write_file(creds + "/daxauditd-passphrase", root.passphrase + "\n", 0600);
    write_file(root.passphrase_file, "not the unit's pass phrase\n", 0600);
    std::string trecord = dir + "/2026-0142-2";
    fs::copy_file(fixture(), trecord);
    struct Case {
        const char *label;
        bool credentials;
        int status;
    };
    static const Case cases[] = {{"the credential", true, 0}, {"the unit's file", false, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.credentials) setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
        auto r = dax_test::daxaudit(root, {"report", trecord, "--log-file", root.log_file()});
        unsetenv("CREDENTIALS_DIRECTORY");
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        if (c.status) {
            EXPECT_NE(r.err.find("cannot sign: key file '" + root.key_file +
                                 "' cannot be read with the pass phrase"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(ReportCli, UsageAndReadErrors)
{
    std::string good = dir + "/T-1";
    fs::copy_file(fixture(), good);
    write_file(dir + "/nodash", "");
    std::string gone = dir + "/none";
    // Inputs that are no trecord file: each refused at once, before anything is read from it
    // (a FIFO with no writer once hung the command, a link to the key had the key read).
    ASSERT_EQ(mkfifo((dir + "/Fifo-2").c_str(), 0644), 0);
    fs::create_symlink(root.key_file, dir + "/Key-2");
    fs::create_directories(dir + "/Dir-2");
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"no trecord", {"report"}, 2, "missing TRECORD"},
        {"two trecords", {"report", good, good}, 2, "needs exactly one TRECORD"},
        {"option without its value", {"report", good, "--name"}, 2, "'--name' needs a value"},
        {"no NAME-N", {"report", dir + "/nodash"}, 2, "cannot take NAME-N"},
        {"task not a number", {"report", good, "--task", "4x"}, 2, "--task needs a number"},
        {"name with a slash", {"report", good, "--name", "../../etc/x"}, 2, "cannot be a report name"},
        {"unknown option", {"report", good, "--frobnicate"}, 2, "unknown option"},
        {"missing trecord", {"report", dir + "/Gone-3"}, 1, "cannot read"},
        {"pass phrase missing", {"report", good, "--passphrase-file", gone}, 2,
         "cannot sign: cannot load the pass phrase"},
        {"log file unwritable", {"report", good, "--log-file", gone + "/x/log"}, 2,
         "cannot open the log file"},
        {"a FIFO", {"report", dir + "/Fifo-2"}, 1, "Fifo-2 is not a trecord: a FIFO\n"},
        {"a symbolic link", {"report", dir + "/Key-2"}, 1,
         "Key-2 is not a trecord: a symbolic link\n"},
        {"a directory", {"report", dir + "/Dir-2"}, 1, "Dir-2 is not a trecord: a directory\n"},
        {"a device", {"report", "/dev/null", "--name", "Dev", "--task", "2"}, 1,
         "daxaudit report: /dev/null is not a trecord: a device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto r = dax_test::daxaudit(root, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists(in_report_dir("T.xml")));
    EXPECT_FALSE(exists(root.dir + "/etc/x.xml"));
}

// The first line of a text ("" when it is empty).
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

std::string name_of(const std::string &trecord) { return trecord.substr(0, trecord.rfind('-')); }

// What each kind of run shows: the exit status, the first line on standard output (the report's
// path, or nothing) and how standard error begins (nothing, a log line, or one line that says
// what failed). Every case runs in a fresh root on a trecord named NAME-2.
TEST(ReportCliRuns, WhatEachRunShows)
{
    enum input { FIXTURE, LONG_LINES, REPORT_XML, EMPTY, FIXTURE_NO_KEY, DAMAGED_START, PROSE };
    struct Case {
        const char *label;
        const char *trecord; // NAME-N, made in the root's recovered/
        input content;
        bool run_before; // the same trecord made into a report once before, without options
        bool reserved;   // the empty NAME.xml of the task's start is in the report directory
        std::vector<std::string> args; // extra arguments of the checked run
        int status;
        const char *report; // the report named on stdout's first line; null: stdout empty
        const char *err;    // stderr's beginning; "" : stderr empty
        int err_lines;      // lines on stderr; -1: any
    };
    const Case cases[] = {
        {"quiet by default", "Quiet-2", FIXTURE, false, false, {}, 0, "Quiet", "", 0},
        {"--verbose shows the progress lines", "Loud-2", FIXTURE, false, false, {"--verbose"}, 0,
         "Loud", "20", -1},
        {"--log-file gets them instead", "Logged-2", FIXTURE, false, false, {"--log-file", "{LOG}"},
         0, "Logged", "", 0},
        {"a second run is refused and names the report", "Twice-2", FIXTURE, true, false, {}, 1,
         nullptr,
         "daxaudit report: {TRECORD} was reported already as Twice (ledger line 1, ", 1},
        {"--again takes the next free name and says so", "Again-2", FIXTURE, true, false,
         {"--again"}, 0, "Again-1",
         "daxaudit report: {TRECORD} was reported already as Again (ledger line 1, ", 1},
        {"--again and --force together", "Both-2", FIXTURE, true, false, {"--again", "--force"}, 2,
         nullptr, "daxaudit: report: --again makes a second report", 2},
        {"the start's reservation is the task's name", "Reserved-2", FIXTURE, false, true, {}, 0,
         "Reserved", "", 0},
        {"--force replaces and says so", "Forced-2", FIXTURE, true, false, {"--force"}, 0, "Forced",
         "daxaudit report: --force: Forced (ledger line 1) is replaced", 1},
        {"a first line damaged is a warning", "Damaged-2", DAMAGED_START, false, false, {}, 0,
         "Damaged", "daxaudit report: warning: the first line of {TRECORD} does not read", 1},
        {"text without a numbered line is not a trecord", "Prose-2", PROSE, false, false, {}, 1,
         nullptr, "daxaudit report: {TRECORD} is not a trecord: no line of its first", 1},
        {"wrong pass phrase: one line, no path", "Locked-2", FIXTURE, false, false,
         {"--passphrase-file", "{WRONG}"}, 2, nullptr,
         "daxaudit report: cannot sign: key file '{KEY}' cannot be read with the pass phrase\n",
         1},
        {"long lines counted once", "Long-2", LONG_LINES, false, false, {}, 0, "Long",
         "daxaudit report: warning: 2 trecord lines longer than 1023 bytes cut at 1023 bytes",
         1},
        {"no signing key: one line, no path", "Keyless-2", FIXTURE_NO_KEY, false, false, {}, 2,
         nullptr, "daxaudit report: cannot sign: key file '{KEY}' not found\n", 1},
        {"a report is not a trecord", "Report-2", REPORT_XML, false, false, {}, 1, nullptr,
         "daxaudit report: {TRECORD} is not a trecord", 1},
        {"an empty file is not a trecord", "Empty-2", EMPTY, false, false, {}, 1, nullptr,
         "daxaudit report: {TRECORD} is not a trecord: it is empty", 1},
    };
    auto expand = [](std::string text, const std::vector<std::pair<std::string, std::string>> &vars) {
        for (const auto &[key, value] : vars)
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        return text;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        dax_test::temp_root root;
        fs::create_symlink(root.path(AUDIT_XSLT_TARGET), root.path(AUDIT_XSLT_LINK));
        std::string dir = root.dir + "/recovered";
        fs::create_directories(dir);
        std::string trecord = dir + "/" + c.trecord;
        std::string fixture_text = read_file(fixture());
        switch (c.content) {
        case FIXTURE: write_file(trecord, fixture_text); break;
        case FIXTURE_NO_KEY:
            write_file(trecord, fixture_text);
            fs::remove(root.key_file);
            break;
        case EMPTY: write_file(trecord, ""); break;
        case DAMAGED_START: write_file(trecord, "\x01\x7f garbled\n" + fixture_text); break;
        case PROSE: write_file(trecord, "Dear examiner,\nplease find the copy attached.\n"); break;
        case LONG_LINES: {
            // Two lines of 5,059 bytes of text; one of exactly 1,023 bytes stays whole.
            std::string head = "11 - AUDIT_EVNT_TASK_INFO_CASE|{[Description=";
            auto line = [&](size_t len) {
                return head + std::string(len - head.size() - 2, 'x') + "]}\n";
            };
            write_file(trecord, fixture_text + line(5059) + line(1023) + line(5059));
            break;
        }
        case REPORT_XML: write_file(trecord, "<?xml version=\"1.0\"?>\n<AuditReport/>\n"); break;
        }
        std::string wrong = dir + "/wrong";
        write_file(wrong, "not the pass phrase\n", 0600);
        const std::vector<std::pair<std::string, std::string>> vars = {
            {"{LOG}", root.log_file()}, {"{WRONG}", wrong}, {"{TRECORD}", trecord},
            {"{KEY}", root.key_file}};
        auto args_of = [&](const std::vector<std::string> &extra) {
            std::vector<std::string> args = {"report", trecord};
            for (const std::string &a : extra) args.push_back(expand(a, vars));
            return args;
        };
        std::string report_dir = root.path(AUDIT_REPORT_DIR) + "/";
        if (c.reserved) {
            fs::create_directories(report_dir);
            write_file(report_dir + name_of(c.trecord) + ".xml", "");
        }
        std::string earlier_report;
        if (c.run_before) {
            auto e = dax_test::daxaudit(root, args_of({}));
            ASSERT_EQ(e.status, 0) << e.err;
            earlier_report = read_file(first_line(e.out));
        }
        auto r = dax_test::daxaudit(root, args_of(c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.report) {
            std::string xml = report_dir + c.report + ".xml";
            EXPECT_EQ(first_line(r.out), xml);
            EXPECT_EQ(lines(r.out).size(), 4u) << r.out;
            for (const std::string &path : lines(r.out)) EXPECT_TRUE(exists(path)) << path;
            auto v = dax_test::daxaudit(root, {"verify", xml, "--pubkey", root.pubkey_file});
            EXPECT_EQ(v.status, 0) << v.out << v.err;
        } else {
            EXPECT_EQ(r.out, "");
            // Nothing written, nothing reserved: the name stays free.
            if (fs::exists(report_dir) && !c.run_before) {
                for (const std::string &f : dax_test::dir_entries(report_dir)) {
                    EXPECT_TRUE(f == "html" || f == "pdf") << f;
                }
            }
        }
        std::string err_start = expand(c.err, vars);
        if (err_start.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, err_start.size()), err_start) << r.err;
        }
        if (c.err_lines >= 0) {
            EXPECT_EQ(lines(r.err).size(), static_cast<size_t>(c.err_lines)) << r.err;
        }
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress line off a terminal";
        if (c.args.size() == 2 && c.args[1] == "{LOG}") {
            EXPECT_NE(root.log().find("AUDIT_EVNT_TASK_START"), std::string::npos)
                << "the log file gets the progress and detail lines";
        }
        if (c.run_before && (!c.report || std::string(c.report) != name_of(c.trecord))) {
            std::string first = report_dir + name_of(c.trecord) + ".xml";
            EXPECT_EQ(read_file(first), earlier_report) << "the earlier report is left alone";
        }
    }
}

// A trecord reported once, again with --again and then with --force: the ledger enters the
// second report under its own name and the replacement as replacing line 1, which verify
// --ledger shows as a failed line of its own; the field is covered by the chain hash.
TEST_F(ReportCli, ReportsAgainAndReplacedShowInTheLedger)
{
    const std::string trecord = dir + "/2026-0142-2";
    fs::copy_file(fixture(), trecord);
    struct Case {
        const char *option;
        int status;
        const char *name; // the ledger line's report name; null: no line
        const char *replaces_field;
    };
    const Case cases[] = {
        {nullptr, 0, "2026-0142", nullptr},
        {nullptr, 1, nullptr, nullptr}, // refused: nothing entered
        {"--again", 0, "2026-0142-1", nullptr},
        {"--force", 0, "2026-0142", "replaces=1"},
    };
    const std::string ledger = in_report_dir("ledger");
    size_t entered = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option ? c.option : "plain");
        std::vector<std::string> args = {"report", trecord, "--no-deliver"};
        if (c.option) args.push_back(c.option);
        auto r = dax_test::daxaudit(root, args);
        ASSERT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> held = lines(read_file(ledger));
        if (!c.name) {
            EXPECT_EQ(held.size(), entered);
            continue;
        }
        ASSERT_EQ(held.size(), ++entered);
        std::vector<std::string> fields;
        std::istringstream in(held.back());
        for (std::string f; in >> f;) fields.push_back(f);
        ASSERT_EQ(fields.size(), c.replaces_field ? 6u : 5u) << held.back();
        EXPECT_EQ(fields[2], c.name);
        if (c.replaces_field) {
            EXPECT_EQ(fields[5], c.replaces_field);
        }
    }
    auto v = dax_test::daxaudit(root, {"verify", "--ledger", ledger, "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("replaced:  FAILED: line 3 replaces line 1: 2026-0142 was made again"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("chain:     ok"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("reports:   ok: 2 in"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("verdict:   TAMPERED"), std::string::npos) << v.out;

    // Taking the field away (the replacement hidden) breaks the chain.
    std::string text = read_file(ledger);
    text.replace(text.find(" replaces=1"), 11, "");
    write_file(ledger, text);
    v = dax_test::daxaudit(root, {"verify", "--ledger", ledger, "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("line 3 (2026-0142): its chain hash does not follow"), std::string::npos)
        << v.out;
}

// Renderings lost after the report was signed are made again and entered: the new manifest
// verifies the files, and the ledger's line says which report it renders.
TEST_F(ReportCli, RenderMakesLostRenderingsAgain)
{
    const std::string trecord = dir + "/2026-0142-2";
    fs::copy_file(fixture(), trecord);
    ASSERT_EQ(dax_test::daxaudit(root, {"report", trecord, "--no-deliver"}).status, 0);
    const std::string xml = in_report_dir("2026-0142.xml");
    const std::string html = root.path(AUDIT_HTML_DIR) + "/2026-0142.html";
    const std::string pdf = root.path(AUDIT_PDF_DIR) + "/2026-0142.pdf";
    const std::string ledger = in_report_dir("ledger");
    fs::remove(html);
    fs::remove(pdf);

    auto r = dax_test::daxaudit(root, {"render", xml});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{html, pdf, in_report_dir("2026-0142.sha256")}));
    for (const std::string &f : {html, pdf}) {
        SCOPED_TRACE(f);
        auto v = dax_test::daxaudit(root, {"verify", f, "--pubkey", root.pubkey_file});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
    std::vector<std::string> held = lines(read_file(ledger));
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(held[1].ends_with(" renders=1")) << held[1];
    auto v = dax_test::daxaudit(root, {"verify", "--ledger", ledger, "--pubkey", root.pubkey_file});
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("rendered:  ok: line 2 enters the renderings of line 1 (2026-0142)"),
              std::string::npos)
        << v.out;

    // Only what the unit entered, as it entered it, is rendered.
    write_file(in_report_dir("Stray.xml"), read_file(xml));
    const std::string report = read_file(xml);
    struct Case {
        const char *label;
        std::string arg;
        bool edit_report;
        int status;
        const char *err;
    };
    const Case cases[] = {
        {"not in the ledger", in_report_dir("Stray.xml"), false, 1, "Stray is not in the ledger"},
        {"the report changed", xml, true, 1, "is not the file its manifest lists"},
        {"not in the report area", trecord, false, 2, "is not the report"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.edit_report) write_file(xml, report + "<!-- -->");
        auto e = dax_test::daxaudit(root, {"render", c.arg});
        EXPECT_EQ(e.status, c.status) << e.err;
        EXPECT_NE(e.err.find(c.err), std::string::npos) << e.err;
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(lines(read_file(ledger)).size(), 2u) << "nothing entered";
    }
}

// On a terminal the stages show on one line, redrawn in place and cleared at the end.
TEST_F(ReportCli, ProgressLineOnATerminal)
{
    std::string side = dir + "/files.xml";
    fs::copy_file(dax_test::source_dir() + "/tests/fixtures/side/file_info.xml", side);
    std::string trecord = dir + "/Shown-2";
    write_file(trecord, read_file(fixture()) + "14 - AUDIT_EVNT_TASK_INFO_FILE|{[FilePath=" +
                            side + "]}\n");
    std::string cmd = dax_test::bin("daxaudit") + " --root '" + root.dir + "' report '" +
                      trecord + "' --log-file '" + root.log_file() + "'";
    auto r = dax_test::run({"/usr/bin/script", "-qec", cmd, "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t at = 0;
    // Stages counted against the trecord's lines show the total and a percentage; the others
    // how long they have run, never a share.
    const std::string text = read_file(trecord);
    const size_t lines = std::count(text.begin(), text.end(), '\n');
    const std::string lead = "\r\033[Kdaxaudit report: ";
    const std::string of_lines = " of " + std::to_string(lines) + " lines, ";
    const std::string stages[] = {"stage 1/6 reading: ",
                                  of_lines,
                                  "stage 2/6 writing the report: ",
                                  of_lines,
                                  "stage 3/6 merging side files: 1 merged, ",
                                  "stage 4/6 signing: 0:",
                                  "stage 5/6 rendering HTML: 0:",
                                  " so far (0:",
                                  "stage 6/6 rendering PDF: 0:",
                                  " so far (0:"};
    for (const std::string &stage : stages) {
        SCOPED_TRACE(stage);
        size_t found = r.out.find(stage, at);
        ASSERT_NE(found, std::string::npos) << r.out;
        if (stage.rfind("stage ", 0) == 0 && found >= lead.size()) {
            EXPECT_EQ(r.out.compare(found - lead.size(), lead.size(), lead), 0);
        }
        at = found;
    }
    // Cleared before the paths are printed.
    EXPECT_NE(r.out.find("\r\033[K" + in_report_dir("Shown.xml")), std::string::npos) << r.out;
}

} // namespace
