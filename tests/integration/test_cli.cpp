// The command lines of both programs as an operator or a script meets them: exit status and the
// first words of standard output and standard error for help, version and usage errors, and
// the versions they print against the version that reports carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dax_test.h"
#include "dax_version.h"

namespace {

using dax_test::run_result;

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

run_result run_program(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {dax_test::bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return dax_test::run(argv);
}

TEST(Cli, HelpVersionAndUsageErrors)
{
    struct Case {
        const char *program;
        std::vector<std::string> args;
        int status;
        std::string out, err; // what each stream starts with; "" when it must stay empty
        bool whole = false;   // err is the whole of standard error
    };
    const std::string top_usage = "usage: daxaudit [--root DIR] COMMAND";
    const std::string version = "daxaudit " DAX_VERSION "\nreport software version "
                                DAX_REPORT_SW_RELEASE " (" DAX_REPORT_SW_VERSION;
    std::vector<Case> cases = {
        {"daxaudit", {}, 2, "", "daxaudit: no COMMAND given\n" + top_usage},
        {"daxaudit", {"--help"}, 0, top_usage, ""},
        {"daxaudit", {"-h"}, 0, top_usage, ""},
        {"daxaudit", {"help"}, 0, top_usage, ""},
        {"daxaudit", {"--version"}, 0, version, ""},
        {"daxaudit", {"bogus"}, 2, "", "daxaudit: unknown command 'bogus'\n" + top_usage},
        {"daxaudit", {"help", "bogus"}, 2, "", "daxaudit: unknown command 'bogus'"},
        {"daxaudit", {"--root"}, 2, "", "daxaudit: --root needs a directory"},
        // Help wins wherever it stands among a command's arguments.
        {"daxaudit", {"report", "/nowhere/T-1", "-h"}, 0, "usage: daxaudit report", ""},
        {"daxaudit", {"verify", "--pubkey", "k.pem", "r.xml", "--help"}, 0,
         "usage: daxaudit verify", ""},
        {"daxaudit", {"--root", "/nowhere", "keygen", "-h"}, 0, "usage: daxaudit keygen", ""},
        {"daxauditd", {"-h"}, 0, "usage: daxauditd", ""},
        {"daxauditd", {"--version"}, 0, "daxauditd " DAX_VERSION "\nreport software version", ""},
    };
    for (const char *cmd : {"send", "replay", "report", "verify", "keygen", "status"}) {
        std::string usage = std::string("usage: daxaudit ") + cmd + " ";
        cases.push_back({"daxaudit", {cmd, "-h"}, 0, usage, ""});
        cases.push_back({"daxaudit", {cmd, "--help"}, 0, usage, ""});
        cases.push_back({"daxaudit", {"help", cmd}, 0, usage, ""});
        // A usage error is one line and the hint, the same for every command; no help text.
        std::string hint = std::string("\nTry 'daxaudit ") + cmd + " --help'.\n";
        cases.push_back({"daxaudit", {cmd, "--bogus"}, 2, "",
                         std::string("daxaudit: ") + cmd + ": unknown option '--bogus'" + hint,
                         true});
    }
    for (const Case &c : cases) {
        std::string shown = c.program;
        for (const std::string &a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        run_result r = run_program(c.program, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.out.empty())
            EXPECT_EQ(r.out, "");
        else
            EXPECT_TRUE(starts_with(r.out, c.out)) << r.out;
        if (c.err.empty() || c.whole)
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_TRUE(starts_with(r.err, c.err)) << r.err;
    }
}

// Both programs print one version text, and its report software version is what the start
// line of a task's trecord (and so its report) carries, with and without the display-rc marker.
TEST(Cli, VersionsAreTheOnesReportsCarry)
{
    run_result cli = run_program("daxaudit", {"--version"});
    run_result daemon = run_program("daxauditd", {"--version"});
    ASSERT_EQ(cli.status, 0);
    ASSERT_EQ(daemon.status, 0);
    EXPECT_EQ(cli.out.substr(cli.out.find(' ')), daemon.out.substr(daemon.out.find(' ')));

    dax_test::temp_root root;
    dax_test::daemon_proc daemon_run(root);
    ASSERT_TRUE(daemon_run.start()) << root.log();
    struct Case {
        int task;
        bool marker;
        const char *version;
    };
    const Case cases[] = {{1, false, DAX_REPORT_SW_RELEASE}, {2, true, DAX_REPORT_SW_VERSION}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.marker ? "with display-rc" : "without display-rc");
        if (c.marker) dax_test::write_file(root.path("/var/lib/norvalis/display-rc"), "");
        std::string task = std::to_string(c.task);
        run_result r = dax_test::daxaudit(
            root, {"send", task, "0", "AUDIT_EVNT_TASK_START|{[CaseNumber=V" + task + "]}"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string trecord = dax_test::read_file(root.path("/var/run/dax_audit/V" + task + "-" + task));
        std::string first = trecord.substr(0, trecord.find('\n'));
        EXPECT_NE(first.find(std::string("[SWVersion=") + c.version + "]"), std::string::npos)
            << first;
        EXPECT_NE(cli.out.find(c.version), std::string::npos) << cli.out;
    }
}

} // namespace
