// The kernel's small text files, read whole (kernel_files.h).
#include "consolelock/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Leaves one byte of `room` for the closing zero, so `room` must be at least 1.
ssize_t read_kernel_file(const char* path, char* text, std::size_t room)
{
    text[0] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = ::read(fd, text, room - 1);
    // Kept across close, which could change errno.
    int error = errno;
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    errno = error;
    return n;
}
