// The monotonic clock, for the waits of a program on the kernel and on
// other programs (a console switch, a child that must end, the list's
// lock). Real time under every backend: the dialogues keep to the clock of
// backend.h, which the tests script.
#pragma once

// Milliseconds (or microseconds) since some fixed moment; never goes back.
long now_ms();
long long now_us();
