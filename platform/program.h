// The program itself (program.cpp): its name, its version line, no core
// dumps, the OOM killer's last choice. Not what it writes (messages.h), nor
// its --help (store/program_help.h).
#pragma once

// Keeps what the program holds (a typed password above all) out of core
// dumps and away from other processes of its user: the program is made not
// dumpable (no core, no ptrace but root's) and its core size limit is set
// to zero, soft and hard, which stays when the program changes its user.
// The programs that read passwords call it first thing.
void refuse_core_dumps();

// While root runs it (a lock of root's own), the program is the out-of-
// memory killer's last choice (oom_score_adj -1000, as slock does): a lock
// killed for memory would unlock its terminal. Anyone else's stays as it is.
void last_choice_of_oom_killer();

// Takes the name the program was run by (the base name of argv[0]) for its
// messages, so that an installed korvane-master calls itself so. `own` is
// the program's plain name ("master"); only it and korvane-`own` are taken
// from argv[0]. Run by any other name (GNU screen runs its lock program as
// SCREEN-LOCK), the program goes by the name of its own file when that is
// one of the two, else by `own`.
void set_invoked_name(const char* argv0, const char* own);
const char* invoked_name();  // "korvane" until set

using program_name_buffer = char[64];

// The name that the Korvane program `program` ("userlist") goes by beside
// this one: korvane-userlist beside an installed korvane-login, else
// userlist.
void name_beside(const char* program, program_name_buffer& other);

// The version line, "<program> (Korvane) <version>", and a line saying
// which confinement the program gets on this kernel (platform/confine.h).
void print_version();
