// daxaudit: the operator and integration CLI. One function per subcommand; each gets the
// arguments behind its name (argv[0] is the subcommand) and returns the exit status:
// 0 success, 1 the thing checked is wrong, 2 usage or I/O error. Called with the lone argument
// --help, each prints its usage on standard output and returns 0 (the entry relies on it).
#pragma once

int daxaudit_send(int argc, char **argv);
int daxaudit_replay(int argc, char **argv);
int daxaudit_report(int argc, char **argv);
int daxaudit_render(int argc, char **argv);
int daxaudit_verify(int argc, char **argv);
int daxaudit_keygen(int argc, char **argv);
int daxaudit_status(int argc, char **argv);
int daxaudit_archive(int argc, char **argv);

// "daxaudit: <message>" on standard error; returns status.
int daxaudit_fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
