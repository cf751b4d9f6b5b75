// Daemon start and stop for the unit's daemons: settings from the command line, detaching, the
// pid file held under an exclusive lock for the process's life; plus touch_file, strreplace and
// the platform table. Owns the settings and the pid-file lock.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dax_common.h"
#include "dax_root.h"
#include "daemon_settings.h"
#include "dax_io.h"
#include "dax_version.h"
#include "evmclient.h"

namespace {

// The same default as the core's audit_default_passphrase_file(), which the CLI uses: kept
// here too because this library stands in for the unit's own and cannot link the core.
constexpr char PASSPHRASE_DEFAULT[] = "/etc/norvalis/keys/passphrase";
constexpr char PASSPHRASE_CREDENTIAL[] = "daxauditd-passphrase";

daemon_options options;
dax_settings settings = {0, "", nullptr, "", nullptr};

// Kept for daemon_stop, which runs in signal handlers and may not format or allocate.
char pidfile_name[PATH_MAX];
char pidfile_path[PATH_MAX];
int pidfile_fd = -1;

const char *usage_text =
    "usage: daxauditd [OPTION]...\n"
    "The audit daemon of the unit: stages audit events and writes signed task reports.\n"
    "\n"
    "  -f, --foreground            do not detach; log to standard error unless --log-file\n"
    "      --root DIR              resolve the unit's own paths under DIR (else DAXAUDIT_ROOT)\n"
    "      --log-file PATH         append log lines to PATH instead of syslog / standard error\n"
    "      --passphrase-file PATH  the signing key's pass phrase (default:\n"
    "                              $CREDENTIALS_DIRECTORY/daxauditd-passphrase, else\n"
    "                              ROOT/etc/norvalis/keys/passphrase)\n"
    "      --event-group NAME      members of group NAME may post events\n"
    "      --log-level N           log only lines of level N and above: 0 progress and detail\n"
    "                              (examiners' names, event texts), 4 failed steps, 5 loss of\n"
    "                              service (default 0)\n"
    "  -h, --help                  show this help and exit\n"
    "      --version               show the program and report software versions and exit\n"
    "\n"
    "See daxauditd(8) and the operator's guide in /usr/share/doc/daxauditd/README.md.\n";

std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string out = cwd;
    if (out != "/") out += '/';
    return out + path;
}

std::string without_trailing_slashes(std::string path)
{
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// "--name VALUE" or "--name=VALUE"; advances *i past a separate value.
enum class option_match { no, yes, missing };
option_match take_value(int argc, char **argv, int *i, std::string_view name, std::string *value)
{
    std::string_view arg = argv[*i];
    if (arg == name) {
        if (*i + 1 >= argc) return option_match::missing;
        *value = argv[++*i];
        return option_match::yes;
    }
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        *value = std::string(arg.substr(name.size() + 1));
        return option_match::yes;
    }
    return option_match::no;
}

std::string try_help() { return "Try 'daxauditd --help' for more information.\n"; }

[[noreturn]] void start_failure(int status, const std::string &message)
{
    std::string line = "daxauditd: " + message + "\n";
    dax_write_all(STDERR_FILENO, line.data(), line.size());
    _exit(status);
}

// Opens and locks the pid file; a file that was replaced between open and lock (its owner
// removing it on the way out) is opened again.
int lock_pidfile(const char *path, std::string *holder)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return -errno;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            char buf[32] = {};
            ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
            if (n > 0) *holder = std::string(buf, strcspn(buf, "\n"));
            close(fd);
            return err == EWOULDBLOCK ? -EWOULDBLOCK : -err;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        close(fd);
    }
    return -EAGAIN;
}

void detach()
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) start_failure(1, std::string("cannot fork: ") + strerror(errno));
    if (pid > 0) _exit(0);
    if (setsid() < 0) start_failure(1, std::string("setsid failed: ") + strerror(errno));
    pid = fork();
    if (pid < 0) start_failure(1, std::string("cannot fork: ") + strerror(errno));
    if (pid > 0) _exit(0);
    if (chdir("/") != 0) start_failure(1, std::string("cannot change to /: ") + strerror(errno));
    umask(022);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
}

} // namespace

daemon_parse_result daemon_parse_settings(int argc, char **argv, daemon_options *out,
                                          std::string *message)
{
    daemon_options o;
    bool has_root = false, has_passphrase = false, has_log_level = false;
    std::string log_level;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        std::string value;
        option_match m = option_match::no;
        if (arg == "-f" || arg == "--foreground") {
            o.foreground = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            *message = usage_text;
            return DAEMON_PARSE_DONE;
        }
        if (arg == "--version") {
            *message = "daxauditd " DAX_VERSION_TEXT;
            return DAEMON_PARSE_DONE;
        }
        struct {
            const char *name;
            std::string *target;
            bool *seen;
        } valued[] = {{"--root", &o.root, &has_root},
                      {"--log-file", &o.log_file, &o.has_log_file},
                      {"--passphrase-file", &o.passphrase_file, &has_passphrase},
                      {"--event-group", &o.event_group, &o.has_event_group},
                      {"--log-level", &log_level, &has_log_level}};
        bool taken = false;
        for (auto &v : valued) {
            m = take_value(argc, argv, &i, v.name, &value);
            if (m == option_match::no) continue;
            if (m == option_match::missing || value.empty()) {
                *message = "daxauditd: option '" + std::string(v.name) + "' needs a value\n" +
                           try_help();
                return DAEMON_PARSE_ERROR;
            }
            *v.target = value;
            *v.seen = true;
            taken = true;
            break;
        }
        if (taken) continue;
        if (!arg.empty() && arg[0] == '-')
            *message = "daxauditd: unknown option '" + std::string(arg) + "'\n" + try_help();
        else
            *message = "daxauditd: unexpected argument '" + std::string(arg) + "'\n" + try_help();
        return DAEMON_PARSE_ERROR;
    }
    if (has_log_level) {
        if (log_level.size() != 1 || log_level[0] < '0' || log_level[0] > '5') {
            *message = "daxauditd: option '--log-level' wants a level 0..5, not '" + log_level +
                       "'\n" + try_help();
            return DAEMON_PARSE_ERROR;
        }
        o.log_level = log_level[0] - '0';
    }
    if (!has_root) {
        const char *env = getenv(DAX_ROOT_ENV);
        o.root = env ? env : "";
    }
    if (!o.root.empty()) {
        o.root = without_trailing_slashes(absolute(o.root));
        struct stat st;
        if (!o.root.empty() && (stat(o.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            *message = "daxauditd: root '" + o.root + "' is not a directory\n";
            return DAEMON_PARSE_ERROR;
        }
    }
    if (o.has_log_file) o.log_file = absolute(o.log_file);
    o.passphrase_file = has_passphrase ? absolute(o.passphrase_file)
                                       : daemon_default_passphrase_file(o.root);
    *out = o;
    return DAEMON_PARSE_RUN;
}

std::string daemon_default_passphrase_file(const std::string &root)
{
    if (const char *creds = getenv("CREDENTIALS_DIRECTORY"); creds && *creds)
        return absolute(std::string(creds) + "/" + PASSPHRASE_CREDENTIAL);
    return root + PASSPHRASE_DEFAULT;
}

extern "C" {

int daemon_start(int argc, char **argv, const char *pidfile)
{
    std::string message;
    switch (daemon_parse_settings(argc, argv, &options, &message)) {
    case DAEMON_PARSE_DONE:
        fputs(message.c_str(), stdout);
        fflush(stdout);
        exit(0);
    case DAEMON_PARSE_ERROR:
        fputs(message.c_str(), stderr);
        exit(2);
    case DAEMON_PARSE_RUN:
        break;
    }
    setenv(DAX_ROOT_ENV, options.root.c_str(), 1);

    int rc = evm_set_log_sink(options.has_log_file ? options.log_file.c_str() : nullptr,
                              options.foreground);
    if (rc < 0)
        start_failure(2, "cannot open log file '" + options.log_file + "': " + strerror(-rc));
    evm_set_log_level(options.log_level);
    if (options.has_event_group) {
        rc = evm_set_peer_group(options.event_group.c_str());
        if (rc < 0)
            start_failure(2, "cannot use event group '" + options.event_group +
                                 "': " + (rc == -ENOENT ? "no such group" : strerror(-rc)));
    }

    if (!pidfile) pidfile = "";
    snprintf(pidfile_name, sizeof pidfile_name, "%s", pidfile);
    int n = dax_root_path(pidfile_path, sizeof pidfile_path, pidfile);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pidfile_path)
        start_failure(1, std::string("pid file path too long: ") + pidfile);
    // The lock is taken before detaching so that a refusal reaches the operator's terminal;
    // the daemon inherits the locked descriptor and holds it until it ends.
    std::string holder;
    int fd = lock_pidfile(pidfile_path, &holder);
    if (fd == -EWOULDBLOCK)
        start_failure(1, "another daxauditd" + (holder.empty() ? "" : " (pid " + holder + ")") +
                             " is running on this root; pid file " + pidfile_path +
                             " is locked");
    if (fd < 0)
        start_failure(1, std::string("cannot lock pid file ") + pidfile_path + ": " +
                             strerror(-fd));
    if (!options.foreground) {
        detach();
    } else {
        // Nothing the daemon makes may become writable by others through the umask of the
        // shell that started it; a stricter umask is kept.
        mode_t mask = umask(0);
        umask(mask | 022);
    }
    pidfile_fd = fd;
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len)
        evm_log(4, __FILE_NAME__, __LINE__, "daemon_start: cannot write pid file %s: %s",
                pidfile_path, strerror(errno));

    settings.foreground = options.foreground;
    settings.root = options.root.c_str();
    settings.log_file = options.has_log_file ? options.log_file.c_str() : nullptr;
    settings.passphrase_file = options.passphrase_file.c_str();
    settings.event_group = options.has_event_group ? options.event_group.c_str() : nullptr;
    return 0;
}

const dax_settings *daemon_settings(void) { return &settings; }

// Async-signal-safe: one preformatted write for the tag, an unlink of the precomputed path.
int daemon_stop(const char *tag, const char *pidfile)
{
    evm_log_async_safe(0, __FILE_NAME__, __LINE__, tag ? tag : "");
    // Only the owner of the lock removes the file: another instance may hold it.
    if (pidfile_fd < 0 || !pidfile || strcmp(pidfile, pidfile_name) != 0) return 0;
    return unlink(pidfile_path) == 0 ? 0 : -errno;
}

void daemon_forget_in_child(void)
{
    if (pidfile_fd >= 0) close(pidfile_fd);
    pidfile_fd = -1;
}

int touch_file(const char *dir, const char *file)
{
    if (!dir || !file) return -EINVAL;
    std::string path = std::string(dir) + "/" + file;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    close(fd);
    return 0;
}

int strreplace(const char *text, const char *set, char **out)
{
    if (!text || !set || !out) return -EINVAL;
    bool replace[256] = {};
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(set); *s; s++)
        replace[*s] = true;
    char *copy = strdup(text);
    if (!copy) return -ENOMEM;
    for (char *p = copy; *p; p++)
        if (replace[static_cast<unsigned char>(*p)]) *p = '_';
    *out = copy;
    return 0;
}

} // extern "C"
