// master's monitor: the process that holds the list's folder, judges and
// counts the administrator's attempts, does the one edit and alone decides
// how the program ends, with its dialogue in a process of its own
// (master.h), started again whenever it ends before the run's end.
#pragma once

// Runs master: returns the program's exit status (master.h).
int run_master_monitor();
