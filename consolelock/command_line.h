// consolelock's command line, above the lock, its record and the service:
// main calls nothing else.
#pragma once

// The whole command line: nothing (lock), --logind, --unlock, --help or --version.
// `sysrq_path` is the kernel's SysRq switch (a stand-in file in tests).
// Returns the exit status (consolelock/config.h).
int run_consolelock(int argc, char** argv, const char* sysrq_path);
