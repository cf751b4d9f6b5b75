// PIC utility stand-in: the platform string and the unit serial number, read from the files
// that take the PIC controller's place under the root prefix (one line each).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dax_root.h"
#include "pic_util.h"

namespace {

constexpr char PIC_PLATFORM_FILE[] = "/etc/norvalis/pic/platform";
constexpr char PIC_SERIAL_FILE[] = "/etc/norvalis/pic/serial";
constexpr size_t PIC_SERIAL_MAX = 58;

// The first line of a PIC file, newline dropped, cut to size - 1 and terminated; its length,
// or a negative errno.
int read_first_line(const char *name, char *buf, size_t size)
{
    char path[4096];
    int n = dax_root_path(path, sizeof path, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -ENAMETOOLONG;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    char text[256];
    size_t len = 0;
    while (len < sizeof text) {
        ssize_t r = read(fd, text + len, sizeof text - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    len = strnlen(text, len);
    size_t line = 0;
    while (line < len && text[line] != '\n' && text[line] != '\r') line++;
    if (line > size - 1) line = size - 1;
    memcpy(buf, text, line);
    buf[line] = '\0';
    return static_cast<int>(line);
}

} // namespace

extern "C" {

int picUtilGetPlatformString(char *buf, uint32_t *len)
{
    if (!buf || !len || *len == 0) return -EINVAL;
    int n = read_first_line(PIC_PLATFORM_FILE, buf, *len);
    return n < 0 ? n : 0;
}

int picUtilGetSerialNum(char *buf)
{
    if (!buf) return -EINVAL;
    char serial[PIC_SERIAL_MAX + 1];
    int n = read_first_line(PIC_SERIAL_FILE, serial, sizeof serial);
    if (n < 0) return n;
    buf[0] = static_cast<char>(n);
    memcpy(buf + 1, serial, static_cast<size_t>(n));
    return 0;
}

} // extern "C"
