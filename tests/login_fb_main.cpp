// login with the framebuffer console's device on the real virtual console
// on its standard output, its framebuffer a 1280x800 screen of 32 bits in
// memory: for the end-to-end tests on a machine without a framebuffer.
// Built for the tests only, never installed.
//
// When the saver gives the console back, the screen as it was last shown is
// written to the file KORVANE_TEST_SCREEN names, as a PPM image; the rest
// is login's own start-up (login/main.cpp).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "graphics/console_picture.h"
#include "graphics/graphics.h"
#include "login/login.h"
#include "platform/auth_log.h"
#include "terminal/backend.h"
#include "platform/confine.h"
#include "platform/program.h"

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
const fb_format FORMAT = {WIDTH, HEIGHT, 32, WIDTH * 4, 0, {16, 8}, {8, 8}, {0, 8}};
std::vector<std::uint8_t> memory(static_cast<std::size_t>(WIDTH) * HEIGHT * 4);

void write_screen()
{
    const char* path = std::getenv("KORVANE_TEST_SCREEN");
    std::FILE* out = path != nullptr ? std::fopen(path, "wb") : nullptr;
    if (out == nullptr)
        return;
    std::fprintf(out, "P6\n%d %d\n255\n", WIDTH, HEIGHT);
    for (std::size_t at = 0; at < memory.size(); at += 4) {
        const unsigned char rgb[3] = {memory[at + 2], memory[at + 1], memory[at]};
        std::fwrite(rgb, 1, 3, out);
    }
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv)
{
    fb_system system = real_fb_system();
    system.open_device = [] { return 100; };  // a number the stand-ins below take, never a descriptor
    system.read_format = [](int, fb_format& format, std::size_t& size) {
        format = FORMAT;
        size = memory.size();
        return true;
    };
    system.map = [](int, std::size_t) { return memory.data(); };
    system.unmap = [](std::uint8_t*, std::size_t) { write_screen(); };
    system.power = [](int, bool) { return true; };  // no framebuffer device to power
    use_fb_system(&system);

    ignore_break_keys();
    set_invoked_name(argc > 0 ? argv[0] : nullptr, "login");
    open_console_framebuffer();
    open_auth_log("korvane-login");
    read_system_settings();  // what the confined dialogue no longer reads itself
    prepare_graphics();
    return run_login(argc > 1);
}
