// The one temporary-file-and-rename write and the durable copy built on it. Owns the temporary
// names (".dax.XXXXXX", made with O_EXCL beside the target) and the order of the steps that
// make a file appear whole: write, fsync, close, rename, fsync the directory.
#include "audit_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "audit_log.h"
#include "dax_io.h"

int audit_loop_write(int fd, const void *data, size_t size) { return dax_write_all(fd, data, size); }

namespace {

// The one read loop: offset < 0 reads at the file offset, else from offset on.
ssize_t read_full_at(int fd, char *p, size_t size, off_t offset)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = offset < 0 ? read(fd, p + got, size - got)
                               : pread(fd, p + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

ssize_t audit_read_full(int fd, void *buf, size_t size)
{
    return read_full_at(fd, static_cast<char *>(buf), size, -1);
}

ssize_t audit_pread_full(int fd, void *buf, size_t size, off_t offset)
{
    return read_full_at(fd, static_cast<char *>(buf), size, offset < 0 ? 0 : offset);
}

namespace {

audit_temp_registry *temp_registry = nullptr;

int note_temporary(const std::string &path)
{
    if (!temp_registry || path.size() >= sizeof temp_registry->slots[0].path) return -1;
    for (int i = 0; i < static_cast<int>(std::size(temp_registry->slots)); i++) {
        auto &s = temp_registry->slots[i];
        if (s.used) continue;
        memcpy(s.path, path.c_str(), path.size() + 1);
        s.used = 1;
        return i;
    }
    return -1;
}

void forget_temporary(int *slot)
{
    if (temp_registry && *slot >= 0) temp_registry->slots[*slot].used = 0;
    *slot = -1;
}

// Six characters for a temporary name; O_EXCL decides, so they need only be unlikely to repeat.
std::string temp_suffix()
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter;
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761u ^
                            static_cast<unsigned long>(time(nullptr)) ^ ++counter * 40503u;
        for (unsigned char &b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix >> 8 | mix << 56;
        }
    }
    std::string s;
    for (unsigned char b : bytes) s += chars[b % (sizeof chars - 1)];
    return s;
}

// All of in to out: copy_file_range where the kernel can, read/write where it cannot.
int copy_bytes(int in, int out)
{
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // Not offered between these two files (other file system, old kernel, special
            // file): the plain loop below takes over from the current offsets.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                kernel_copy = false;
                continue;
            }
            return -errno;
        }
        char buf[1 << 16];
        ssize_t n = audit_read_full(in, buf, sizeof buf);
        if (n <= 0) return static_cast<int>(n);
        if (int r = audit_loop_write(out, buf, static_cast<size_t>(n)); r < 0) return r;
    }
}

// Renames without replacing: renameat2 where the file system offers it, else a hard link
// (which never replaces either) and the removal of the temporary name.
int rename_noreplace(int dir, const char *from, const char *to)
{
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -errno;
    if (linkat(dir, from, dir, to, 0) != 0) return -errno;
    unlinkat(dir, from, 0);
    return 0;
}

// The directory part of a path with its slash ("" for none): what a name in it is shown after.
std::string dir_prefix(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

int sync_dir(int fd) { return fsync(fd); }

} // namespace

int (*audit_fs_sync_dir)(int fd) = sync_dir;

void audit_fs_track_temporaries(audit_temp_registry *registry) { temp_registry = registry; }

int audit_fs_open_regular(const char *path, unique_fd *out, const char **what)
{
    auto refuse = [what](const char *kind, int err) {
        if (what) *what = kind;
        return -err;
    };
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return refuse(errno == ELOOP ? "a symbolic link" : nullptr, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return refuse(nullptr, errno);
    if (S_ISFIFO(st.st_mode)) return refuse("a FIFO", EINVAL);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return refuse("a device", EINVAL);
    if (S_ISDIR(st.st_mode)) return refuse("a directory", EISDIR);
    if (S_ISSOCK(st.st_mode)) return refuse("a socket", EINVAL);
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file", EINVAL);
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(nullptr, errno);
    *out = std::move(fd);
    return 0;
}

int audit_temp_file::fail(const char *step, int err)
{
    step_ = step;
    abandon();
    return -err;
}

int audit_temp_file::open(const char *target, mode_t mode, unsigned flags)
{
    abandon();
    has_digest_ = false;
    expect_ = nullptr;
    std::string t = target ? target : "";
    std::string prefix = dir_prefix(t);
    if (t.size() == prefix.size()) {
        target_ = t;
        return fail("target name", t.empty() ? ENOENT : EISDIR);
    }
    std::string dir = prefix.empty() ? "." : prefix.size() == 1 ? "/" : prefix.substr(0, prefix.size() - 1);
    bool own = flags & AUDIT_FS_OWN_DIR;
    unique_fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (own ? O_NOFOLLOW : 0)));
    if (!d) {
        int err = errno;
        // Nothing the daemon makes puts a link there: whoever did wants its files elsewhere.
        struct stat st;
        if (own && err == ENOTDIR && lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
        target_ = t;
        return fail("create temporary file", err);
    }
    dir_ = std::move(d);
    target_ = t;
    name_ = t.substr(prefix.size());
    flags_ = flags;
    return create(mode);
}

int audit_temp_file::open_at(int dir, const char *name, const char *target, mode_t mode,
                             unsigned flags)
{
    abandon();
    has_digest_ = false;
    expect_ = nullptr;
    target_ = target ? target : "";
    name_ = name ? name : "";
    flags_ = flags;
    if (name_.empty() || name_.find('/') != std::string::npos)
        return fail("target name", name_.empty() ? ENOENT : EINVAL);
    dir_.reset(fcntl(dir, F_DUPFD_CLOEXEC, 3));
    if (!dir_) return fail("create temporary file", errno);
    return create(mode);
}

int audit_temp_file::create(mode_t mode)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string tmp = ".dax." + temp_suffix();
        // Noted before it exists: a process killed right after the create still leaves its
        // name to whoever removes its temporaries (a name noted but never made removes nothing).
        std::string path = dir_prefix(target_) + tmp;
        noted_ = note_temporary(path);
        int fd = openat(dir_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode);
        if (fd < 0) {
            int err = errno;
            forget_temporary(&noted_);
            if (err == EEXIST) continue;
            return fail("create temporary file", err);
        }
        fd_.reset(fd);
        tmp_ = tmp;
        path_ = std::move(path);
        if ((flags_ & AUDIT_FS_EXACT_MODE) && fchmod(fd, mode) != 0)
            return fail("chmod temporary file", errno);
        if ((flags_ & AUDIT_FS_DIGEST) && digest_.start(!(flags_ & AUDIT_FS_DIGEST_SHA256)) != 0)
            return fail("start digest", ENOMEM);
        return 0;
    }
    return fail("create temporary file", EEXIST);
}

int audit_temp_file::commit()
{
    if (tmp_.empty()) return fail("commit", EBADF);
    dir_synced_ = true;
    audit_file_digest written;
    if ((flags_ & AUDIT_FS_DIGEST) && digest_.finish(&written) != 0) return fail("digest", EIO);
    if ((flags_ & AUDIT_FS_DIGEST) && expect_ &&
        memcmp(written.sha256, expect_, AUDIT_SHA256_LEN) != 0)
        return fail("check copy", EIO);
    bool sync = !(flags_ & AUDIT_FS_VOLATILE);
    if (sync && fsync(fd_.get()) != 0) return fail("fsync", errno);
    if (int r = fd_.close_now(); r < 0) return fail("close", -r);
    // The rename replaces a symbolic link at the target, never the file it points to; that a
    // link was there is worth a line, since nothing the daemon writes ever makes one.
    struct stat st;
    bool link_replaced = !(flags_ & AUDIT_FS_NO_REPLACE) &&
                         fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode);
    int r = 0;
    if (flags_ & AUDIT_FS_NO_REPLACE)
        r = rename_noreplace(dir_.get(), tmp_.c_str(), name_.c_str());
    else if (renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0)
        r = -errno;
    if (r < 0) return fail("rename", -r);
    forget_temporary(&noted_);
    tmp_.clear();
    path_.clear();
    if (flags_ & AUDIT_FS_DIGEST) {
        written_ = written;
        has_digest_ = true;
    }
    if (link_replaced)
        AUDIT_LOG(4, "audit_fs: symbolic link at '%s' replaced, not followed", target_.c_str());
    if (!sync) return 0;
    // The file is in place from here on: a directory that cannot be forced to storage is worth
    // a line of its own, but it is no failure of the write (nor of a copy).
    unique_fd dir(openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot sync a directory and say EINVAL; the file itself is synced.
    if (!dir || (audit_fs_sync_dir(dir.get()) != 0 && errno != EINVAL)) {
        int err = errno;
        dir_synced_ = false;
        AUDIT_LOG(4, "audit_fs: '%s' is in place, but its directory was not forced to storage: %s",
                  target_.c_str(), strerror(err));
    }
    return 0;
}

void audit_temp_file::abandon()
{
    fd_.reset();
    if (!tmp_.empty() && dir_) unlinkat(dir_.get(), tmp_.c_str(), 0);
    forget_temporary(&noted_);
    tmp_.clear();
    path_.clear();
}

int audit_temp_file::write(const void *data, size_t size)
{
    if (!fd_) return -EBADF;
    if ((flags_ & AUDIT_FS_DIGEST) && digest_.update(data, size) != 0) return -EIO;
    return audit_loop_write(fd_.get(), data, size);
}

int audit_temp_file::sha256_of_contents(unsigned char *out) const
{
    if (tmp_.empty()) return -EBADF;
    unique_fd in(openat(dir_.get(), tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return -errno;
    return audit_sha256_fd(in.get(), out);
}

namespace {

// Writes size bytes into an opened temporary file and commits it; *step names a failed step.
int write_opened(audit_temp_file &out, int opened, const void *data, size_t size,
                 const char **step)
{
    int r = opened;
    if (r == 0) {
        r = out.write(data, size);
        if (r < 0) {
            out.abandon();
            if (step) *step = "write";
            return r;
        }
        r = out.commit();
    }
    if (r < 0 && step) *step = out.failed_step();
    return r;
}

// All of in to the temporary file through its digest; 0 or -errno.
int copy_digested(int in, audit_temp_file &out)
{
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = audit_read_full(in, buf.data(), buf.size());
        if (n <= 0) return static_cast<int>(n);
        if (int r = out.write(buf.data(), static_cast<size_t>(n)); r < 0) return r;
    }
}

// Copies src into an opened temporary file and commits it; *why names a failed step. With
// sha256, the copy is checked against it before it takes its name.
int copy_opened(const char *src, audit_temp_file &out, int opened, std::string *why,
                const unsigned char *sha256 = nullptr)
{
    auto fail = [why](const char *step, int err) {
        if (why) *why = std::string(step) + ": " + strerror(err);
        return -err;
    };
    if (opened < 0) return fail(out.failed_step(), -opened);
    unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
    if (!in) return fail("open source", errno);
    struct stat st;
    if (fstat(in.get(), &st) < 0) return fail("stat source", errno);
    if (S_ISDIR(st.st_mode)) return fail("open source", EISDIR);
    int r = sha256 ? copy_digested(in.get(), out) : copy_bytes(in.get(), out.fd());
    if (r < 0) return fail("copy", -r);
    out.expect_sha256(sha256);
    r = out.commit();
    if (r < 0 && strcmp(out.failed_step(), "check copy") == 0) {
        if (why) *why = "check copy: its SHA-256 is not that of the file that was made";
        return r;
    }
    return r < 0 ? fail(out.failed_step(), -r) : 0;
}

} // namespace

int audit_fs_write_file(const char *target, const void *data, size_t size, mode_t mode,
                        unsigned flags, const char **step)
{
    audit_temp_file out;
    return write_opened(out, out.open(target, mode, flags), data, size, step);
}

int audit_fs_write_file_at(int dir, const char *name, const char *target, const void *data,
                           size_t size, mode_t mode, unsigned flags, const char **step)
{
    audit_temp_file out;
    return write_opened(out, out.open_at(dir, name, target, mode, flags), data, size, step);
}

int copy_file_durably(const char *src, const char *dst, std::string *why)
{
    audit_temp_file out;
    return copy_opened(src, out, out.open(dst, 0644, AUDIT_FS_EXACT_MODE), why);
}

int copy_file_durably_at(const char *src, int dir, const char *name, const char *dst,
                         std::string *why, const unsigned char *sha256)
{
    audit_temp_file out;
    unsigned flags = AUDIT_FS_EXACT_MODE | (sha256 ? AUDIT_FS_DIGEST | AUDIT_FS_DIGEST_SHA256 : 0u);
    return copy_opened(src, out, out.open_at(dir, name, dst, 0644, flags), why, sha256);
}

int audit_read_small(int dir, const char *name, size_t max, std::string *out)
{
    unique_fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    if (static_cast<uint64_t>(st.st_size) > max) return -EFBIG;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = audit_read_full(fd.get(), text.data(), text.size());
    if (got < 0) return static_cast<int>(got);
    text.resize(static_cast<size_t>(got));
    *out = std::move(text);
    return 0;
}
