// login's end of the admission pipe: the descriptor taken from the environment,
// the admitted name written into it once. Not the lock's reading end.
#include "admission/admission_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int admission_fd = -1;

}  // namespace

void take_admission_pipe()
{
    const char* text = std::getenv(ADMISSION_FD_VARIABLE);
    if (text == nullptr)
        return;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    struct stat info;
    if (end != text && *end == '\0' && fd > STDERR_FILENO && fd < 1024 &&
        fstat(static_cast<int>(fd), &info) == 0 && S_ISFIFO(info.st_mode)) {
        admission_fd = static_cast<int>(fd);
        fcntl(admission_fd, F_SETFD, FD_CLOEXEC);
    }
    unsetenv(ADMISSION_FD_VARIABLE);
}

void drop_admission_pipe()
{
    if (admission_fd >= 0)
        ::close(admission_fd);
    admission_fd = -1;
}

void report_admission(const char* name)
{
    if (admission_fd < 0)
        return;
    char line[256];
    std::size_t length = std::strlen(name);
    if (length < sizeof line - 1) {
        std::memcpy(line, name, length);
        line[length] = '\n';
        ssize_t ignored = ::write(admission_fd, line, length + 1);
        (void)ignored;
    }
    ::close(admission_fd);
    admission_fd = -1;
}
