// Build-time settings of the login program.
#pragma once

inline constexpr int IDLE_POLL_MS = 333;      // length of one idle poll of the name prompt
inline constexpr int IDLE_POLL_LIMIT = 180;   // the saver starts when the idle count exceeds this
inline constexpr int LOCKOUT_ATTEMPT = 30;    // the first attempt that is never accepted
inline constexpr int ADMISSION_QUIET_MS = 300;   // after an admission, keys are taken until none came for this long
inline constexpr int ADMISSION_QUIET_LIMIT_MS = 3000;  // ... but for no longer than this in all
inline constexpr int REFUSAL_SHOW_MS = 5000;   // a refusal to start stays on a terminal until a key, or this long

// The monitor and its dialogue (monitor.cpp).
inline constexpr int LAST_WORDS_MS_ADMITTED = ADMISSION_QUIET_LIMIT_MS + 2000;  // an admitted dialogue takes the keys still coming, then is killed
inline constexpr int LAST_WORDS_MS_REFUSED = REFUSAL_SHOW_MS + 2000;  // a refused one keeps the refusal in sight, then is killed
inline constexpr int RESTART_PAUSE_MS = 200;       // a dialogue ended sooner than this after its start waits this long to start again (no spin)
inline constexpr int DIALOGUE_END_WAIT_MS = 1000;  // an ending signal lets the dialogue give the terminal back for this long

// The idle screen saver.
inline constexpr int RING_SIZE = 1000;             // modulus of the erased slot; each ring has RING_SIZE + 1 slots
inline constexpr int TRAIL_CONFIGURED = 500;       // configured trail length (lines kept: this mod RING_SIZE, plus 1)
inline constexpr int TRAIL_CONFIGURED_CGA = 200;   // the same on a CGA adapter
inline constexpr int FIRST_STEP_BOUND = 15;        // a coordinate first moves by 0 to 14 a frame
inline constexpr int FIRST_PAUSE_MS = 1;           // the first wait before each new line
inline constexpr int TURN_CHANCE = 4;              // a direction turns when r mod 100 < r mod 4 (about 1.5 %)
inline constexpr int COLOUR_CHANGE_CHANCE = 2;     // the colour changes when r mod 100 < r mod 2 (about 0.5 %)
inline constexpr int PAUSE_LIMIT_MS = 30;          // a bounce sets the pause to r mod 30
inline constexpr int STEP_BOUND_LIMIT = 15;        // a bounce sets the step bound to 1 + r mod 15
inline constexpr int SHOW_INTERVAL_MS = 40;        // the screen follows the drawing this far apart: 25 times a second
inline constexpr int FRAME_MIN_MS = 3;             // a frame takes at least this long, as drawing two lines on the adapter did
inline constexpr int CATCH_UP_LIMIT_MS = 250;      // held up longer than this, the saver skips the lost time instead of rushing
inline constexpr long BLANK_AFTER_S = 600;         // the saver darkens the screen after this long (KORVANE_BLANK_AFTER; 0: never)
inline constexpr long BLANK_AFTER_MAX_S = 2000000; // a longer KORVANE_BLANK_AFTER counts as unset
inline constexpr int DARK_POLL_MS = 100;           // while dark, a console switch is followed this often
