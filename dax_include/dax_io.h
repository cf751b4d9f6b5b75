// The one write loop of the library and of the daemon's core (audit_loop_write is this loop):
// it lives with the library's headers because the core links the library, never the reverse.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// All of size bytes at data to fd, again after an interruption or a short write. 0 or -errno
// (-EIO when the file takes nothing).
inline int dax_write_all(int fd, const void *data, size_t size)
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
