// daxaudit entry: the global --root option, --help and --version, then one subcommand; -h or
// --help after a subcommand shows that subcommand's usage.
#include "daxaudit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "audit_xml.h"
#include "dax_root.h"
#include "dax_version.h"

namespace {

struct subcommand {
    const char *name;
    int (*run)(int, char **);
    const char *synopsis; // the arguments behind the name, in short
    const char *summary;
};

constexpr subcommand subcommands[] = {
    {"send", daxaudit_send, "TASK TYPE [ARGS]", "post one audit event"},
    {"replay", daxaudit_replay, "FILE|-", "post a task script, one event per line"},
    {"report", daxaudit_report, "TRECORD [OPTION]...", "generate, sign and render a report"},
    {"render", daxaudit_render, "REPORT.xml [OPTION]...",
     "make a finished report's HTML and PDF again"},
    {"verify", daxaudit_verify, "FILE [SIGNATURE.xml] [OPTION]...",
     "check a delivered or signed file, or the ledger"},
    {"keygen", daxaudit_keygen, "--out PEM --passphrase-file FILE", "make a unit signing key"},
    {"status", daxaudit_status, "[--json]", "show what the running daemon is doing"},
    {"archive", daxaudit_archive, "check --archive URL [OPTION]...",
     "check units' ledgers against the write-once archive"},
};

const subcommand *find_subcommand(std::string_view name)
{
    for (const subcommand &c : subcommands)
        if (name == c.name) return &c;
    return nullptr;
}

int usage(FILE *out, int status)
{
    fputs("usage: daxaudit [--root DIR] COMMAND [ARG]...\n\ncommands:\n", out);
    for (const subcommand &c : subcommands) {
        int width = fprintf(out, "  %s %s", c.name, c.synopsis);
        fprintf(out, "%*s%s\n", width < 48 ? 48 - width : 2, "", c.summary);
    }
    fputs("\n"
          "options:\n"
          "  --root DIR   resolve the unit's paths under DIR (else DAXAUDIT_ROOT)\n"
          "  -h, --help   show this help; 'daxaudit COMMAND --help' shows a command's usage\n"
          "  --version    show the program and report software versions\n"
          "\n"
          "Exit status: 0 success, 1 the thing checked is wrong, 2 usage or I/O error;\n"
          "verify: 0 verified, 1 TAMPERED, 3 REJECTED, 4 UNCONFIRMED, 2 usage or I/O error;\n"
          "archive check: 0 verified, 1 TAMPERED, 4 UNCONFIRMED, 2 usage or I/O error.\n"
          "See daxaudit(1).\n",
          out);
    return status;
}

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// A command's usage, from the command itself: every subcommand answers a lone --help with its
// usage on standard output and status 0.
int command_help(const subcommand &c)
{
    char name[32], help[] = "--help";
    snprintf(name, sizeof name, "%s", c.name);
    char *argv[] = {name, help, nullptr};
    return c.run(2, argv);
}

// -h or --help anywhere among a command's arguments (up to a "--") asks for its usage.
bool asks_help(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (is_help(argv[i])) return true;
    }
    return false;
}

} // namespace

int daxaudit_fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("daxaudit: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return status;
}

int main(int argc, char **argv)
{
    // Whatever libxml2 or libxslt has to say goes to the log, never raw to standard error.
    audit_xml_log_errors();
    // --root may stand anywhere; it is taken out before the subcommand sees its arguments.
    int n = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--root") == 0) {
            if (i + 1 >= argc) return daxaudit_fail(2, "--root needs a directory");
            setenv(DAX_ROOT_ENV, argv[++i], 1);
        } else if (strncmp(argv[i], "--root=", 7) == 0) {
            setenv(DAX_ROOT_ENV, argv[i] + 7, 1);
        } else {
            argv[n++] = argv[i];
        }
    }
    argc = n;
    argv[argc] = nullptr;
    if (argc < 2) {
        daxaudit_fail(2, "no COMMAND given");
        return usage(stderr, 2);
    }
    std::string_view cmd = argv[1];
    if (is_help(cmd)) return usage(stdout, 0);
    if (cmd == "--version") {
        fputs("daxaudit " DAX_VERSION_TEXT, stdout);
        return 0;
    }
    if (cmd == "help") {
        if (argc < 3) return usage(stdout, 0);
        const subcommand *c = find_subcommand(argv[2]);
        if (c) return command_help(*c);
        daxaudit_fail(2, "unknown command '%s'", argv[2]);
        return usage(stderr, 2);
    }
    const subcommand *c = find_subcommand(cmd);
    if (!c) {
        daxaudit_fail(2, "unknown command '%s'", argv[1]);
        return usage(stderr, 2);
    }
    if (asks_help(argc - 1, argv + 1)) return command_help(*c);
    return c->run(argc - 1, argv + 1);
}
