// The monotonic clock, for a real program's own waits on the kernel (a
// console switch, a child that must end). Not part of the scripted backend:
// the dialogues keep to sleep_ms and the clock of platform.h.
#pragma once

// Milliseconds since some fixed moment; never goes back.
long now_ms();
