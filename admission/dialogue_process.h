// A monitor's dialogue in a process of its own: its start (a socket pair,
// the fork, its death with the monitor), its end, waited for and reaped by
// pid, the terminal's modes kept for the monitor to give back, and what the
// monitor sees of the terminal without reading it. Shared by the monitors
// of login and master. Not the questions asked over the socket (each
// program's own) nor the dialogue's confinement (the dialogue's first step).
#pragma once

#include <sys/types.h>

#include <cstddef>

// One fixed-size record over the socket pair, either way: sent whole or
// not at all (false); received with its length as sent (a longer record
// shows its whole length, cut to `size`), 0 when the other side is gone.
bool send_record(int fd, const void* record, std::size_t size);
std::size_t receive_record(int fd, void* record, std::size_t size);

// A dialogue started by start_dialogue_process.
struct dialogue_process {
    pid_t pid = -1;
    int fd = -1;                   // the monitor's end of the socket pair
    long long started_at_us = 0;   // platform/monotonic.h's clock
};

// Keeps the terminal's modes as they are now, to give back at every end;
// an ending signal to the monitor (SIGTERM, SIGHUP, a crash) from now on
// asks the running dialogue to end (SIGTERM, then SIGKILL after
// `patience_ms`), gives the modes back and ends the monitor by the same
// signal.
void keep_terminal_modes(int patience_ms);

// Gives the terminal the modes kept, whatever a dialogue did to them.
void give_terminal_modes_back();

// Starts a dialogue: a SEQPACKET socket pair, then a child that dies with
// the monitor and runs `be_dialogue` with its end of the pair (it never
// returns). False, said in the auth log under `program`, when no socket or
// no process could be had.
bool start_dialogue_process(dialogue_process& started, void (*be_dialogue)(int fd),
                            const char* program);

// Closes the monitor's end, sends `signal_number` (0: none) and waits for
// the dialogue up to `patience_ms`, then kills it; returns its wait status.
int end_dialogue_process(dialogue_process& dialogue, int signal_number, int patience_ms);

// Whether the keyboard is gone for good (a hang-up, the end of a pipe or a
// file), seen without reading it; `dialogue_status` counts only where the
// standard input is no terminal. A dialogue that says so proves nothing.
bool input_ended(int dialogue_status);

// How a dialogue ended, for the auth log.
void describe_end(int status, char* text, std::size_t room);

// Waits until `dialogue` started `least_ms` ago at least: a dialogue that
// ends at once is not started again in a spin.
void pause_after(const dialogue_process& dialogue, int least_ms);

// Sleeps `ms`, through signals.
void pause_ms(long ms);
