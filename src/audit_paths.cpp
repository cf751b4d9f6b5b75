// The path policy and the root prefix. Owns audit_path (the one place a root is prepended), the
// list of what the daemon guards against event-named paths, and the checks that keep those
// paths out of it. Guarded places are compared by identity (device and inode, links followed),
// and a path's directory by walking up from the directory actually opened: no spelling of a
// path (.., links, bind mounts, a prefix that is itself a link) gets past them.
#include "audit_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "audit_fs.h"
#include "audit_log.h"
#include "dax_audit.h"
#include "dax_audit_sign.h"
#include "dax_audit_utils.h"
#include "dax_audit_outbox.h"
#include "dax_root.h"

std::string audit_path(const char *path)
{
    std::string resolved = dax_root();
    resolved += path;
    return resolved;
}

namespace {

// The pass-phrase file, when the settings put one somewhere, and the log file the daemon
// appends to (an event that had it removed or overwritten would erase who asked for what).
std::string passphrase_file;
std::string log_file;

struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &) const = default;
};

file_id id_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

// A path split at its last slash: the directory to open and the name in it.
struct path_parts {
    std::string dir;
    std::string name;
};

path_parts split_path(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// One guarded place as it stands now. A tree guards a directory and all below it; a file
// guards what its path leads to and, by name, the entry itself (a stylesheet link, say).
struct guard {
    const char *rule = nullptr;
    bool tree = false;
    bool found = false; // id is valid
    file_id id;         // what the path leads to, links followed
    bool named = false; // dir and name are valid
    file_id dir;        // the directory that holds the entry
    std::string name;
};

void add_guard(std::vector<guard> &guards, const std::string &path, const char *rule, bool tree)
{
    guard g;
    g.rule = rule;
    g.tree = tree;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        g.found = true;
        g.id = id_of(st);
    }
    path_parts p = split_path(path);
    if (stat(p.dir.c_str(), &st) == 0) {
        g.named = true;
        g.dir = id_of(st);
        g.name = p.name;
    }
    guards.push_back(std::move(g));
}

// Resolved anew for every check: areas may be made, and links changed, while the daemon runs.
std::vector<guard> current_guards()
{
    std::vector<guard> g;
    g.reserve(13);
    add_guard(g, split_path(audit_path(AUDIT_KEY_FILE)).dir, "in the key directory", true);
    add_guard(g, audit_path(AUDIT_REPORT_DIR), "in the report area", true);
    add_guard(g, audit_path(AUDIT_HTML_DIR), "in the report area", true);
    add_guard(g, audit_path(AUDIT_PDF_DIR), "in the report area", true);
    add_guard(g, audit_path(AUDIT_STAGING_DIR), "in the staging area", true);
    add_guard(g, split_path(audit_path(AUDIT_CRASH_LOG_FMT)).dir, "in the crash area", true);
    add_guard(g, audit_path(AUDIT_XSLT_LINK), "the stylesheet", false);
    add_guard(g, audit_path(AUDIT_XSLT_TARGET), "the stylesheet", false);
    add_guard(g, audit_path(DAEMON_PIDFILE_NAME), "the pid file", false);
    add_guard(g, audit_path(AUDIT_STATE_DIR), "in the daemon's state directory", true);
    if (!passphrase_file.empty()) add_guard(g, passphrase_file, "the pass-phrase file", false);
    if (!log_file.empty()) add_guard(g, log_file, "the log file", false);
    // The archive's secret, wherever the settings put it: never merged into a report.
    if (const std::string &creds = audit_peers().archive_credentials; !creds.empty())
        add_guard(g, creds, "the archive's credentials file", false);
    return g;
}

// The guarded tree that the directory dir lies in, found by walking up from it; null if none.
const char *tree_rule(int dir, const std::vector<guard> &guards)
{
    struct stat st;
    if (fstat(dir, &st) != 0) return nullptr;
    file_id cur = id_of(st);
    unique_fd up;
    // A path is at most PATH_MAX long, so no directory is deeper than this below the root.
    for (int depth = 0; depth < PATH_MAX / 2; depth++) {
        for (const guard &g : guards)
            if (g.tree && g.found && g.id == cur) return g.rule;
        up.reset(openat(up ? up.get() : dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up || fstat(up.get(), &st) != 0) return nullptr;
        if (id_of(st) == cur) return nullptr; // the root is its own parent
        cur = id_of(st);
    }
    return nullptr;
}

// The guarded entry that name in the directory dir is, by name; null if none.
const char *name_rule(int dir, const std::string &name, const std::vector<guard> &guards)
{
    struct stat st;
    if (fstat(dir, &st) != 0) return nullptr;
    for (const guard &g : guards)
        if (g.named && g.dir == id_of(st) && g.name == name) return g.rule;
    return nullptr;
}

// The guarded file that an opened file is (another name of it, a bind mount); null if none.
const char *file_rule(const struct stat &st, const std::vector<guard> &guards)
{
    for (const guard &g : guards)
        if (!g.tree && g.found && g.id == id_of(st)) return g.rule;
    return nullptr;
}

int refuse(const char *who, const char *path, const char *rule)
{
    AUDIT_LOG(4, "%s: '%s' refused: %s", who, path, rule);
    return -EPERM;
}

unique_fd open_dir(const std::string &dir)
{
    return unique_fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Opens the directory of a path the daemon is asked to write and checks it; *rule is set when
// the path is refused (then -EPERM).
int open_target(const char *path, audit_event_target *out, const char **rule)
{
    path_parts p = split_path(path);
    unique_fd dir = open_dir(p.dir);
    if (!dir) return -errno;
    std::vector<guard> guards = current_guards();
    *rule = tree_rule(dir.get(), guards);
    if (!*rule) *rule = name_rule(dir.get(), p.name, guards);
    if (*rule) return -EPERM;
    out->dir = std::move(dir);
    out->name = std::move(p.name);
    out->replace = false;
    return 0;
}

bool plain_name(const char *name)
{
    return *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// What name in dir holds, as far as a signature target cares: 0 nothing there, 1 a signature
// file, or the rule that refuses it.
int existing_signature(int dir, const char *name, const char **rule)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
    if (S_ISLNK(st.st_mode)) {
        *rule = "a symbolic link";
        return -EPERM;
    }
    *rule = "not a signature file";
    if (!S_ISREG(st.st_mode)) return -EPERM;
    unique_fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -errno;
    char head[sizeof AUDIT_SIGNATURE_HEAD - 1];
    ssize_t got = audit_read_full(fd.get(), head, sizeof head);
    if (got != static_cast<ssize_t>(sizeof head) ||
        memcmp(head, AUDIT_SIGNATURE_HEAD, sizeof head) != 0)
        return -EPERM;
    *rule = nullptr;
    return 1;
}

// Appends text to buf (size bytes, kept terminated) without any library call that may lock
// or allocate.
void append_safe(char *buf, size_t size, const char *text)
{
    size_t len = strnlen(buf, size - 1);
    while (*text && len < size - 1) buf[len++] = *text++;
    buf[len] = '\0';
}

} // namespace

int audit_open_event_file(const char *who, const char *path, audit_event_file *out)
{
    path_parts p = split_path(path);
    unique_fd dir = open_dir(p.dir);
    if (!dir) return -errno;
    std::vector<guard> guards = current_guards();
    const char *rule = tree_rule(dir.get(), guards);
    if (!rule) rule = name_rule(dir.get(), p.name, guards);
    if (rule) return refuse(who, path, rule);

    // Looked at before it is opened: opening a device or a FIFO can itself do harm or block.
    struct stat st;
    if (fstatat(dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return refuse(who, path, "a symbolic link");
    if (!S_ISREG(st.st_mode)) return refuse(who, path, "not a regular file");
    unique_fd fd(
        openat(dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno == ELOOP ? refuse(who, path, "a symbolic link") : -errno;
    // What was opened is what counts: the name may have been swapped since the look.
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return refuse(who, path, "not a regular file");
    if (st.st_nlink != 1) {
        std::string links = "a file with " + std::to_string(st.st_nlink) + " links";
        return refuse(who, path, links.c_str());
    }
    if ((rule = file_rule(st, guards))) return refuse(who, path, rule);

    out->dir = std::move(dir);
    out->name = std::move(p.name);
    out->fd = std::move(fd);
    out->st = st;
    return 0;
}

int audit_remove_event_file(const char *who, const char *path, const audit_event_file &file)
{
    // The window between this look and the unlink is as small as it gets: Linux cannot remove
    // a name on condition of its inode.
    struct stat now;
    if (fstatat(file.dir.get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (id_of(now) != id_of(file.st)) {
        AUDIT_LOG(4, "%s: '%s' is no longer the file that was read; not removed", who, path);
        return -ESTALE;
    }
    return unlinkat(file.dir.get(), file.name.c_str(), 0) == 0 ? 0 : -errno;
}

int audit_open_event_target(const char *who, const char *path, audit_event_target *out)
{
    const char *rule = nullptr;
    int r = open_target(path, out, &rule);
    return rule ? refuse(who, path, rule) : r;
}

bool audit_target_refused(const char *path)
{
    audit_event_target target;
    const char *rule = nullptr;
    open_target(path, &target, &rule);
    return rule != nullptr;
}

int audit_check_destination(const char *who, const char *prefix)
{
    unique_fd dir = open_dir(split_path(prefix).dir);
    if (!dir) return 0;
    const char *rule = tree_rule(dir.get(), current_guards());
    if (!rule) return 0;
    // Checked as each destination event arrives: one sender can send them by the thousand.
    if (audit_log_admit(audit_flood::destinations))
        AUDIT_LOG(4, "%s: '%s' refused: %s", who, prefix, rule);
    return -EPERM;
}

int audit_copy_to_destination(const char *src, const char *dst, std::string *why,
                              const unsigned char *sha256)
{
    audit_event_target target;
    const char *rule = nullptr;
    int r = open_target(dst, &target, &rule);
    if (rule) {
        refuse("audit_deliver_report", dst, rule);
        if (why) *why = std::string("refused: ") + rule;
        return r;
    }
    if (r < 0) {
        if (why) *why = std::string("open directory: ") + strerror(-r);
        return r;
    }
    return copy_file_durably_at(src, target.dir.get(), target.name.c_str(), dst, why, sha256);
}

int audit_open_signature_target(const char *who, const audit_event_file &signed_file,
                                const char *sign, const char *path, audit_event_target *out)
{
    if (!plain_name(sign)) return refuse(who, path, "not a plain file name");
    const char *rule = name_rule(signed_file.dir.get(), sign, current_guards());
    if (rule) return refuse(who, path, rule);
    int found = existing_signature(signed_file.dir.get(), sign, &rule);
    if (rule) return refuse(who, path, rule);
    if (found < 0) return found;
    unique_fd dir(fcntl(signed_file.dir.get(), F_DUPFD_CLOEXEC, 3));
    if (!dir) return -errno;
    out->dir = std::move(dir);
    out->name = sign;
    out->replace = found == 1;
    return 0;
}

int audit_open_signature_companion(const char *who, const audit_event_target &signature,
                                   const char *name, const char *path,
                                   const std::function<bool(int, const char *)> &ours,
                                   audit_event_target *out)
{
    if (!plain_name(name)) return refuse(who, path, "not a plain file name");
    const char *rule = name_rule(signature.dir.get(), name, current_guards());
    if (rule) return refuse(who, path, rule);
    struct stat st;
    bool replace = false;
    if (fstatat(signature.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return refuse(who, path, "a symbolic link");
        if (!S_ISREG(st.st_mode) || !ours(signature.dir.get(), name))
            return refuse(who, path, "not a file the daemon wrote");
        replace = true;
    } else if (errno != ENOENT) {
        return -errno;
    }
    unique_fd dir(fcntl(signature.dir.get(), F_DUPFD_CLOEXEC, 3));
    if (!dir) return -errno;
    out->dir = std::move(dir);
    out->name = name;
    out->replace = replace;
    return 0;
}

int audit_write_signature(const audit_event_target &target, const char *path,
                          const std::string &text)
{
    // A name that was free when checked stays free for anyone else until the rename: it is
    // made without replacing, so a file that appeared there meanwhile is never overwritten.
    unsigned flags = AUDIT_FS_EXACT_MODE;
    if (!target.replace) flags |= AUDIT_FS_NO_REPLACE;
    return audit_fs_write_file_at(target.dir.get(), target.name.c_str(), path, text.data(),
                                  text.size(), 0644, flags);
}

int audit_create_own_file(const char *who, const char *path, int flags, mode_t mode)
{
    // The directory is the daemon's own (staging, report or crash area): it is opened without
    // following a link in its place, and the file made in it. No allocation: the crash
    // handler comes here.
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    char dir[PATH_MAX] = ".";
    if (slash) {
        size_t n = slash == path ? 1 : static_cast<size_t>(slash - path); // "/x": the root
        if (n >= sizeof dir) return -ENAMETOOLONG;
        memcpy(dir, path, n);
        dir[n] = '\0';
    }
    char msg[900] = "";
    append_safe(msg, sizeof msg, who);
    unique_fd dfd(open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) {
        int err = errno;
        struct stat st;
        if (err != ENOTDIR || lstat(dir, &st) != 0 || !S_ISLNK(st.st_mode)) return -err;
        append_safe(msg, sizeof msg, ": '");
        append_safe(msg, sizeof msg, path);
        append_safe(msg, sizeof msg, "' refused: the directory is a symbolic link, not followed");
        evm_log_async_safe(4, __FILE_NAME__, __LINE__, msg);
        return -ELOOP;
    }
    flags |= O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dfd.get(), name, flags, mode);
    if (fd >= 0) return fd;
    if (errno != ELOOP) return -errno;
    struct stat st;
    if (fstatat(dfd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return -ELOOP;
    if (unlinkat(dfd.get(), name, 0) != 0) return -errno;
    append_safe(msg, sizeof msg, ": symbolic link at '");
    append_safe(msg, sizeof msg, path);
    append_safe(msg, sizeof msg, "' removed, not followed");
    evm_log_async_safe(4, __FILE_NAME__, __LINE__, msg);
    fd = openat(dfd.get(), name, flags, mode);
    return fd >= 0 ? fd : -errno;
}

void audit_paths_guard_passphrase(const char *path) { passphrase_file = path ? path : ""; }

void audit_paths_guard_log_file(const char *path) { log_file = path ? path : ""; }
