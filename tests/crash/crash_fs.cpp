// The forgetting file system: a libfuse3 pass-through to the directory it covers (reached by a
// descriptor taken before the mount), one request at a time, plus the journal of forces from
// which any crash point's storage state is built again. Inodes are named by numbers of our own
// so that an inode number the backing file system reuses never inherits another file's past.
#define FUSE_USE_VERSION 31
#include "crash_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crash_test {

struct crash_fs::impl {
    int backing = -1;
    mutable std::mutex lock;
    std::map<ino_t, uint64_t> live; // backing inode number → our node
    uint64_t next_node = 1;
    uint64_t root = 0;
    std::map<uint64_t, std::string> files0; // what storage held at the mount
    std::map<uint64_t, std::map<std::string, durable_entry>> dirs0;
    std::vector<force_record> journal;
    std::map<uint64_t, std::string> opened; // descriptor → the path it was opened by

    uint64_t node_of(ino_t ino)
    {
        auto [it, added] = live.try_emplace(ino, next_node);
        if (added) next_node++;
        return it->second;
    }
    // A new inode: whatever had this number before is another file.
    void born(int dir, const char *name)
    {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) live[st.st_ino] = next_node++;
    }
    std::map<std::string, durable_entry> entries_of(int dir_fd);
    void take_initial(int dir_fd, uint64_t node);
};

namespace {

crash_fs::impl *self() { return static_cast<crash_fs::impl *>(fuse_get_context()->private_data); }

// The backing name of a path under the mount.
const char *rel(const char *path) { return path[1] ? path + 1 : "."; }

int neg(int r) { return r < 0 ? -errno : r; }

bool read_all(int fd, std::string *out)
{
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    return n == 0;
}

// The file behind an open descriptor, opened anew for reading (a descriptor opened for
// writing only cannot be read, and the file may have no name any more).
int reopen(int fd, int flags)
{
    return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC);
}

} // namespace

std::map<std::string, durable_entry> crash_fs::impl::entries_of(int dir_fd)
{
    std::map<std::string, durable_entry> out;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0) close(fd);
        return out;
    }
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        durable_entry entry{node_of(st.st_ino), st.st_mode, ""};
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(fd, e->d_name, target, sizeof target);
            if (n > 0) entry.link.assign(target, static_cast<size_t>(n));
        }
        out[e->d_name] = entry;
    }
    closedir(d);
    return out;
}

void crash_fs::impl::take_initial(int dir_fd, uint64_t node)
{
    auto entries = entries_of(dir_fd);
    for (const auto &[name, e] : entries) {
        if (S_ISDIR(e.mode)) {
            int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                take_initial(sub, e.node);
                close(sub);
            }
        } else if (S_ISREG(e.mode) && !files0.count(e.node)) {
            int f = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (f >= 0) {
                read_all(f, &files0[e.node]);
                close(f);
            }
        }
    }
    dirs0[node] = std::move(entries);
}

namespace {

// ---- The calls, passed through to the backing directory --------------------------------------

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    if (fi) return neg(fstat(static_cast<int>(fi->fh), st));
    return neg(fstatat(self()->backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int op_readlink(const char *path, char *buf, size_t size)
{
    ssize_t n = readlinkat(self()->backing, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int op_mknod(const char *path, mode_t mode, dev_t rdev)
{
    auto *s = self();
    std::lock_guard g(s->lock);
    if (mknodat(s->backing, rel(path), mode, rdev) != 0) return -errno;
    s->born(s->backing, rel(path));
    return 0;
}

int op_mkdir(const char *path, mode_t mode)
{
    auto *s = self();
    std::lock_guard g(s->lock);
    if (mkdirat(s->backing, rel(path), mode) != 0) return -errno;
    s->born(s->backing, rel(path));
    return 0;
}

int op_symlink(const char *target, const char *path)
{
    auto *s = self();
    std::lock_guard g(s->lock);
    if (symlinkat(target, s->backing, rel(path)) != 0) return -errno;
    s->born(s->backing, rel(path));
    return 0;
}

int op_unlink(const char *path) { return neg(unlinkat(self()->backing, rel(path), 0)); }
int op_rmdir(const char *path) { return neg(unlinkat(self()->backing, rel(path), AT_REMOVEDIR)); }

int op_rename(const char *from, const char *to, unsigned flags)
{
    int b = self()->backing;
    return neg(renameat2(b, rel(from), b, rel(to), flags));
}

int op_link(const char *from, const char *to)
{
    int b = self()->backing;
    return neg(linkat(b, rel(from), b, rel(to), 0));
}

int op_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (fi) return neg(fchmod(static_cast<int>(fi->fh), mode));
    return neg(fchmodat(self()->backing, rel(path), mode, 0));
}

int op_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    if (fi) return neg(fchown(static_cast<int>(fi->fh), uid, gid));
    return neg(fchownat(self()->backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int op_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (fi) return neg(ftruncate(static_cast<int>(fi->fh), size));
    int fd = openat(self()->backing, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int r = neg(ftruncate(fd, size));
    close(fd);
    return r;
}

int op_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    if (fi) return neg(futimens(static_cast<int>(fi->fh), tv));
    return neg(utimensat(self()->backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int op_open(const char *path, struct fuse_file_info *fi)
{
    auto *s = self();
    int fd = openat(s->backing, rel(path), (fi->flags & ~O_NOCTTY) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    std::lock_guard g(s->lock);
    s->opened[fi->fh] = path;
    return 0;
}

int op_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    auto *s = self();
    std::lock_guard g(s->lock);
    int fd = openat(s->backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    s->born(s->backing, rel(path));
    fi->fh = static_cast<uint64_t>(fd);
    s->opened[fi->fh] = path;
    return 0;
}

int op_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char *, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    // A descriptor opened with O_APPEND appends whatever the offset, as the caller's would.
    ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char *, struct statvfs *st) { return neg(fstatvfs(self()->backing, st)); }

int op_release(const char *, struct fuse_file_info *fi)
{
    auto *s = self();
    std::lock_guard g(s->lock);
    s->opened.erase(fi->fh);
    close(static_cast<int>(fi->fh));
    return 0;
}

// The file's bytes as they are now become what storage holds for its inode.
int op_fsync(const char *, int, struct fuse_file_info *fi)
{
    auto *s = self();
    int fd = static_cast<int>(fi->fh);
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    force_record rec;
    int in = reopen(fd, O_RDONLY);
    if (in < 0 || !read_all(in, &rec.content)) {
        int err = errno;
        if (in >= 0) close(in);
        return -err;
    }
    close(in);
    std::lock_guard g(s->lock);
    rec.path = s->opened[fi->fh];
    rec.node = s->node_of(st.st_ino);
    s->journal.push_back(std::move(rec));
    return 0;
}

int op_opendir(const char *path, struct fuse_file_info *fi)
{
    auto *s = self();
    int fd = openat(s->backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    std::lock_guard g(s->lock);
    s->opened[fi->fh] = path;
    return 0;
}

int op_readdir(const char *, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *fi,
               enum fuse_readdir_flags)
{
    int fd = openat(static_cast<int>(fi->fh), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        int err = errno;
        if (fd >= 0) close(fd);
        return -err;
    }
    while (struct dirent *e = readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    closedir(d);
    return 0;
}

int op_releasedir(const char *, struct fuse_file_info *fi) { return op_release(nullptr, fi); }

// The directory's names as they are now become what storage holds for it.
int op_fsyncdir(const char *, int, struct fuse_file_info *fi)
{
    auto *s = self();
    int fd = static_cast<int>(fi->fh);
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    std::lock_guard g(s->lock);
    force_record rec;
    rec.directory = true;
    rec.path = s->opened[fi->fh];
    rec.node = s->node_of(st.st_ino);
    rec.entries = s->entries_of(fd);
    s->journal.push_back(std::move(rec));
    return 0;
}

void *op_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
    cfg->use_ino = 1;     // the daemon compares files by device and inode
    cfg->hard_remove = 1; // no ".fuse_hidden" files: an unlinked open file simply has no name
    cfg->nullpath_ok = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

const struct fuse_operations ops = [] {
    struct fuse_operations o {};
    o.getattr = op_getattr;
    o.readlink = op_readlink;
    o.mknod = op_mknod;
    o.mkdir = op_mkdir;
    o.unlink = op_unlink;
    o.rmdir = op_rmdir;
    o.symlink = op_symlink;
    o.rename = op_rename;
    o.link = op_link;
    o.chmod = op_chmod;
    o.chown = op_chown;
    o.truncate = op_truncate;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.statfs = op_statfs;
    o.release = op_release;
    o.fsync = op_fsync;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.releasedir = op_releasedir;
    o.fsyncdir = op_fsyncdir;
    o.init = op_init;
    o.create = op_create;
    o.utimens = op_utimens;
    return o;
}();

// Writes node's durable names under out; made maps an inode to its first path (hard links).
std::string write_dir(const std::map<uint64_t, std::map<std::string, durable_entry>> &dirs,
                      const std::map<uint64_t, std::string> &files, uint64_t node,
                      const std::string &out, std::map<uint64_t, std::string> &made)
{
    auto it = dirs.find(node);
    if (it == dirs.end()) return ""; // a directory never forced holds no names
    for (const auto &[name, e] : it->second) {
        std::string path = out + "/" + name;
        mode_t perm = e.mode & 07777;
        if (S_ISDIR(e.mode)) {
            if (mkdir(path.c_str(), perm) != 0) return "mkdir " + path + ": " + strerror(errno);
            if (std::string why = write_dir(dirs, files, e.node, path, made); !why.empty())
                return why;
            chmod(path.c_str(), perm);
        } else if (S_ISLNK(e.mode)) {
            if (symlink(e.link.c_str(), path.c_str()) != 0)
                return "symlink " + path + ": " + strerror(errno);
        } else if (S_ISREG(e.mode)) {
            if (auto m = made.find(e.node); m != made.end()) {
                if (link(m->second.c_str(), path.c_str()) != 0)
                    return "link " + path + ": " + strerror(errno);
                continue;
            }
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
            if (fd < 0) return "create " + path + ": " + strerror(errno);
            // An inode whose content was never forced is empty on storage.
            auto f = files.find(e.node);
            const std::string &content = f == files.end() ? std::string() : f->second;
            bool ok = write(fd, content.data(), content.size()) ==
                      static_cast<ssize_t>(content.size());
            fchmod(fd, perm);
            close(fd);
            if (!ok) return "write " + path;
            made[e.node] = path;
        }
        // Sockets and FIFOs carry nothing across a power cut; their owners make them again.
    }
    return "";
}

} // namespace

std::string crash_fs::mount(const std::string &dir)
{
    auto state = std::make_unique<impl>();
    state->backing = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state->backing < 0) return dir + ": " + strerror(errno);
    struct stat st;
    fstat(state->backing, &st);
    state->root = state->node_of(st.st_ino);
    state->take_initial(state->backing, state->root);

    char name[] = "crash_fs";
    char *argv[] = {name, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    struct fuse *f = fuse_new(&args, &ops, sizeof ops, state.get());
    fuse_opt_free_args(&args);
    if (!f) {
        close(state->backing);
        return "fuse_new failed";
    }
    if (fuse_mount(f, dir.c_str()) != 0) {
        fuse_destroy(f);
        close(state->backing);
        return "fuse_mount " + dir + " failed";
    }
    impl_ = std::move(state);
    fuse_ = f;
    dir_ = dir;
    loop_ = std::thread([f] { fuse_loop(f); });
    return "";
}

crash_fs::crash_fs() = default;
crash_fs::~crash_fs() { unmount(); }

void crash_fs::unmount()
{
    if (!fuse_) return;
    // Unmounting ends the connection, and with it the loop; a file still open somewhere keeps
    // the mount busy, and a lazy unmount lets it go all the same.
    if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
    loop_.join();
    fuse_unmount(fuse_); // finds the connection gone; releases what the mount held
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    close(impl_->backing);
}

size_t crash_fs::forces() const
{
    std::lock_guard g(impl_->lock);
    return impl_->journal.size();
}

std::vector<force_record> crash_fs::journal() const
{
    std::lock_guard g(impl_->lock);
    return impl_->journal;
}

std::string crash_fs::materialise(size_t k, const std::string &out) const
{
    std::lock_guard g(impl_->lock);
    auto dirs = impl_->dirs0;
    auto files = impl_->files0;
    for (size_t i = 0; i < k && i < impl_->journal.size(); i++) {
        const force_record &r = impl_->journal[i];
        if (r.directory)
            dirs[r.node] = r.entries;
        else
            files[r.node] = r.content;
    }
    std::map<uint64_t, std::string> made;
    return write_dir(dirs, files, impl_->root, out, made);
}

} // namespace crash_test
