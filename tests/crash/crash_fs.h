// A file system that forgets what was never forced to storage, for power-cut tests. It is
// mounted over a directory and passes every call through to that directory as it was before the
// mount (the live view), while it keeps a second state on the side: what storage would hold. A
// file's content reaches that state only when the file is forced (fsync, fdatasync); a name
// (create, rename, unlink, link, mkdir, symlink) only when its directory is forced. Every force
// is written down, so the storage state after any number k of forces can be built again:
// "power lost after the k-th force".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace crash_test {

// One name in a directory as storage holds it.
struct durable_entry {
    uint64_t node = 0; // the inode, by a number of our own that no later file reuses
    mode_t mode = 0;   // type and permissions
    std::string link;  // a symbolic link's target
};

// One force to storage, with what it made durable.
struct force_record {
    bool directory = false;
    uint64_t node = 0;
    std::string path;                               // as the caller named it, for messages
    std::string content;                            // a file's bytes
    std::map<std::string, durable_entry> entries;   // a directory's names
};

class crash_fs {
  public:
    crash_fs();
    crash_fs(const crash_fs &) = delete;
    crash_fs &operator=(const crash_fs &) = delete;
    ~crash_fs();

    // Takes what dir holds now as durable and mounts over it. Empty on success, else why not.
    std::string mount(const std::string &dir);
    void unmount();

    // Forces seen so far.
    size_t forces() const;
    std::vector<force_record> journal() const;
    // Writes what storage holds after the first k forces into the empty directory out.
    // Empty on success, else why not.
    std::string materialise(size_t k, const std::string &out) const;

    // The file system's calls; public for the C callbacks only.
    struct impl;

  private:
    std::unique_ptr<impl> impl_;
    struct fuse *fuse_ = nullptr;
    std::thread loop_;
    std::string dir_;
};

} // namespace crash_test
