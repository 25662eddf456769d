// Build-time settings of the master program. The user list's own limits
// (table size, field lengths) live in store/config.h.
#pragma once

inline constexpr int MASTER_LOCKOUT_ATTEMPT = 4;  // the first login attempt that is never accepted

// The monitor and its dialogue (monitor.cpp).
inline constexpr int MASTER_RESTART_PAUSE_MS = 200;  // a dialogue ended sooner than this after its start waits this long to start again (no spin)
inline constexpr int MASTER_END_WAIT_MS = 1000;     // a dialogue past the run's end, or ended by a signal to the monitor, is waited for this long
