// Build-time settings of the master program. The user list's own limits
// (table size, field lengths) live in store/config.h.
#pragma once

inline constexpr int MASTER_LOCKOUT_ATTEMPT = 4;  // the first login attempt that is never accepted
