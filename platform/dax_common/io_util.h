// The library's one write loop. It is the core's audit_loop_write once more: a stand-in for the
// unit's library cannot link the daemon's core (the core links this library).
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
