// The kernel's virtual consoles, through the console ioctls. Each function
// takes the descriptor of the console control device (/dev/tty0) and
// returns what happened as a value; errno tells why a call failed.
#pragma once

#include <cstddef>

// Opens the console control device; -1 when there is none or no right to it.
int open_console_control();

// Holds the console control device as this machine's one consolelock: an
// exclusive flock on it, which the kernel gives up when the program ends,
// however it ends. False when another consolelock holds it.
bool claim_console_control(int control);

// The number of the console on the screen (1 and up), or -1.
int active_console(int control);

// The number of a console nobody uses (1 and up), or -1 when all are taken.
int free_console(int control);

// Whether another program has taken console `number` as a session's
// terminal (the tty_nr of a process in /proc), as one can between
// VT_OPENQRY and the open that follows it: the kernel offers a console
// that nobody holds open, and a session's terminal need not be.
bool console_taken_by_another(int number);

// Whether the kernel holds console `number` (open or not). Consoles above 15
// are beyond what the kernel reports, and count as not held.
bool console_allocated(int control, int number);

// The device of console `number` ("/dev/tty3").
void console_device(int number, char* path, std::size_t size);

// Asks the kernel to show console `number` and waits, at most
// SWITCH_WAIT_MS, until it is on the screen. False when it is not.
bool activate_console(int control, int number);

// Forbids and allows switching to another console (keyboard, chvt, ioctls).
bool lock_switching(int control);
bool unlock_switching(int control);

// Gives console `number` back to the kernel. It must be closed by everyone
// and not on the screen; the kernel can take a moment to see the last close,
// so this retries for at most FREE_WAIT_MS.
bool release_console(int control, int number);
