// The graphics kernel: its state, the modes, adapter detection and drivers;
// what is drawn goes to the display device. A line's pixels: frame.cpp.
#include "graphics/graphics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/debug_files.h"
#include "graphics/device.h"
#include "graphics/frame.h"
#include "graphics/snapshot.h"

namespace {

struct adapter_mode {
    int adapter;
    const char* name;  // as KORVANE_ADAPTER names it
    int mode;          // the only mode offered: the highest resolution
    int width;
    int height;
    int max_color;
};

// find_mode and adapter_from_environment search in this order and take the first match.
constexpr adapter_mode MODES[] = {
    {ADAPTER_CGA, "cga", CGA_HIGH, 640, 200, 1},
    {ADAPTER_MCGA, "mcga", MCGA_HIGH, 640, 480, 1},
    {ADAPTER_EGA, "ega", EGA_HIGH, 640, 350, 15},
    {ADAPTER_HERC, "herc", HERC_HIGH, 720, 348, 1},
    {ADAPTER_VGA, "vga", VGA_HIGH, 640, 480, 15},
    {ADAPTER_PC3270, "pc3270", PC3270_HIGH, 720, 350, 1},
};

// `kernel` is zero-initialised, so at start no driver is registered, the result is GRAPHICS_OK and
// graphics mode is off.
struct kernel_state {
    const graphics_driver* drivers[DRIVER_SLOTS];
    int result;
    bool active;  // in graphics mode
    int colour;
    long lines_drawn;   // in a colour other than 0
    long lines_erased;  // in colour 0
    long squares_shown;  // changed squares (or cells) handed to the device, summed over the shows
    long shows;          // shows with something changed
    std::chrono::steady_clock::time_point entered;
    void (*watch)(int colour);  // told of every line, for tests
};

kernel_state kernel{};
frame_buffer frame{};

const adapter_mode* find_mode(int adapter)
{
    for (const adapter_mode& m : MODES)
        if (m.adapter == adapter)
            return &m;
    return nullptr;
}

// Scans all four entries, padding zeros included; initgraph rejects adapter 0 through find_mode
// before asking for a driver.
bool serves(const graphics_driver& driver, int adapter)
{
    for (int code : driver.adapters)
        if (code == adapter)
            return true;
    return false;
}

const graphics_driver* driver_for(int adapter)
{
    for (const graphics_driver* driver : kernel.drivers)
        if (driver != nullptr && serves(*driver, adapter))
            return driver;
    return nullptr;
}

bool valid_image(const graphics_driver* image)
{
    // The signature is compared with its terminating zero, and the name must end within its 9
    // bytes so the strcmp in registerfarbgidriver stays inside it.
    return image != nullptr && std::memcmp(image->signature, DRIVER_SIGNATURE, sizeof DRIVER_SIGNATURE) == 0 &&
           image->version == DRIVER_VERSION && image->name[0] != '\0' &&
           std::memchr(image->name, '\0', sizeof image->name) != nullptr;
}

// The adapter KORVANE_ADAPTER names: 0 when it is unset or names none we
// know, GRAPHICS_NOT_DETECTED for "none".
int adapter_from_environment()
{
    const char* name = std::getenv("KORVANE_ADAPTER");
    // Unset, empty or unknown names give 0, which makes detectgraph ask the device.
    if (name == nullptr)
        return 0;
    if (std::strcmp(name, "none") == 0)
        return GRAPHICS_NOT_DETECTED;
    for (const adapter_mode& m : MODES)
        if (std::strcmp(name, m.name) == 0)
            return m.adapter;
    return 0;
}

int adapter_from_device()
{
    switch (device_probe()) {
    case DEVICE_COLOUR: return ADAPTER_VGA;
    case DEVICE_MONOCHROME: return ADAPTER_HERC;
    default: return GRAPHICS_NOT_DETECTED;
    }
}

debug_outputs kept_outputs;   // opened by prepare_graphics, for the whole run
bool outputs_kept = false;

void write_stats(int fd)
{
    // rewrite empties the file and gives a stream on a duplicate, so fclose leaves fd open for a
    // later closegraph.
    std::FILE* out = rewrite(fd);
    if (out == nullptr)
        return;
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - kernel.entered;
    std::fprintf(out, "lines_drawn %ld\nlines_erased %ld\nupdates %ld\nseconds %.3f\nshows %ld\nsquares_shown %ld\n",
                 kernel.lines_drawn, kernel.lines_erased, device_updates(), seconds.count(), kernel.shows,
                 kernel.squares_shown);
    std::fclose(out);
}

}  // namespace

void detectgraph(int& adapter, int& mode)
{
    adapter = adapter_from_environment();
    if (adapter == 0)
        adapter = adapter_from_device();
    const adapter_mode* found = find_mode(adapter);
    // Mode 0 when MODES has no row for the adapter, as for GRAPHICS_NOT_DETECTED.
    mode = found != nullptr ? found->mode : 0;
}

void askgraph() { device_ask(); }

int registerfarbgidriver(const graphics_driver* image)
{
    if (!valid_image(image))
        return GRAPHICS_INVALID_DRIVER;
    int free_slot = -1;
    // A driver whose name is already held replaces it in place, even past a free slot; otherwise
    // the lowest free slot takes it.
    for (int slot = 0; slot < DRIVER_SLOTS; ++slot) {
        const graphics_driver* held = kernel.drivers[slot];
        if (held != nullptr && std::strcmp(held->name, image->name) == 0) {
            kernel.drivers[slot] = image;
            return slot;
        }
        if (held == nullptr && free_slot < 0)
            free_slot = slot;
    }
    if (free_slot < 0)
        return GRAPHICS_NO_DRIVER_ROOM;
    kernel.drivers[free_slot] = image;
    return free_slot;
}

void initgraph(int adapter, int mode, const char*)
{
    // Entering again leaves the old mode first, through closegraph.
    if (kernel.active)
        closegraph();
    // Checks run in this order, so an unknown adapter reports GRAPHICS_NOT_DETECTED even with a
    // bad mode.
    const adapter_mode* found = find_mode(adapter);
    if (found == nullptr) {
        kernel.result = GRAPHICS_NOT_DETECTED;
        return;
    }
    if (driver_for(adapter) == nullptr) {
        kernel.result = GRAPHICS_DRIVER_NOT_FOUND;
        return;
    }
    if (mode != found->mode) {
        kernel.result = GRAPHICS_INVALID_MODE;
        return;
    }
    // The size and colours go in before device_open, which reads them; coverage stays off until
    // the device lays out its cells.
    frame.width = found->width;
    frame.height = found->height;
    frame.max_color = found->max_color;
    frame.background = 0;
    frame.coverage.on = false;
    std::memset(frame.pixels, 0, sizeof frame.pixels);
    // Every square marked, so the first show draws the whole screen.
    mark_all_changed(frame);
    // On failure graphics mode stays off, so drawing calls do nothing.
    if (!device_open(frame)) {
        kernel.result = GRAPHICS_DEVICE_ERROR;
        return;
    }
    kernel.active = true;
    kernel.colour = found->max_color;
    kernel.lines_drawn = 0;
    kernel.lines_erased = 0;
    kernel.squares_shown = 0;
    kernel.shows = 0;
    kernel.entered = std::chrono::steady_clock::now();
    kernel.result = GRAPHICS_OK;
}

int graphresult()
{
    // Read once: a second call returns GRAPHICS_OK.
    int result = kernel.result;
    kernel.result = GRAPHICS_OK;
    return result;
}

void prepare_graphics()
{
    device_prepare();
    // The device's files are read on each call; the debug files are made once per run.
    if (outputs_kept)
        return;
    kept_outputs = open_debug_outputs();
    outputs_kept = true;
}

void closegraph()
{
    if (!kernel.active)
        return;
    // The debug files kept since start-up, else made now.
    debug_outputs outputs = outputs_kept ? kept_outputs : open_debug_outputs();
    // Written before device_close, while frame still holds the last picture.
    if (std::FILE* out = rewrite(outputs.snapshot); out != nullptr)
        write_png(frame, out);
    write_stats(outputs.stats);
    if (!outputs_kept)
        close_debug_outputs(outputs);
    device_close();
    kernel.active = false;
}

void cleardevice()
{
    if (!kernel.active)
        return;
    std::memset(frame.pixels, 0, sizeof frame.pixels);
    // Counts are reset to match the blank picture; marking every square makes the next show redraw
    // it all.
    clear_counts(frame.coverage);
    mark_all_changed(frame);
}

void setbkcolor(int colour)
{
    // Any palette colour is accepted, whatever max_color is.
    if (!kernel.active || colour < 0 || colour >= PALETTE_SIZE)
        return;
    frame.background = colour;
    mark_all_changed(frame);
}

int getmaxx() { return kernel.active ? frame.width - 1 : 0; }

int getmaxy() { return kernel.active ? frame.height - 1 : 0; }

int getmaxcolor() { return kernel.active ? frame.max_color : 0; }

void setcolor(int colour)
{
    // Out-of-range colours leave the drawing colour as it was; getcolor answers outside graphics
    // mode too.
    if (kernel.active && colour >= 0 && colour <= frame.max_color)
        kernel.colour = colour;
}

int getcolor() { return kernel.colour; }

void line(int xa, int ya, int xb, int yb)
{
    if (!kernel.active)
        return;
    draw_line(frame, xa, ya, xb, yb, kernel.colour);
    // A line counts as drawn or erased by its colour, whether or not any pixel was on the screen.
    ++(kernel.colour != 0 ? kernel.lines_drawn : kernel.lines_erased);
    if (kernel.watch != nullptr)
        kernel.watch(kernel.colour);
}

void show_screen()
{
    if (!kernel.active)
        return;
    // squares_marked is read before device_show, which clears the marks.
    if (frame.changed) {
        ++kernel.shows;
        kernel.squares_shown += squares_marked(frame);
    }
    device_show(frame);  // also with nothing drawn: it follows a console switch
}

void darken_screen()
{
    if (!kernel.active)
        return;
    std::memset(frame.pixels, 0, sizeof frame.pixels);
    clear_counts(frame.coverage);
    // Background 0 makes the cleared screen black, whatever colour was set.
    frame.background = 0;
    mark_all_changed(frame);
    show_screen();
    device_power_down();
}

void watch_lines(void (*watch)(int colour)) { kernel.watch = watch; }

void forget_drivers()
{
    // Clears every slot, so a driver must be registered again before initgraph finds it.
    for (const graphics_driver*& driver : kernel.drivers)
        driver = nullptr;
}
