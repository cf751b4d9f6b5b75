// daxaudit render: makes the HTML and PDF of a finished report again, with the task end's own
// rendering step, then enters them as a task end does: a new signed manifest of the report's
// files and a ledger line that says it renders the report of an earlier line. Only a report
// the ledger lists, whose XML and signature file are still the ones its manifest lists, is
// rendered: nothing the unit did not sign is vouched for.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audit_crypto.h"
#include "audit_fs.h"
#include "audit_paths.h"
#include "dax_audit.h"
#include "dax_audit_ledger.h"
#include "dax_audit_manifest.h"
#include "dax_audit_report_gen.h"
#include "dax_audit_sign.h"
#include "daxaudit.h"
#include "daxaudit_args.h"
#include "evmclient.h"

namespace {

int render_usage(FILE *out, int status)
{
    fprintf(out,
            "usage: daxaudit render REPORT.xml [--passphrase-file FILE] [--log-file FILE]\n"
            "\n"
            "Makes the HTML and PDF renderings of a finished report in the report area again,\n"
            "as its task end made them, writes its signed manifest anew over the report's files\n"
            "and enters it in the ledger with a line that says which line's report it renders.\n"
            "REPORT.xml (or its name NAME) must be in the ledger, with its XML and signature\n"
            "file as its manifest lists them. Prints the paths of the files written.\n");
    return status;
}

int fail(int status, const std::string &text)
{
    fprintf(stderr, "daxaudit render: %s\n", text.c_str());
    return status;
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

int daxaudit_render(int argc, char **argv)
{
    const char *pass_arg = nullptr, *log_arg = nullptr;
    std::vector<const char *> operands;
    int rc = daxaudit_parse_args("render", argc, argv,
                                 {{"--passphrase-file", &pass_arg}, {"--log-file", &log_arg}},
                                 SIZE_MAX, &operands);
    if (rc == DAXAUDIT_HELP) return render_usage(stdout, 0);
    if (rc != 0) return rc;
    if (operands.size() != 1)
        return daxaudit_usage_error("render", "needs exactly one REPORT.xml");
    if (log_arg) {
        if (int r = evm_set_log_sink(log_arg, 0); r < 0)
            return fail(2, std::string("cannot open the log file ") + log_arg + ": " +
                               strerror(-r));
        evm_set_log_level(0);
        evm_set_log_echo(1, nullptr);
    } else {
        evm_set_log_sink(nullptr, 1);
        evm_set_log_level(1);
    }

    // The report's name: REPORT.xml in the report area, or NAME itself.
    std::string arg = operands[0];
    std::string name = arg.substr(arg.rfind('/') == std::string::npos ? 0 : arg.rfind('/') + 1);
    if (name.size() > 4 && name.ends_with(".xml")) name.resize(name.size() - 4);
    if (name.empty() || name == "." || name == ".." || name.size() >= AUDIT_NAME_SIZE)
        return fail(2, "'" + arg + "' cannot name a report");
    const audit_report_paths paths = audit_report_paths_of(name.c_str());
    const std::string dir = audit_path(AUDIT_REPORT_DIR);
    if (arg.find('/') != std::string::npos || arg.ends_with(".xml")) {
        if (!same_file(arg, paths.xml))
            return fail(2, arg + " is not the report " + paths.xml + " of the report area");
    }

    // What the unit entered: the ledger's newest line of the name, the manifest it enters,
    // and the XML and signature file as that manifest lists them.
    audit_ledger_line line;
    int found = audit_ledger_find(dir, name, &line);
    if (found < 0) return fail(2, "cannot read the ledger in " + dir + ": " + strerror(-found));
    if (found == 0)
        return fail(1, name + " is not in the ledger of " + dir +
                           "; only a report the unit entered is rendered again");
    const std::string manifest_path = audit_manifest_path_of(paths);
    std::string manifest;
    if (int r = audit_read_small(AT_FDCWD, manifest_path.c_str(), AUDIT_MANIFEST_MAX, &manifest);
        r != 0)
        return fail(1, "cannot read the manifest " + manifest_path + ": " + strerror(-r));
    unsigned char md[AUDIT_SHA256_LEN];
    audit_sha256(manifest.data(), manifest.size(), md);
    const std::string where = "ledger line " + std::to_string(line.seq);
    if (audit_hex(md, sizeof md) != line.manifest)
        return fail(1, "the manifest " + manifest_path + " is not the one " + where +
                           " entered; check it with daxaudit verify --ledger");
    std::vector<audit_manifest_entry> entries;
    std::string why;
    if (audit_manifest_parse(manifest, &entries, &why) != 0)
        return fail(1, "the manifest " + manifest_path + " is unreadable: " + why);
    audit_report_outcome made;
    for (audit_report_role role : {AUDIT_REPORT_XML, AUDIT_REPORT_SIGNATURE}) {
        const std::string listed = audit_report_listed_name(role, name);
        const std::string path = paths.of(role);
        const audit_manifest_entry *entry = nullptr;
        for (const audit_manifest_entry &e : entries)
            if (e.name == listed) entry = &e;
        if (!entry) return fail(1, "the manifest " + manifest_path + " does not list " + listed);
        if (audit_sha256_file(path.c_str(), md) != 0 || audit_hex(md, sizeof md) != entry->sha256)
            return fail(1, path + " is not the file its manifest lists; nothing is rendered "
                                  "from it (daxaudit verify " + path + ")");
        memcpy(made.digest[role].sha256, md, sizeof md);
    }
    made.written = made.signed_ok = true;

    // The key before the rendering: a manifest that cannot be signed is refused at once.
    const std::string pass_file = pass_arg ? pass_arg : audit_default_passphrase_file();
    if (int r = audit_passphrase_load(pass_file.c_str()); r < 0)
        return fail(2, "cannot sign: cannot load the pass phrase from " + pass_file + ": " +
                           strerror(-r));
    struct wipe_at_exit {
        ~wipe_at_exit() { audit_passphrase_wipe(); }
    } wipe;
    if (audit_signing_key_check(&why) != 0) return fail(2, "cannot sign: " + why);

    audit_render_report(paths, made);
    if (!made.html) return fail(2, "the HTML rendering of " + paths.xml + " failed (see the log)");
    if (!made.pdf) fail(0, "warning: the PDF rendering of " + paths.html + " failed (see the log)");
    audit_ledger_renders_next(name, line.seq);
    bool written = false;
    if (audit_manifest_report(name.c_str(), paths, made, &written) != 0 || !written)
        return fail(2, "the renderings are in place, but the manifest " + manifest_path +
                           " or its ledger line was not written (see the log)");
    for (const std::string &p : {paths.html, paths.pdf, manifest_path})
        if (p != paths.pdf || made.pdf) printf("%s\n", p.c_str());
    fflush(stdout);
    fprintf(stderr, "daxaudit render: the renderings of %s (%s) are entered in the ledger\n",
            name.c_str(), where.c_str());
    return made.pdf ? 0 : 2;
}
