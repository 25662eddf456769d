// Build-time settings of the terminal layer: its limits and waits.
#pragma once

inline constexpr long long QUIET_REUSE_US = 1000;  // a look for a key this soon after input was found empty trusts that
inline constexpr int KEY_REST_WAIT_MS = 25;        // the bytes of one UTF-8 character may lie this far apart
inline constexpr int KEY_BYTES_MAX = 256;          // bytes read from the terminal and not yet taken as keys, at most
inline constexpr int ANSWER_BYTES_MAX = 192;       // an answer to a question asked is at most this long: what goes on longer is keys
inline constexpr int ESCAPE_WAIT_MS = 25;          // how long the bytes of one key's escape sequence may lie apart
inline constexpr int ANSWER_PATIENCE_MS = 10000;   // how long after the questions the pictures wait for their answers at most
inline constexpr int SYNC_PATIENCE_MS = 3000;     // output is taken as read when the question after it is not answered in this time
inline constexpr int DROP_READS_MAX = 64;          // reads of what was typed ahead when it is dropped, at most
inline constexpr int RESTORE_TEXT_MAX = 512;       // longest text set_restore_text keeps for an unusual end
inline constexpr int RESTORE_WAIT_MS = 1000;       // how long an unusual end waits for a terminal that takes no more output
inline constexpr int HANDLER_STACK_SIZE = 65536;   // bytes of the fatal-signal handler's own stack
