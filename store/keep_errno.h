// Closing a descriptor after a failure without losing that failure's errno:
// shared by the store's units, never used outside store/.
#pragma once

#include <unistd.h>

#include <cerrno>

inline void close_keeping_errno(int fd)
{
    int reason = errno;
    ::close(fd);
    errno = reason;
}
