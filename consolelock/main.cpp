// consolelock: locks every virtual console behind login.
#include "consolelock/config.h"
#include "consolelock/consolelock.h"

int main(int argc, char** argv) { return run_consolelock(argc, argv, SYSRQ_PATH); }
