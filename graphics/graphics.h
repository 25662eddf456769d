// The graphics kernel: adapter detection, driver registration, graphics
// mode, colours and lines, drawn into a framebuffer that the linked display
// device shows (see device.h).
//
// Do not include <curses.h> next to this header: it defines getmaxx and
// getmaxy as macros.
#pragma once

// Adapter codes as detection reports them; a negative code means no
// graphics adapter was found.
inline constexpr int ADAPTER_CGA = 1;
inline constexpr int ADAPTER_MCGA = 2;
inline constexpr int ADAPTER_EGA = 3;
inline constexpr int ADAPTER_HERC = 7;  // Hercules monochrome
inline constexpr int ADAPTER_VGA = 9;
inline constexpr int ADAPTER_PC3270 = 10;

// The graphics mode detection chooses for each adapter: its highest
// resolution.
inline constexpr int CGA_HIGH = 4;     // 640 x 200, colours 0-1
inline constexpr int MCGA_HIGH = 5;    // 640 x 480, colours 0-1
inline constexpr int EGA_HIGH = 1;     // 640 x 350, colours 0-15
inline constexpr int HERC_HIGH = 0;    // 720 x 348, colours 0-1
inline constexpr int VGA_HIGH = 2;     // 640 x 480, colours 0-15
inline constexpr int PC3270_HIGH = 0;  // 720 x 350, colours 0-1

// Results of the kernel's operations: 0 for success, negative for failure.
inline constexpr int GRAPHICS_OK = 0;
inline constexpr int GRAPHICS_NOT_DETECTED = -2;      // no graphics adapter
inline constexpr int GRAPHICS_DRIVER_NOT_FOUND = -3;  // no registered driver serves the adapter
inline constexpr int GRAPHICS_INVALID_DRIVER = -4;    // not a driver image of this kernel
inline constexpr int GRAPHICS_NO_DRIVER_ROOM = -5;    // every driver slot is taken
inline constexpr int GRAPHICS_INVALID_MODE = -10;     // the adapter has no such mode
inline constexpr int GRAPHICS_DEVICE_ERROR = -11;     // the display device cannot show graphics

// A device driver linked into the program. The kernel accepts an image with
// the right signature and version; it serves the adapters it lists.
inline constexpr char DRIVER_SIGNATURE[8] = "KVGRDRV";
inline constexpr int DRIVER_VERSION = 1;
struct graphics_driver {
    char signature[8];
    int version;
    char name[9];
    int adapters[4];  // adapter codes served, 0 after the last
};
extern const graphics_driver cga_driver;     // "CGA": CGA and MCGA adapters
extern const graphics_driver herc_driver;    // "HERC": Hercules monochrome
extern const graphics_driver egavga_driver;  // "EGAVGA": EGA and VGA adapters

// Stores the adapter the machine has and the mode chosen for it. The
// environment variable KORVANE_ADAPTER (cga, mcga, herc, ega, vga, pc3270,
// none) names the adapter; without it the display device is asked: no
// graphics means no adapter, two colours Hercules, more colours VGA.
void detectgraph(int& adapter, int& mode);

// Asks the display, long before graphics mode, what it can show (a
// terminal's answers take a while): initgraph then knows without waiting.
// Nothing shows.
void askgraph();

// Makes a linked driver available to initgraph. Returns its slot (0 or
// more), the same slot again for a driver of the same name, or a negative
// code: GRAPHICS_INVALID_DRIVER, GRAPHICS_NO_DRIVER_ROOM.
int registerfarbgidriver(const graphics_driver* image);

// Enters graphics mode `mode` of `adapter` through a registered driver and
// clears the screen; graphresult tells whether it worked. Drivers are never
// loaded from files: one that is not registered is not found, whatever
// `driver_path` says.
void initgraph(int adapter, int mode, const char* driver_path);

// The result of the last initgraph (0 or a negative code); reading it
// resets it to 0.
int graphresult();

// Leaves graphics mode: the display device gives the text console back,
// blank. With KORVANE_SNAPSHOT=<file> the last picture is written there as a
// PNG image first; with KORVANE_STATS=<file> the lines drawn, the screen
// updates and the seconds in graphics mode. Each is written only to a
// regular file or a new one, and opening it never waits.
void closegraph();

// Drawing, in graphics mode only (elsewhere they do nothing).
void cleardevice();           // every pixel to colour 0
void setbkcolor(int colour);  // the palette colour that colour 0 shows
int getmaxx();                // largest x; 0 outside graphics mode
int getmaxy();                // largest y; 0 outside graphics mode
int getmaxcolor();            // largest colour number; 0 outside graphics mode
void setcolor(int colour);    // drawing colour, 0 to getmaxcolor(); others are ignored
int getcolor();
// A solid line one pixel wide in the drawing colour, over what is there;
// only the pixels on the screen are drawn.
void line(int xa, int ya, int xb, int yb);

// Darkens the screen: every pixel to colour 0, shown black whatever the
// background colour was, at once; then the display device powers the
// display down where it can (a framebuffer console) until closegraph. In
// graphics mode only.
void darken_screen();

// Brings the screen up to date with what was drawn, and follows the display
// also when nothing was (a console switched away and back). Drawing changes
// the framebuffer only: the program chooses how often the screen follows.
void show_screen();

// Reads what the display needs from the system's files (the terminal's
// terminfo description) and makes the debug files (KORVANE_SNAPSHOT,
// KORVANE_STATS), for the whole run: a program that confines itself calls
// it first. Without it, each initgraph reads the description and each
// closegraph makes the debug files.
void prepare_graphics();

// For tests: forgets every registered driver, as at the start of a program.
void forget_drivers();

// For tests: `watch` is called after every line drawn, with its colour;
// nullptr for none.
void watch_lines(void (*watch)(int colour));
