// The display device under the graphics kernel: where its framebuffer is
// shown. A program links exactly one of them: the terminal (terminfo) for
// `login`, memory for the tests. The terminal device shows the picture in a
// Linux console's framebuffer itself where it can (fb_console.h).
#pragma once

#include "graphics/frame.h"

// What the device can show, asked by adapter detection.
inline constexpr int DEVICE_NONE = 0;        // no graphics at all
inline constexpr int DEVICE_MONOCHROME = 1;  // two colours
inline constexpr int DEVICE_COLOUR = 2;      // sixteen colours or more
int device_probe();

// Reads, once, what the device needs from files, and keeps it for the run:
// the probe and every opening use it from then on.
void device_prepare();

// Asks the device, early, what it can show, so that device_open later
// knows without waiting: the terminal's answers come while the program
// does other things (platform/terminal_answers.h). Nothing shows.
void device_ask();

// Takes over the display for `frame` (its size and colours are set, its
// pixels cleared); false when the device cannot show it.
bool device_open(frame_buffer& frame);

// Shows what changed (show_screen calls it) and clears the marks of what it
// showed.
void device_show(frame_buffer& frame);

// Powers the display down where the device can (a framebuffer console),
// until device_close; elsewhere nothing more happens than what is shown.
void device_power_down();

// Gives the display back as it was before device_open, with a blank screen
// (and powered up).
void device_close();

// Screen updates made since device_open.
long device_updates();
