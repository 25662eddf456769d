// Build-time settings of the platform layer.
#pragma once

inline constexpr long long QUIET_REUSE_US = 1000;  // a look for a key this soon after input was found empty trusts that
inline constexpr int KEY_REST_WAIT_MS = 25;         // the bytes of one UTF-8 character may lie this far apart
