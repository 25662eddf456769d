// consolelock: locks every virtual console behind login.
#include "consolelock/command_line.h"
#include "consolelock/config.h"

int main(int argc, char** argv) { return run_consolelock(argc, argv, SYSRQ_PATH); }
