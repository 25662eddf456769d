// The program's own name, its version line, and no core dumps.
#include "platform/program.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/confine.h"
#include "platform/output.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

namespace {

program_name_buffer name = "korvane";

const char PREFIX[] = "korvane-";  // of every installed program

// The last part of a path.
const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

// Whether `candidate` is one of the names of the program `own`: `own` in the
// build folder, korvane-`own` installed.
bool one_of_its_names(const char* candidate, const char* own)
{
    if (std::strncmp(candidate, PREFIX, sizeof PREFIX - 1) == 0)
        candidate += sizeof PREFIX - 1;
    return std::strcmp(candidate, own) == 0;
}

}  // namespace

void set_invoked_name(const char* argv0, const char* own)
{
    if (argv0 != nullptr && one_of_its_names(base_name(argv0), own)) {
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), base_name(argv0));
        return;
    }
    // Run by another name: the name of its own file, when that is one of its
    // names, else its plain name.
    char file[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", file, sizeof file - 1);
    file[n > 0 ? n : 0] = '\0';
    const char* chosen = n > 0 && one_of_its_names(base_name(file), own) ? base_name(file) : own;
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), chosen);
}

void name_beside(const char* program, program_name_buffer& other)
{
    bool installed = std::strncmp(name, PREFIX, sizeof PREFIX - 1) == 0;
    std::snprintf(other, sizeof other, "%s%s", installed ? PREFIX : "", program);
}

const char* invoked_name() { return name; }

void refuse_core_dumps()
{
    // Lowering one's own limits and dumpable flag cannot fail, but for a
    // login that consolelock started confined: its limit is 0 already
    // (platform/confine.h), and the call is refused.
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void last_choice_of_oom_killer()
{
    if (geteuid() != 0)
        return;
    int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;  // no /proc: nothing to be done
    const char lowest[] = "-1000";
    (void)!::write(fd, lowest, sizeof lowest - 1);
    ::close(fd);
}

void print_version()
{
    write_out(name);
    write_out(" (Korvane) " KORVANE_VERSION "\n");
    char confined[128];
    describe_confinement(confined, sizeof confined);
    write_out(confined);
    write_out("\n");
}
