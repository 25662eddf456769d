// The console lock with a stand-in file for the kernel's SysRq switch, named
// by KORVANE_TEST_SYSRQ, so that tests can watch it turned off and back on a
// machine of any kind. Built for the tests only, never installed.
#include <cstdlib>

#include "consolelock/command_line.h"

int main(int argc, char** argv)
{
    const char* sysrq = std::getenv("KORVANE_TEST_SYSRQ");
    return run_consolelock(argc, argv, sysrq != nullptr ? sysrq : "/nonexistent/sysrq");
}
