// Files that appear whole or not at all. Everything the daemon and the CLI write for others to
// read (report, signature file, renderings, delivery copies, keys) is written to a temporary
// file beside its target, forced to storage and renamed over the target; the directory is then
// forced to storage too. A symlink at the target is replaced (and logged), never written
// through. Every step after the directory is found works in that one directory, held open.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "audit_crypto.h"
#include "handles.h"

enum audit_fs_flags : unsigned {
    AUDIT_FS_EXACT_MODE = 1u << 0, // the file gets the mode as given, whatever the umask
    AUDIT_FS_NO_REPLACE = 1u << 1, // an existing target is kept and the commit fails (-EEXIST)
    AUDIT_FS_VOLATILE = 1u << 2,   // nothing forced to storage: a file that never outlives a boot
                                   // and is replaced often (the status file); still whole or absent
    AUDIT_FS_OWN_DIR = 1u << 3,    // the directory is one of the daemon's own areas: a symbolic
                                   // link in its place is refused (-ELOOP), never written through
    AUDIT_FS_DIGEST = 1u << 4,     // the MD5 and SHA-256 of what write() wrote, for digest()
    AUDIT_FS_DIGEST_SHA256 = 1u << 5, // with AUDIT_FS_DIGEST: the SHA-256 alone (a copy's check)
};

// Opens path for reading as an input that must be a regular file, without following a symbolic
// link at its last component and without blocking on the way (a FIFO with no writer waits for
// ever otherwise, and a link could make the reader read the key it points to). The descriptor
// blocks as usual once it is known to be a regular file. 0, or -errno with *what, when given,
// saying what path is instead ("a symbolic link", "a FIFO", "a device", "a directory",
// "a socket") or null for a plain failure; *out is untouched on failure.
int audit_fs_open_regular(const char *path, unique_fd *out, const char **what = nullptr);

// All of size bytes at data to fd, again after an interruption or a short write. 0 or -errno
// (-EIO when the file takes nothing).
int audit_loop_write(int fd, const void *data, size_t size);
// Up to size bytes from fd into buf, again after an interruption or a short read, until the
// end of the file: the number of bytes read, or -errno.
ssize_t audit_read_full(int fd, void *buf, size_t size);
// The same from offset on, the file offset untouched (pread).
ssize_t audit_pread_full(int fd, void *buf, size_t size, off_t offset);

// The whole of a small regular file name (relative to dir, or AT_FDCWD), not following a link
// and not blocking on a FIFO. 0 or -errno (-EINVAL for anything but a regular file, -EFBIG
// beyond max bytes); *out untouched on failure.
int audit_read_small(int dir, const char *name, size_t max, std::string *out);

// Forces a directory to storage; tests replace it to see a failure. 0 or -1 with errno.
extern int (*audit_fs_sync_dir)(int fd);

// The temporary files a process has open, written where another process can read them: a report
// worker's page is shared with the daemon, which removes what a killed worker left. A slot is
// marked used only once its path is complete.
struct audit_temp_registry {
    struct slot {
        volatile sig_atomic_t used;
        char path[PATH_MAX];
    };
    slot slots[8];
};
// From here on every temporary file of this process is noted in registry (nullptr: none). A
// file opened while all slots are taken is not noted.
void audit_fs_track_temporaries(audit_temp_registry *registry);

// A temporary file beside its target, open for writing. It is removed again unless commit()
// renamed it over the target. The temporary name is short (".dax.XXXXXX"), so that a target
// whose name is near the length limit still has one beside it.
class audit_temp_file {
  public:
    audit_temp_file() = default;
    audit_temp_file(const audit_temp_file &) = delete;
    audit_temp_file &operator=(const audit_temp_file &) = delete;
    ~audit_temp_file() { abandon(); }

    // Creates the temporary file for target with mode (less the umask, unless
    // AUDIT_FS_EXACT_MODE). 0 or -errno.
    int open(const char *target, mode_t mode, unsigned flags = 0);
    // The same for the file name in the directory dir (held open by the caller, O_PATH will
    // do); target names the file in messages and path(). 0 or -errno.
    int open_at(int dir, const char *name, const char *target, mode_t mode, unsigned flags = 0);
    // Forces the file to storage, closes it, renames it over the target and forces the
    // directory to storage. 0 or -errno; on failure nothing is left under the temporary name.
    // Once the rename is done the file is in place and the result is 0: a directory that cannot
    // be forced to storage afterwards is logged at level 4 as such and told by dir_synced().
    int commit();
    // Removes the temporary file (nothing happens once committed).
    void abandon();
    // Writes all of size bytes at data to the file, through the digest with AUDIT_FS_DIGEST.
    // 0 or -errno.
    int write(const void *data, size_t size);
    // The SHA-256 of the temporary file's whole content, read back from it: for a file that
    // another library wrote by its path() (a rendering), which write() never saw. 0 or -errno.
    int sha256_of_contents(unsigned char *out) const;
    // With AUDIT_FS_DIGEST: commit() puts the file in place only when the SHA-256 of what
    // write() wrote is sha256[32] (else it fails at the step "check copy", -EIO). sha256 must
    // outlive the commit.
    void expect_sha256(const unsigned char *sha256) { expect_ = sha256; }
    // With AUDIT_FS_DIGEST, once commit() succeeded: the digests of what write() wrote.
    const audit_file_digest *digest() const { return has_digest_ ? &written_ : nullptr; }

    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // The step that failed last, for messages ("create temporary file", "fsync", "rename" ...).
    const char *failed_step() const { return step_; }
    // False when the last commit put the file in place but could not force its directory.
    bool dir_synced() const { return dir_synced_; }

  private:
    int fail(const char *step, int err);
    int create(mode_t mode);

    std::string target_;
    std::string name_; // the target's name in dir_
    std::string tmp_;  // the temporary file's name in dir_; empty when there is none
    std::string path_;
    unique_fd dir_;
    unique_fd fd_;
    unsigned flags_ = 0;
    const char *step_ = "";
    bool dir_synced_ = true;
    int noted_ = -1; // the registry slot of this file, or -1
    audit_digest digest_;
    audit_file_digest written_;
    const unsigned char *expect_ = nullptr;
    bool has_digest_ = false;
};

// Writes size bytes of data as the whole new content of target (see audit_temp_file). 0 or
// -errno; *step, when given, names the step that failed. The digests of data are known to the
// caller already (audit_sha256), so none is taken here.
int audit_fs_write_file(const char *target, const void *data, size_t size, mode_t mode,
                        unsigned flags = 0, const char **step = nullptr);

// The same for the file name in the directory dir; target names it in messages.
int audit_fs_write_file_at(int dir, const char *name, const char *target, const void *data,
                           size_t size, mode_t mode, unsigned flags = 0,
                           const char **step = nullptr);

// Copies src to dst the same way, with mode 0644: a crash never leaves a partial file under dst.
// 0, or -errno with *why naming the step that failed.
int copy_file_durably(const char *src, const char *dst, std::string *why = nullptr);
// The same for the file name in the directory dir; dst names it in messages. With sha256, the
// bytes are digested as they are copied and the copy is put in place only when they are the
// bytes that digest names (else -EIO, *why "check copy: ..."): a source changed since it was
// made, or a read gone wrong, never arrives as the report.
int copy_file_durably_at(const char *src, int dir, const char *name, const char *dst,
                         std::string *why = nullptr, const unsigned char *sha256 = nullptr);
