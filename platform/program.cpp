// The program's own name, the two questions every program answers, and no
// core dumps.
#include "platform/program.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/backend.h"
#include "platform/confine.h"
#include "platform/files.h"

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
    // Lowering one's own limits and dumpable flag cannot fail.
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

void path_for_help(const char* dos_path, native_path_buffer& path)
{
    if (!native_path(dos_path, path))
        std::snprintf(path, sizeof path, "(none: KORVANE_DRIVE_C is too long)");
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

bool answer_help_or_version(int argc, char** argv, const char* usage, const char* statuses,
                            const char* dos_list_path)
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        print_version();
        return true;
    }
    if (std::strcmp(argv[1], "--help") != 0)
        return false;
    native_path_buffer path;
    path_for_help(dos_list_path, path);
    char text[1024];
    int n = std::snprintf(text, sizeof text, usage, name);
    if (n > 0)
        write_out(std::string_view(text, n < static_cast<int>(sizeof text) ? static_cast<std::size_t>(n) : sizeof text - 1));
    write_out("\n"
              "  --help     show this help (alone, exactly so)\n"
              "  --version  show the version (alone, exactly so)\n"
              "\n"
              "The user list: ");
    write_out(path);
    write_out("\n"
              "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n"
              "A missing, unreadable or empty list is refused: nobody could log in.\n"
              "\n");
    write_out(statuses);
    return true;
}
