// The renderers' output file, opened at the path they are given, and the base name a
// rendering is titled with.
#include "render_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace render {

output_file::output_file(const char *path) : path_(path ? path : "") {}

output_file::~output_file()
{
    if (fd_ >= 0) close(fd_);
}

int output_file::open()
{
    if (path_.empty()) return -EINVAL;
    // Renderings are read by the examiner and copied to destinations like the report itself.
    // Read and write: the PDF renderer reads back what it drew to finish the document.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -errno;
    fd_ = fd;
    return 0;
}

int output_file::commit()
{
    if (fd_ < 0) return -EBADF;
    int fd = fd_;
    fd_ = -1;
    return close(fd) != 0 ? -errno : 0;
}

std::string base_name_of(const char *path)
{
    std::string p = path ? path : "";
    std::string::size_type slash = p.rfind('/');
    if (slash != std::string::npos) p.erase(0, slash + 1);
    std::string::size_type dot = p.rfind('.');
    if (dot != std::string::npos && dot > 0) p.erase(dot);
    return p;
}

size_t threads_within_limit(size_t wanted, size_t keep)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
    // The address space in use: the first figure of /proc/self/statm, in pages.
    unsigned long pages = 0;
    FILE *f = fopen("/proc/self/statm", "re");
    bool known = f && fscanf(f, "%lu", &pages) == 1;
    if (f) fclose(f);
    if (!known) return 0;
    const size_t used = static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t limit = static_cast<size_t>(lim.rlim_cur);
    // A thread's default stack (8 MiB) and a 64-bit malloc arena's reservation (64 MiB).
    constexpr size_t per_thread = (8u + 64u) << 20;
    if (limit <= used + keep) return 0;
    return std::min(wanted, (limit - used - keep) / per_thread);
}

} // namespace render
