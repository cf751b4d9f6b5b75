// The one argument reader of every daxaudit subcommand: long options with a value
// ("--name VALUE" or "--name=VALUE"), flags, short aliases, -h/--help anywhere, "--" before
// operands that start with "-". A usage error is one line and a hint, never the whole help.
#pragma once

#include <cstddef>
#include <vector>

struct daxaudit_option {
    const char *name;    // "--pubkey"
    const char **value;  // where an option with a value puts it; null for a flag
    bool *flag = nullptr;       // set by a flag
    const char *alias = nullptr; // a short form ("-v"), or null
};

// What daxaudit_parse_args returns when help was asked for; the caller prints its usage on
// standard output and exits 0.
constexpr int DAXAUDIT_HELP = -1;

// Reads argv[1..argc-1] for the subcommand command: options into their places, operands (at
// most max_operands of them) into *operands. An argument "-" or one that starts with "-" and a
// digit is an operand (a negative number, standard input). 0, DAXAUDIT_HELP, or 2 after the
// usage error was said.
int daxaudit_parse_args(const char *command, int argc, char **argv,
                        const std::vector<daxaudit_option> &options, size_t max_operands,
                        std::vector<const char *> *operands);

// "daxaudit: COMMAND: MESSAGE" and "Try 'daxaudit COMMAND --help'." on standard error; 2.
int daxaudit_usage_error(const char *command, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
