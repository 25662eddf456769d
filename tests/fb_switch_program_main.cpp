// The framebuffer console's device on the real virtual console on standard
// output, with a framebuffer in memory: for the tests of console switching
// with the real kernel. Built for the tests only, never installed.
//
//   fb_switch_test_program
//       takes the console over as the saver does, says "ready" on standard
//       error, and brings the screen up to date every 10 ms (a pixel
//       changed each time) until descriptor 3 can be read or is closed;
//       then gives the console back and ends with status 0. Status 3 when
//       the console could not be taken.
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "graphics/console_picture.h"
#include "terminal/backend.h"

namespace {

frame_buffer frame;
const fb_format FORMAT = {640, 480, 32, 2560, 0, {16, 8}, {8, 8}, {0, 8}};
std::vector<std::uint8_t> memory(2560 * 480);

void plot(int x, int y, int colour)
{
    frame.pixels[pixel_index(x, y)] = static_cast<std::uint8_t>(colour);
    frame.changed_tiles[y / TILE_SIZE][x / TILE_SIZE] = 1;
    frame.changed_rows[y / TILE_SIZE] = 1;
    frame.changed = true;
}

}  // namespace

int main()
{
    fb_system system = real_fb_system();
    system.open_device = [] { return 100; };  // a number the stand-ins below take, never a descriptor
    system.read_format = [](int, fb_format& format, std::size_t& size) {
        format = FORMAT;
        size = memory.size();
        return true;
    };
    system.map = [](int, std::size_t) { return memory.data(); };
    system.unmap = [](std::uint8_t*, std::size_t) {};
    system.power = [](int, bool) { return true; };  // no framebuffer device to power
    use_fb_system(&system);
    ignore_break();

    frame.width = 640;
    frame.height = 480;
    frame.max_color = 15;
    if (!fb_display_open(frame))
        return 3;
    write_err("ready\n");
    for (int step = 0;; ++step) {
        struct pollfd control = {3, POLLIN, 0};
        if (poll(&control, 1, 10) > 0)  // not when a switch's signal cut the wait short
            break;
        plot(step % 640, step / 640 % 480, step % 15 + 1);
        fb_display_show(frame);
    }
    fb_display_close();
    return 0;
}
