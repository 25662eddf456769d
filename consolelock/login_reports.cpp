// The lock's end of the logins' report pipe: made, handed on, read. Not
// login's end (admission/admission_report.cpp).
#include "consolelock/login_reports.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admission/admission_report.h"

login_reports::login_reports()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    read_end = ends[0];
    write_end = ends[1];
    fcntl(write_end, F_SETFD, 0);  // inherited by login
    // A report raises SIGCHLD, which the lock waits for anyway: it is read
    // at once, not at the next second's look.
    fcntl(read_end, F_SETOWN, getpid());
    fcntl(read_end, F_SETSIG, SIGCHLD);
    fcntl(read_end, F_SETFL, O_NONBLOCK | O_ASYNC);
    char number[16];
    std::snprintf(number, sizeof number, "%d", write_end);
    setenv(ADMISSION_FD_VARIABLE, number, 1);
}

login_reports::~login_reports()
{
    unsetenv(ADMISSION_FD_VARIABLE);
    if (write_end >= 0)
        ::close(write_end);
    if (read_end >= 0)
        ::close(read_end);
}

bool take_reports(login_reports& reports, int& attempts)
{
    if (reports.read_end < 0)
        return false;
    bool grew = false;
    login_report batch[16];
    for (;;) {
        ssize_t n = ::read(reports.read_end, batch, sizeof batch);
        if (n <= 0)
            return grew;
        // Whole reports only (each came in one write); a login that wrote
        // anything else is not believed beyond its whole reports.
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof batch[0]; ++i) {
            const login_report& report = batch[i];
            if (report.kind != REPORT_ATTEMPT && report.kind != REPORT_ADMITTED)
                continue;
            if (report.attempts > attempts) {
                attempts = report.attempts;
                grew = true;
            }
            if (report.kind == REPORT_ADMITTED) {
                std::memcpy(reports.admitted, report.name, sizeof reports.admitted);
                reports.admitted[sizeof reports.admitted - 1] = '\0';
            }
        }
    }
}
