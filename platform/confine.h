// Confinement once set up: Landlock (which files, TCP, signals and abstract
// sockets) and a seccomp allowlist of system calls, both kept for the rest
// of the run and by every program started after.
#pragma once

#include <cstddef>
#include <cstdint>

// What a program still does once confined.
enum confine_profile {
    // userlist, and master run in one process (the tests' dialogues): the
    // terminal and the auth log already open, files only beneath the
    // list's folder; a process of its own for each call into the list's
    // file server (platform/abandonable.h), but no program started.
    CONFINE_DIALOGUE,
    // consolelock: also starts login (fork, execve of korvane-login, which
    // reads the system's files before it confines itself), the consoles'
    // ioctls and the SysRq switch, sd-bus. Reads files everywhere, runs
    // only login, writes only the consoles, the SysRq switch and the list's
    // folder.
    CONFINE_CONSOLE_LOCK,
    // login's and master's monitors (login/monitor.h, master/monitor.h):
    // as CONFINE_DIALOGUE, and besides starts its dialogue in a process of
    // its own and confines it there (no new privileges, its death with the
    // monitor, Landlock, the allowlist). Starts no program.
    CONFINE_MONITOR,
    // login's and master's dialogues, once apart from their monitors: the
    // terminal, login's framebuffer and the files it draws on, opened
    // before, and the socket to the monitor. No file opened at all
    // (Landlock with no rule), no process or thread started, no program.
    CONFINE_TERMINAL,
};

// What confine_process put in force.
struct confinement {
    int landlock_abi;         // the Landlock ABI used; 0: the kernel has none, files and TCP unconfined
    bool seccomp;             // the system call allowlist is in force
    int error;                // errno of `failed_step`, 0 when every step the kernel offers is in force
    const char* failed_step;  // what could not be done, or nullptr
};

// The highest Landlock ABI the kernel offers, 0 when it has none (too old,
// or Landlock not enabled).
int landlock_abi();

// Confines the calling process for good: no new privileges, Landlock as far
// as the kernel offers (`folder_fd` the folder files are allowed beneath, -1
// for none; `device` a file the consoles' lock also writes, `program` the
// one program it runs, or nullptr), then the seccomp allowlist of
// `profile`. Everything the program reads outside that folder (terminfo,
// the time zone, the locale, the password file) must be read before; the terminal and the auth log stay usable
// through their open descriptors. A kernel without Landlock still gets the
// allowlist.
confinement confine_process(int folder_fd, confine_profile profile, const char* device = nullptr,
                             const char* program = nullptr);

// What a Landlock ruleset handles (the kernel's bits, as its documentation
// gives them): the file rights, the network rights, the scopes.
struct landlock_ruleset {
    std::uint64_t handled_fs;
    std::uint64_t handled_net;
    std::uint64_t scoped;
};

// The ruleset confine_process asks for on a kernel of Landlock ABI `abi`
// (1 and up): every file right that ABI knows, TCP handled with no rule, and
// signals and abstract sockets scoped to the program.
landlock_ruleset landlock_ruleset_for(int abi);

// The rights a rule beneath one file gives: `asked`, within what the
// ruleset `handled`; on a file that is not a `folder`, only the rights the
// kernel lets a file have.
std::uint64_t landlock_rule_rights(std::uint64_t asked, std::uint64_t handled, bool folder);

// Reads now what the programs would otherwise read from the system's files
// later, out of reach once confined: the time zone (the local time of a
// last login) and the locale (whether the terminal is UTF-8).
void read_system_settings();

// ---- Backend ---------------------------------------------------------------
//
// The real programs link the functions above (confine.cpp); the scripted
// backend, whose dialogues run inside the tests' own process, confines
// nothing.

// Confines the program once it is set up, its files beneath the user list's
// folder, held open as `folder_fd` (-1: no folder, so no file at all). A kernel without
// Landlock, or a step that failed, is told once in the auth log; the
// program goes on (a lock that would not start leaves its terminal open).
void confine_program(int folder_fd, confine_profile profile, const char* device = nullptr,
                     const char* program = nullptr);

// One line for --version: which confinement a program gets on this kernel.
void describe_confinement(char* text, std::size_t room);
