// Build-time settings of the platform layer.
#pragma once

inline constexpr long long QUIET_REUSE_US = 1000;  // a look for a key this soon after input was found empty trusts that
inline constexpr int KEY_REST_WAIT_MS = 25;        // the bytes of one UTF-8 character may lie this far apart
inline constexpr int KEY_BYTES_MAX = 64;           // bytes read from the terminal and not yet taken as keys, at most
inline constexpr int REPORT_BYTES_MAX = 60;        // a terminal's late report longer than this is taken for keys (below KEY_BYTES_MAX)
inline constexpr int RESTORE_TEXT_MAX = 512;       // longest text set_restore_text keeps for an unusual end
inline constexpr int RESTORE_WAIT_MS = 1000;       // how long an unusual end waits for a terminal that takes no more output
inline constexpr int HANDLER_STACK_SIZE = 65536;   // bytes of the fatal-signal handler's own stack
