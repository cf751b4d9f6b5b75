// The renderers' output file, opened at the path they are given, and the base name a
// rendering is titled with.
#include "render_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

} // namespace render
