// Temporary output files for the renderers: made beside the target, renamed over it when
// complete, removed otherwise.
#include "render_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace render {

temp_output::temp_output(const char *target) : target_(target ? target : "") {}

temp_output::~temp_output()
{
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !tmp_.empty()) unlink(tmp_.c_str());
}

int temp_output::open()
{
    if (target_.empty() || target_.back() == '/') return -EINVAL;
    std::string::size_type slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string tmpl = dir + "." + name + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    // Renderings are read by the examiner and copied to destinations like the report itself.
    if (fchmod(fd, 0644) != 0) {
        int err = errno;
        close(fd);
        unlink(buf.data());
        return -err;
    }
    fd_ = fd;
    tmp_.assign(buf.data());
    return 0;
}

int temp_output::commit()
{
    if (fd_ < 0) return -EBADF;
    int rc = 0;
    if (fsync(fd_) != 0) rc = -errno;
    if (close(fd_) != 0 && rc == 0) rc = -errno;
    fd_ = -1;
    if (rc != 0) return rc;
    if (rename(tmp_.c_str(), target_.c_str()) != 0) return -errno;
    committed_ = true;
    return 0;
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
