// The argument reader of every subcommand (see daxaudit_args.h).
#include "daxaudit_args.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

int daxaudit_usage_error(const char *command, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "daxaudit: %s: ", command);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\nTry 'daxaudit %s --help'.\n", command);
    va_end(ap);
    return 2;
}

namespace {

bool is_operand(const char *arg)
{
    return arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9');
}

} // namespace

int daxaudit_parse_args(const char *command, int argc, char **argv,
                        const std::vector<daxaudit_option> &options, size_t max_operands,
                        std::vector<const char *> *operands)
{
    // Help wins wherever it stands before a "--".
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return DAXAUDIT_HELP;
    std::vector<const char *> found;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_end && strcmp(arg, "--") == 0) {
            options_end = true;
            continue;
        }
        if (options_end || is_operand(arg)) {
            if (found.size() >= max_operands)
                return max_operands == 0
                           ? daxaudit_usage_error(command, "unexpected argument '%s'", arg)
                           : daxaudit_usage_error(command, "too many arguments: '%s' is one too many",
                                                  arg);
            found.push_back(arg);
            continue;
        }
        const char *eq = strchr(arg, '=');
        std::string name = eq ? std::string(arg, static_cast<size_t>(eq - arg)) : arg;
        const daxaudit_option *o = nullptr;
        for (const daxaudit_option &c : options)
            if (name == c.name || (c.alias && name == c.alias)) o = &c;
        if (!o) return daxaudit_usage_error(command, "unknown option '%s'", name.c_str());
        if (!o->value) {
            if (eq) return daxaudit_usage_error(command, "'%s' takes no value", name.c_str());
            *o->flag = true;
        } else if (eq) {
            *o->value = eq + 1;
        } else if (i + 1 < argc) {
            *o->value = argv[++i];
        } else {
            return daxaudit_usage_error(command, "'%s' needs a value", name.c_str());
        }
    }
    *operands = std::move(found);
    return 0;
}
