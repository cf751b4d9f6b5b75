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

namespace {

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

// All of size bytes at data to fd; 0 or -errno.
int write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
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
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (int r = write_all(out, buf, static_cast<size_t>(n)); r < 0) return r;
    }
}

// Renames without replacing: renameat2 where the file system offers it, else a hard link
// (which never replaces either) and the removal of the temporary name.
int rename_noreplace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -errno;
    if (link(from, to) != 0) return -errno;
    unlink(from);
    return 0;
}

} // namespace

int audit_temp_file::fail(const char *step, int err)
{
    step_ = step;
    abandon();
    return -err;
}

int audit_temp_file::open(const char *target, mode_t mode, unsigned flags)
{
    abandon();
    target_ = target ? target : "";
    flags_ = flags;
    size_t slash = target_.rfind('/');
    std::string prefix = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    if (target_.size() == prefix.size())
        return fail("target name", target_.empty() ? ENOENT : EISDIR);

    for (int attempt = 0; attempt < 100; attempt++) {
        std::string tmp = prefix + ".dax." + temp_suffix();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fail("create temporary file", errno);
        fd_.reset(fd);
        path_ = tmp;
        if ((flags & AUDIT_FS_EXACT_MODE) && fchmod(fd, mode) != 0)
            return fail("chmod temporary file", errno);
        return 0;
    }
    return fail("create temporary file", EEXIST);
}

int audit_temp_file::commit()
{
    if (path_.empty()) return fail("commit", EBADF);
    if (fsync(fd_.get()) != 0) return fail("fsync", errno);
    if (int r = fd_.close_now(); r < 0) return fail("close", -r);
    int r = 0;
    if (flags_ & AUDIT_FS_NO_REPLACE)
        r = rename_noreplace(path_.c_str(), target_.c_str());
    else if (rename(path_.c_str(), target_.c_str()) != 0)
        r = -errno;
    if (r < 0) return fail("rename", -r);
    path_.clear();
    unique_fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("open directory", errno);
    // Some file systems cannot sync a directory and say EINVAL; the file itself is synced.
    if (fsync(dir.get()) != 0 && errno != EINVAL) return fail("fsync directory", errno);
    return 0;
}

void audit_temp_file::abandon()
{
    fd_.reset();
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

int audit_fs_write_file(const char *target, const void *data, size_t size, mode_t mode,
                        unsigned flags, const char **step)
{
    audit_temp_file out;
    int r = out.open(target, mode, flags);
    if (r == 0) {
        r = write_all(out.fd(), data, size);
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

int copy_file_durably(const char *src, const char *dst, std::string *why)
{
    auto fail = [why](const char *step, int err) {
        if (why) *why = std::string(step) + ": " + strerror(err);
        return -err;
    };
    unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
    if (!in) return fail("open source", errno);
    struct stat st;
    if (fstat(in.get(), &st) < 0) return fail("stat source", errno);
    if (S_ISDIR(st.st_mode)) return fail("open source", EISDIR);

    audit_temp_file out;
    int r = out.open(dst, 0644, AUDIT_FS_EXACT_MODE);
    if (r == 0) {
        r = copy_bytes(in.get(), out.fd());
        if (r < 0) return fail("copy", -r);
        r = out.commit();
    }
    return r < 0 ? fail(out.failed_step(), -r) : 0;
}
