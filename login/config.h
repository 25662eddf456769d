// Build-time settings of the login program.
#pragma once

inline constexpr int IDLE_POLL_MS = 333;      // length of one idle poll of the name prompt
inline constexpr int IDLE_POLL_LIMIT = 180;   // the saver starts when the idle count exceeds this
inline constexpr int LOCKOUT_ATTEMPT = 30;    // the first attempt that is never accepted
