// The memory display device, for tests: the framebuffer alone, read pixel
// by pixel.
#pragma once

#include "graphics/frame.h"

// The framebuffer the device was last opened on, or null; it keeps the last
// picture after closegraph.
const frame_buffer* memory_frame();

// Colour number of pixel (x, y) of that framebuffer; -1 outside it.
int memory_pixel(int x, int y);

// Times the device was opened and closed since the program started.
int memory_opens();
int memory_closes();

// Whether the display is powered down now (device_power_down, until the
// device is closed), and the clock's time (steady_ms) when it was last
// powered down since it was opened; -1 when it was not.
bool memory_powered_down();
long memory_powered_down_at();

// For benchmarks: `show` is given the framebuffer at every screen update,
// before the marks of what changed are cleared; nullptr for none.
void memory_show_with(void (*show)(frame_buffer& frame));
