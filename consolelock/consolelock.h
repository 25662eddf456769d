// consolelock: locks the whole Linux console behind login. It takes a free
// virtual console, shows it, forbids switching away and turns SysRq off,
// then runs login there until a listed user is admitted (or an
// administrator sends SIGTERM), and puts everything back as it was.
#pragma once

// The whole command line: nothing (lock), --unlock, --help or --version.
// `sysrq_path` is the kernel's SysRq switch (a stand-in file in tests).
// Returns the exit status (consolelock/config.h).
int run_consolelock(int argc, char** argv, const char* sysrq_path);
