// without_landlock PROGRAM [ARGUMENT...]: runs PROGRAM as on a kernel without
// Landlock, whose Landlock calls answer ENOSYS. For the tests only.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: without_landlock PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    bool made = filter != nullptr;
    for (const char* name : {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"})
        made = made && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name(name), 0) == 0;
    if (!made || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "without_landlock: cannot hide Landlock\n");
        return 127;
    }
    seccomp_release(filter);
    execv(argv[1], argv + 1);
    std::perror("without_landlock");
    return 127;
}
