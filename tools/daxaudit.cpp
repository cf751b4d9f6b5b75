// daxaudit entry: the global --root option, then one subcommand.
#include "daxaudit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dax_root.h"

namespace {

struct subcommand {
    const char *name;
    int (*run)(int, char **);
    const char *summary;
};

constexpr subcommand subcommands[] = {
    {"send", daxaudit_send, "send TASK TYPE [ARGS]        post one audit event"},
    {"replay", daxaudit_replay, "replay FILE|-                post a task script, one event per line"},
    {"report", daxaudit_report, "report TRECORD [--name N] [--task N] [--remove]  generate a report"},
    {"verify", daxaudit_verify, "verify REPORT.xml [SIGNATURE.xml] [--pubkey PEM]  check a report"},
    {"keygen", daxaudit_keygen, "keygen --out PEM --passphrase-file FILE [--bits N]  make a signing key"},
};

int usage(FILE *out, int status)
{
    fprintf(out, "usage: daxaudit [--root DIR] COMMAND ...\n\ncommands:\n");
    for (const subcommand &c : subcommands) fprintf(out, "  %s\n", c.summary);
    fprintf(out, "\n--root DIR (or DAXAUDIT_ROOT) resolves the unit's paths under DIR.\n");
    return status;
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
    if (argc < 2) return usage(stderr, 2);
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") return usage(stdout, 0);
    for (const subcommand &c : subcommands)
        if (cmd == c.name) return c.run(argc - 1, argv + 1);
    daxaudit_fail(2, "unknown command '%s'", argv[1]);
    return usage(stderr, 2);
}
