// Build-time settings of the platform layer.
#pragma once

inline constexpr long long QUIET_REUSE_US = 1000;  // a look for a key this soon after input was found empty trusts that
