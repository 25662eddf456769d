// The framebuffer console as display device: on a Linux virtual console
// drawn by a framebuffer, the picture is written into the framebuffer's
// memory itself (fbdev_memory.h), with the console in graphics mode
// (KD_GRAPHICS) so that the kernel's text does not draw over it. Its
// switching is taken over (VT_PROCESS): before the kernel switches to
// another console the picture gives the screen back in text mode, and it
// comes back whole when the console is shown again. Once the saver has run
// long enough the display can be powered down. The terminal device
// (terminal.cpp) uses it in place of cells where it can.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/canvas.h"
#include "graphics/fbdev_memory.h"

// Opens the framebuffer device that shows the console on standard output
// (the one FBIOGET_CON2FBMAP names for it, else the first) and keeps it for
// the saver, unless KORVANE_PICTURE names another picture or standard
// output is no virtual console. One of the program's first steps, before it
// confines itself: later the saver only asks the open device and maps it.
// Tried once; the saver tries it itself when it was not.
void open_console_framebuffer();

// Takes the console over for `frame` and shows it: false, with the screen
// untouched, when there is no framebuffer, it cannot be mapped or shown
// (another format than 16, 24 or 32 bits a pixel in true colour), or the
// console's switching is not the kernel's own. Then the terminal's cells
// show the picture.
bool fb_display_open(frame_buffer& frame);

// Follows a console switch asked for or done meanwhile, then writes what
// changed while the console is on the screen, and clears the marks of what
// changed. True when something was written.
bool fb_display_show(frame_buffer& frame);

// Powers the display down (FBIOBLANK) while the console is on the screen,
// and again each time it comes back from another console; a switch away
// powers it up first. Undone on every way out: fb_display_close, and an
// unusual end through the platform (set_restore_blank).
void fb_display_power_down();

// Gives the console back in text mode, its display powered up, with its
// switching the kernel's own.
void fb_display_close();

// For the process that outlives the one drawing (login's monitor, whose
// dialogue draws): whether the console's switching is the kernel's own,
// looked at before any picture.
bool fb_console_switching_automatic();

// Gives the console back as a drawer that ended without a word (SIGKILL)
// leaves it: the display powered up, text mode, and the kernel's own
// switching when it was so before (`switching_was_automatic`). From the
// device opened by open_console_framebuffer; text mode alone without one.
void fb_console_give_back(bool switching_was_automatic);

// What the device asks of the system, for tests to stand in for. The
// console is the one on standard output.
struct fb_system {
    int (*open_device)();  // the framebuffer device of the console, opened; -1
    int (*console)();      // the console's descriptor; -1 when it is no virtual console
    // The visible screen's format and the size of the device's memory.
    bool (*read_format)(int device, fb_format& format, std::size_t& size);
    std::uint8_t* (*map)(int device, std::size_t size);  // nullptr when it cannot
    void (*unmap)(std::uint8_t* memory, std::size_t size);
    bool (*set_graphics)(int console, bool graphics);  // graphics mode, or text mode
    // The kernel asks by signal `release` before it switches away from the
    // console and tells by `acquire` once it is shown again; false when
    // the console's switching was not the kernel's own.
    bool (*take_switching)(int console, int release, int acquire);
    void (*give_switching)(int console);             // back to the kernel's own switching
    bool (*answer_switch)(int console, int answer);  // 1: switch away now; FB_ACQUIRED: seen it come back
    bool (*shown)(int console);                      // the console is the one on the screen
    bool (*power)(int device, bool on);              // the display powered up, or down
    bool (*switching_automatic)(int console);        // the console's switching is the kernel's own
};
inline constexpr int FB_ACQUIRED = 2;  // VT_ACKACQ

// The real system, for a test to take parts of.
const fb_system& real_fb_system();

// The system the device uses from now on: `system`, or the real one for
// nullptr. Forgets the device opened before (not closing it).
void use_fb_system(const fb_system* system);
