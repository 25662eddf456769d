// A library the console lock's tests preload (LD_PRELOAD) into the lock
// and so into each login it starts, where it acts before login's own code:
// it writes the user login was started as over the file
// KORVANE_TEST_STARTED_AS names, and the first login (while the file
// KORVANE_TEST_FIRST_END names is missing: it makes it) ends as
// KORVANE_TEST_END_HOW says ("exit 1", "exit 255", "SIGTERM", "SIGHUP").
// The confined lock runs no program but login, so no wrapper script could
// do either. In any other program it does nothing.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_login()
{
    return std::strcmp(program_invocation_short_name, "login") == 0 ||
           std::strcmp(program_invocation_short_name, "korvane-login") == 0;
}

void write_started_as(const char* path)
{
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getuid()));
    ssize_t ignored = ::write(fd, text, static_cast<std::size_t>(n));
    (void)ignored;
    ::close(fd);
}

void end_first(const char* marker, const char* how)
{
    int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;  // not the first
    ::close(fd);
    if (std::strcmp(how, "SIGTERM") == 0 || std::strcmp(how, "SIGHUP") == 0) {
        int signal_number = how[3] == 'T' ? SIGTERM : SIGHUP;
        ::signal(signal_number, SIG_DFL);
        ::kill(getpid(), signal_number);
    }
    std::_Exit(std::atoi(how + 5));  // "exit N"
}

__attribute__((constructor)) void stand_in()
{
    if (!is_login())
        return;
    if (const char* path = std::getenv("KORVANE_TEST_STARTED_AS"); path != nullptr)
        write_started_as(path);
    const char* marker = std::getenv("KORVANE_TEST_FIRST_END");
    const char* how = std::getenv("KORVANE_TEST_END_HOW");
    if (marker != nullptr && how != nullptr)
        end_first(marker, how);
}

}  // namespace
