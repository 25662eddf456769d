// login's end of the admission pipe: the descriptor taken from the
// environment, each counted attempt and the admitted name written into it as
// whole reports; and the starting count read from the environment. Not the
// lock's reading end (consolelock/login_reports.cpp).
#include "admission/admission_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/auth_log.h"

namespace {

// The pipe's descriptor, -1 while there is none. While it is -1, every report is skipped without a
// word: before take_admission_pipe finds a pipe and after drop_admission_pipe.
int admission_fd = -1;

void send_report(const login_report& report)
{
    if (admission_fd < 0)
        return;
    ssize_t written;
    // The whole report goes in one write, which is tried again only when a signal interrupts it.
    // Any other failure or a short write is left as it is, and the next report carries the whole
    // count.
    do
        written = ::write(admission_fd, &report, sizeof report);
    while (written < 0 && errno == EINTR);
}

}  // namespace

void take_admission_pipe()
{
    const char* text = std::getenv(ADMISSION_FD_VARIABLE);
    if (text == nullptr)
        return;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    struct stat info;
    // Only a whole decimal number above 2 and below 1024 that names an open FIFO is taken: "7" on
    // a pipe is, but "7x", "2" or a regular file is not.
    if (end != text && *end == '\0' && fd > STDERR_FILENO && fd < 1024 &&
        fstat(static_cast<int>(fd), &info) == 0 && S_ISFIFO(info.st_mode)) {
        admission_fd = static_cast<int>(fd);
        fcntl(admission_fd, F_SETFD, FD_CLOEXEC);
    }
    unsetenv(ADMISSION_FD_VARIABLE);
}

int take_attempts_made(int lockout_attempt)
{
    const char* text = std::getenv(ATTEMPTS_VARIABLE);
    if (text == nullptr)
        return 0;
    int made = 0;
    bool digits = *text != '\0';
    for (const char* c = text; digits && *c != '\0'; ++c) {
        digits = *c >= '0' && *c <= '9';
        if (digits)
            made = made > (INT_MAX - (*c - '0')) / 10 ? INT_MAX : made * 10 + (*c - '0');
    }
    // An empty value or any non-digit, such as "-1", falls back to lockout_attempt.
    if (!digits) {
        auth_log(AUTH_WARNING, "login on %s: malformed count of attempts made (%s), taken as the lockout's",
                 auth_log_tty(), ATTEMPTS_VARIABLE);
        made = lockout_attempt;
    }
    unsetenv(ATTEMPTS_VARIABLE);
    return made;
}

void drop_admission_pipe()
{
    if (admission_fd >= 0)
        ::close(admission_fd);
    admission_fd = -1;
}

void report_attempts(int counted)
{
    login_report report{};
    report.kind = REPORT_ATTEMPT;
    report.attempts = counted;
    send_report(report);
}

void report_admission(const char* name, int counted)
{
    login_report report{};
    report.kind = REPORT_ADMITTED;
    report.attempts = counted;
    std::size_t length = std::strlen(name);
    // A name of 64 bytes or more is sent empty, never cut. A shorter one keeps the '\0' that the
    // zeroed report gave it.
    if (length < sizeof report.name)
        std::memcpy(report.name, name, length);
    send_report(report);
    drop_admission_pipe();
}
