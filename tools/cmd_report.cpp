// daxaudit report: runs a task end's report generation (no delivery) on an existing trecord
// and prints the paths of the report, signature, HTML and PDF. Recovers a task whose end
// event never arrived; the trecord is kept unless --remove.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../platform/dax_common/daemon_settings.h"
#include "dax_audit.h"
#include "dax_audit_task_end.h"
#include "dax_audit_utils.h"
#include "dax_root.h"
#include "daxaudit.h"
#include "evmclient.h"

namespace {

int report_usage(FILE *out, int status)
{
    fprintf(out,
            "usage: daxaudit report TRECORD [--name NAME] [--task N] [--remove]\n"
            "                       [--passphrase-file FILE] [--log-file FILE]\n"
            "\n"
            "Writes the signed AuditReport of TRECORD with its HTML and PDF renderings, as a\n"
            "task end does (without delivery), and prints their four paths. NAME and N default\n"
            "from the file name NAME-N. The trecord is kept unless --remove. Log lines go to\n"
            "standard error unless --log-file is given.\n");
    return status;
}

bool parse_task(const char *text, int *task)
{
    if (!*text) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < INT_MIN || v > INT_MAX) return false;
    *task = static_cast<int>(v);
    return true;
}

// A report base name becomes part of file names in the report directories: one plain
// component, nothing that walks out of them.
bool valid_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.size() < 128;
}

} // namespace

int daxaudit_report(int argc, char **argv)
{
    enum { OPT_NAME = 1, OPT_TASK, OPT_REMOVE, OPT_PASS, OPT_LOG, OPT_HELP };
    static const option options[] = {
        {"name", required_argument, nullptr, OPT_NAME},
        {"task", required_argument, nullptr, OPT_TASK},
        {"remove", no_argument, nullptr, OPT_REMOVE},
        {"passphrase-file", required_argument, nullptr, OPT_PASS},
        {"log-file", required_argument, nullptr, OPT_LOG},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    std::string name, passphrase_file, log_file;
    bool have_name = false, have_task = false, remove = false;
    int task = 0;
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case OPT_NAME:
            name = optarg;
            have_name = true;
            break;
        case OPT_TASK:
            if (!parse_task(optarg, &task))
                return daxaudit_fail(2, "report: --task needs a number, not '%s'", optarg);
            have_task = true;
            break;
        case OPT_REMOVE: remove = true; break;
        case OPT_PASS: passphrase_file = optarg; break;
        case OPT_LOG: log_file = optarg; break;
        case OPT_HELP: return report_usage(stdout, 0);
        default:
            daxaudit_fail(2, "report: unknown or incomplete option '%s'", argv[optind - 1]);
            return report_usage(stderr, 2);
        }
    }
    if (optind != argc - 1) {
        daxaudit_fail(2, "report: needs exactly one TRECORD");
        return report_usage(stderr, 2);
    }
    std::string trecord = argv[optind];
    if (trecord.size() >= AUDIT_PATH_LEN)
        return daxaudit_fail(2, "report: trecord path longer than %d characters",
                             AUDIT_PATH_LEN - 1);

    // NAME-N: the last '-' splits the base name from the task number.
    std::string base = trecord.substr(trecord.rfind('/') == std::string::npos
                                          ? 0
                                          : trecord.rfind('/') + 1);
    size_t dash = base.rfind('-');
    if (!have_name) {
        if (dash == std::string::npos || dash == 0)
            return daxaudit_fail(2, "report: cannot take NAME-N from '%s'; give --name",
                                 base.c_str());
        name = base.substr(0, dash);
    }
    if (!have_task) {
        if (dash == std::string::npos || !parse_task(base.c_str() + dash + 1, &task))
            return daxaudit_fail(2, "report: cannot take the task number from '%s'; give --task",
                                 base.c_str());
    }
    if (!valid_name(name))
        return daxaudit_fail(2, "report: '%s' cannot be a report name", name.c_str());

    if (!log_file.empty())
        evm_set_log_sink(log_file.c_str(), 0);
    else
        evm_set_log_sink(nullptr, 1);

    if (access(trecord.c_str(), R_OK) != 0)
        return daxaudit_fail(1, "report: cannot read '%s': %s", trecord.c_str(), strerror(errno));

    if (passphrase_file.empty()) passphrase_file = daemon_default_passphrase_file(dax_root());
    if (int r = audit_passphrase_load(passphrase_file.c_str()); r < 0)
        return daxaudit_fail(2, "report: cannot load the pass phrase from '%s': %s",
                             passphrase_file.c_str(), strerror(-r));

    // The report directories, made as the daemon makes them at start-up (last component
    // only), so that a task can be recovered on a unit whose daemon never ran under this root.
    for (const char *dir : {AUDIT_REPORT_DIR, AUDIT_HTML_DIR, AUDIT_PDF_DIR}) {
        std::string path = audit_path(dir);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            daxaudit_fail(0, "report: warning: cannot make '%s': %s", path.c_str(),
                          strerror(errno));
    }

    // The task end's job without delivery; the trecord is removed below, and only when the
    // report is complete.
    audit_rec rec{};
    audit_copy_text(rec.name, name.c_str());
    audit_copy_text(rec.path, trecord.c_str());
    const audit_report_paths paths = audit_report_paths_of(rec.name);
    audit_report_outcome outcome;
    int result = audit_task_end_job(&rec, paths, 0, &outcome);
    audit_passphrase_wipe();
    if (result < 0) return daxaudit_fail(1, "report: cannot read '%s'", trecord.c_str());

    // Finishing prints its failures on standard output without a line end; keep the paths
    // on lines of their own.
    if (!outcome.signed_ok) fputc('\n', stdout);
    printf("%s\n%s\n%s\n%s\n", paths.xml.c_str(), paths.sign.c_str(), paths.html.c_str(),
           paths.pdf.c_str());
    fflush(stdout);

    int status = 0;
    if (!outcome.written)
        status = daxaudit_fail(2, "report: the report '%s' is incomplete", paths.xml.c_str());
    if (!outcome.signed_ok) status = daxaudit_fail(2, "report: the report is not signed");
    if (!outcome.html) daxaudit_fail(0, "report: warning: the HTML rendering failed");
    if (!outcome.pdf) daxaudit_fail(0, "report: warning: the PDF rendering failed");
    if (remove) {
        if (status != 0)
            daxaudit_fail(status, "report: keeping '%s' since the report is not complete",
                          trecord.c_str());
        else if (unlink(trecord.c_str()) != 0)
            daxaudit_fail(0, "report: warning: cannot remove '%s': %s", trecord.c_str(),
                          strerror(errno));
    }
    return status;
}
