// The graphics kernel: one framebuffer of the mode's own size, the drawing
// state, and the registered drivers. Everything drawn is handed to the
// linked display device.
#include "graphics/graphics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr adapter_mode MODES[] = {
    {ADAPTER_CGA, "cga", CGA_HIGH, 640, 200, 1},
    {ADAPTER_MCGA, "mcga", MCGA_HIGH, 640, 480, 1},
    {ADAPTER_EGA, "ega", EGA_HIGH, 640, 350, 15},
    {ADAPTER_HERC, "herc", HERC_HIGH, 720, 348, 1},
    {ADAPTER_VGA, "vga", VGA_HIGH, 640, 480, 15},
    {ADAPTER_PC3270, "pc3270", PC3270_HIGH, 720, 350, 1},
};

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
    return image != nullptr && std::memcmp(image->signature, DRIVER_SIGNATURE, sizeof DRIVER_SIGNATURE) == 0 &&
           image->version == DRIVER_VERSION && image->name[0] != '\0' &&
           std::memchr(image->name, '\0', sizeof image->name) != nullptr;
}

// The adapter KORVANE_ADAPTER names: 0 when it is unset or names none we
// know, GRAPHICS_NOT_DETECTED for "none".
int adapter_from_environment()
{
    const char* name = std::getenv("KORVANE_ADAPTER");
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

void mark_changed(int x, int y)
{
    int row = y / TILE_SIZE;
    frame.changed_tiles[row][x / TILE_SIZE] = 1;
    frame.changed_rows[row] = 1;
    frame.changed = true;
}

// Plots pixel (x, y), which lies inside the framebuffer, in colour number
// `colour`.
void plot_inside(int x, int y, int colour)
{
    std::uint8_t& pixel = frame.pixels[pixel_index(x, y)];
    if (pixel == colour)
        return;
    const int from = pixel;
    pixel = static_cast<std::uint8_t>(colour);
    if (frame.coverage.on) {
        count_pixel(frame.coverage, x, y, from, colour);  // marks the cells it changes
        frame.changed = true;
    } else {
        mark_changed(x, y);
    }
}

bool inside(long x, long y) { return x >= 0 && y >= 0 && x < frame.width && y < frame.height; }

// Bresenham's line from (xa, ya) to (xb, yb), every pixel of it that lies
// inside the framebuffer. The line stays within the rectangle of its ends,
// so with both ends inside no pixel needs looking at.
void draw_line(long xa, long ya, long xb, long yb)
{
    const bool all_inside = inside(xa, ya) && inside(xb, yb);
    // First ask for the memory the line will touch: its squares of pixels
    // and the counts of its dots. Between frames the caches forget the
    // picture, and a line that waits for each square in turn costs several
    // times one that finds them on the way. (Written out here: the compiler
    // drops a call to a function that only prefetches.)
    if (all_inside) {
        constexpr long STEP = TILE_SIZE / 2;  // along the longer side: only a square's corner is stepped over
        constexpr int FRACTION = 16;          // bits after the point of the positions below
        const long longer = std::max(std::labs(xb - xa), std::labs(yb - ya));
        const long steps = longer / STEP + 1;
        const long step_x = ((xb - xa) << FRACTION) / steps;
        const long step_y = ((yb - ya) << FRACTION) / steps;
        const coverage_counts& c = frame.coverage;
        long fx = xa << FRACTION, fy = ya << FRACTION;
        for (long k = 0; k <= steps; ++k, fx += step_x, fy += step_y) {
            const int x = static_cast<int>(k == steps ? xb : fx >> FRACTION);
            const int y = static_cast<int>(k == steps ? yb : fy >> FRACTION);
            __builtin_prefetch(&frame.pixels[pixel_index(x, y)]);
            if (c.on && c.one_dot_a_pixel)
                __builtin_prefetch(&c.units[c.pixel_down[y].unit + c.pixel_across[x].unit]);
        }
    }
    const int colour = kernel.colour;
    long dx = xb > xa ? xb - xa : xa - xb;
    long dy = yb > ya ? yb - ya : ya - yb;
    long step_x = xa < xb ? 1 : -1;
    long step_y = ya < yb ? 1 : -1;
    long error = dx - dy;
    for (;;) {
        if (all_inside || inside(xa, ya))
            plot_inside(static_cast<int>(xa), static_cast<int>(ya), colour);
        if (xa == xb && ya == yb)
            return;
        long twice = 2 * error;
        if (twice > -dy) {
            error -= dy;
            xa += step_x;
        }
        if (twice < dx) {
            error += dx;
            ya += step_y;
        }
    }
}

// The debug files named by the environment (KORVANE_SNAPSHOT,
// KORVANE_STATS): -1 for none.
struct debug_outputs {
    int snapshot = -1;
    int stats = -1;
};

debug_outputs kept_outputs;   // opened by prepare_graphics, for the whole run
bool outputs_kept = false;

// A debug file named by the environment, made new for writing: its folder
// must belong to the running user and be no link, and nothing may have the
// file's name yet (no link, no FIFO, no file to overwrite). Anything else
// is refused, silently: root never writes where another user could have put
// a link. -1 when refused or unset.
int open_debug_file(const char* variable)
{
    const char* path = std::getenv(variable);
    if (path == nullptr || path[0] == '\0')
        return -1;
    char folder[4096];
    if (std::snprintf(folder, sizeof folder, "%s", path) >= static_cast<int>(sizeof folder))
        return -1;
    char* slash = std::strrchr(folder, '/');
    const char* name = slash != nullptr ? path + (slash - folder) + 1 : path;
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else if (slash == folder)
        slash[1] = '\0';  // the root folder
    else
        *slash = '\0';
    int at = open(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0)
        return -1;
    struct stat status {};
    int fd = -1;
    if (fstat(at, &status) == 0 && status.st_uid == geteuid())
        fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    close(at);
    return fd;
}

debug_outputs open_debug_outputs()
{
    return {open_debug_file("KORVANE_SNAPSHOT"), open_debug_file("KORVANE_STATS")};
}

void close_debug_outputs(debug_outputs& outputs)
{
    for (int* fd : {&outputs.snapshot, &outputs.stats})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// The open debug file, emptied, as a stream of its own (closing it leaves
// `fd` open); nullptr for none.
std::FILE* rewrite(int fd)
{
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return nullptr;
    int own = dup(fd);
    std::FILE* file = own >= 0 ? fdopen(own, "wb") : nullptr;
    if (file == nullptr && own >= 0)
        close(own);
    return file;
}

// The squares marked changed, or the cells where the device counts them.
long squares_marked(const frame_buffer& f)
{
    long marked = 0;
    if (f.coverage.on) {
        for (int row = 0; row < CELL_ROWS_MAX; ++row)
            if (f.coverage.changed_rows[row] != 0)
                for (int column = 0; column < CELL_COLUMNS_MAX; ++column)
                    marked += f.coverage.changed_cells[row][column];
        return marked;
    }
    for (int row = 0; row < TILE_ROWS; ++row)
        if (f.changed_rows[row] != 0)
            for (int column = 0; column < TILE_COLUMNS; ++column)
                marked += f.changed_tiles[row][column];
    return marked;
}

void write_stats(int fd)
{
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

void mark_all_changed(frame_buffer& f)
{
    std::memset(f.changed_tiles, 1, sizeof f.changed_tiles);
    std::memset(f.changed_rows, 1, sizeof f.changed_rows);
    std::memset(f.coverage.changed_cells, 1, sizeof f.coverage.changed_cells);
    std::memset(f.coverage.changed_rows, 1, sizeof f.coverage.changed_rows);
    f.changed = true;
}

void clear_counts(coverage_counts& c)
{
    if (!c.on)
        return;
    std::memset(c.units, 0, sizeof c.units[0] * static_cast<std::size_t>(c.units_across) * static_cast<std::size_t>(c.units_down));
}

void clear_changed(frame_buffer& f)
{
    if (f.coverage.on) {  // the squares are not marked then
        for (int row = 0; row < CELL_ROWS_MAX; ++row)
            if (f.coverage.changed_rows[row] != 0)
                std::memset(f.coverage.changed_cells[row], 0, sizeof f.coverage.changed_cells[row]);
        std::memset(f.coverage.changed_rows, 0, sizeof f.coverage.changed_rows);
    } else {
        std::memset(f.changed_tiles, 0, sizeof f.changed_tiles);
        std::memset(f.changed_rows, 0, sizeof f.changed_rows);
    }
    f.changed = false;
}

void detectgraph(int& adapter, int& mode)
{
    adapter = adapter_from_environment();
    if (adapter == 0)
        adapter = adapter_from_device();
    const adapter_mode* found = find_mode(adapter);
    mode = found != nullptr ? found->mode : 0;
}

void askgraph() { device_ask(); }

int registerfarbgidriver(const graphics_driver* image)
{
    if (!valid_image(image))
        return GRAPHICS_INVALID_DRIVER;
    int free_slot = -1;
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
    if (kernel.active)
        closegraph();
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
    frame.width = found->width;
    frame.height = found->height;
    frame.max_color = found->max_color;
    frame.background = 0;
    frame.coverage.on = false;
    std::memset(frame.pixels, 0, sizeof frame.pixels);
    mark_all_changed(frame);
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
    int result = kernel.result;
    kernel.result = GRAPHICS_OK;
    return result;
}

void prepare_graphics()
{
    device_prepare();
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
    clear_counts(frame.coverage);
    mark_all_changed(frame);
}

void setbkcolor(int colour)
{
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
    if (kernel.active && colour >= 0 && colour <= frame.max_color)
        kernel.colour = colour;
}

int getcolor() { return kernel.colour; }

void line(int xa, int ya, int xb, int yb)
{
    if (!kernel.active)
        return;
    draw_line(xa, ya, xb, yb);
    ++(kernel.colour != 0 ? kernel.lines_drawn : kernel.lines_erased);
    if (kernel.watch != nullptr)
        kernel.watch(kernel.colour);
}

void show_screen()
{
    if (!kernel.active || !frame.changed)
        return;
    ++kernel.shows;
    kernel.squares_shown += squares_marked(frame);
    device_show(frame);
}

void watch_lines(void (*watch)(int colour)) { kernel.watch = watch; }

void forget_drivers()
{
    for (const graphics_driver*& driver : kernel.drivers)
        driver = nullptr;
}
