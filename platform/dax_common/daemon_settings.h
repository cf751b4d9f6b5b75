// The daemon's command line, parsed without side effects (daemon_start applies the result).
// Private to libdax_common, its tests and the CLI, which shares the pass-phrase default.
#pragma once

#include <string>

struct daemon_options {
    bool foreground = false;
    std::string root;            // absolute, no trailing "/"; "" for none
    bool has_log_file = false;
    std::string log_file;        // absolute
    std::string passphrase_file; // absolute
    bool has_event_group = false;
    std::string event_group;
    int log_level = 0;           // lines below it are not logged
};

enum daemon_parse_result {
    DAEMON_PARSE_RUN = 0,  // options in *out
    DAEMON_PARSE_DONE = 1, // --help or --version: *message goes to standard output, exit 0
    DAEMON_PARSE_ERROR = 2 // *message goes to standard error, exit 2
};

// Reads argv[1..argc) into *out. The root comes from --root, else from DAXAUDIT_ROOT; the
// pass-phrase file from --passphrase-file, else the systemd credential, else the unit's file
// under the root. Relative paths are made absolute (the daemon changes to "/").
daemon_parse_result daemon_parse_settings(int argc, char **argv, daemon_options *out,
                                          std::string *message);

// The pass-phrase file when none is named: the systemd credential when systemd provides
// credentials, else the unit's file under root.
std::string daemon_default_passphrase_file(const std::string &root);
