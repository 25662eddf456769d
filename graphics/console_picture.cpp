// The framebuffer console as display device: the framebuffer device found
// and kept early, its mode read and its memory mapped when the saver
// starts, the console in graphics mode while the picture is on the screen,
// its display powered down when the saver goes dark, and the console's
// switching followed through the kernel's release and acquire signals. What must be put back if the program ends on the way is
// handed to the terminal (set_restore_console).
#include "graphics/console_picture.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/config.h"
#include "terminal/backend.h"

namespace {

// ---- The real system ------------------------------------------------------------

constexpr unsigned TTY_MAJOR_NUMBER = 4;
constexpr unsigned CONSOLES_MAX = 63;  // minors 1 to 63 are the virtual consoles

// The number of the virtual console on standard output (1 and up), or -1.
int console_number()
{
    struct stat info {};
    if (fstat(STDOUT_FILENO, &info) != 0 || !S_ISCHR(info.st_mode) || major(info.st_rdev) != TTY_MAJOR_NUMBER)
        return -1;
    const unsigned number = minor(info.st_rdev);
    return number >= 1 && number <= CONSOLES_MAX ? static_cast<int>(number) : -1;
}

int open_numbered(unsigned number)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s%u", FRAMEBUFFER_DEVICE, number);
    return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

int real_open_device()
{
    const int console = console_number();
    if (console < 0)
        return -1;
    int device = open_numbered(0);
    if (device < 0)
        return -1;
    struct fb_con2fbmap map {};
    map.console = static_cast<__u32>(console);
    if (ioctl(device, FBIOGET_CON2FBMAP, &map) == 0 && map.framebuffer != 0) {
        ::close(device);
        device = open_numbered(map.framebuffer);
    }
    return device;
}

int real_console() { return console_number() > 0 ? STDOUT_FILENO : -1; }

// The mapping begins at the page that holds the memory's first byte.
std::size_t page_offset(unsigned long start) { return start % static_cast<unsigned long>(sysconf(_SC_PAGESIZE)); }

bool real_read_format(int device, fb_format& format, std::size_t& size)
{
    struct fb_var_screeninfo var {};
    struct fb_fix_screeninfo fix {};
    if (ioctl(device, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(device, FBIOGET_FSCREENINFO, &fix) != 0)
        return false;
    if (fix.type != FB_TYPE_PACKED_PIXELS || fix.visual != FB_VISUAL_TRUECOLOR)
        return false;
    format.width = static_cast<int>(var.xres);
    format.height = static_cast<int>(var.yres);
    format.bits_per_pixel = static_cast<int>(var.bits_per_pixel);
    format.line_length = static_cast<int>(fix.line_length);
    format.first_byte = page_offset(fix.smem_start) + static_cast<std::size_t>(var.yoffset) * fix.line_length +
                        static_cast<std::size_t>(var.xoffset) * (var.bits_per_pixel / 8);
    format.red = {static_cast<int>(var.red.offset), static_cast<int>(var.red.length)};
    format.green = {static_cast<int>(var.green.offset), static_cast<int>(var.green.length)};
    format.blue = {static_cast<int>(var.blue.offset), static_cast<int>(var.blue.length)};
    size = page_offset(fix.smem_start) + fix.smem_len;
    return true;
}

std::uint8_t* real_map(int device, std::size_t size)
{
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, device, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(memory);
}

void real_unmap(std::uint8_t* memory, std::size_t size) { munmap(memory, size); }

bool real_set_graphics(int console, bool graphics)
{
    return ioctl(console, KDSETMODE, graphics ? KD_GRAPHICS : KD_TEXT) == 0;
}

bool real_take_switching(int console, int release, int acquire)
{
    struct vt_mode mode {};
    if (ioctl(console, VT_GETMODE, &mode) != 0 || mode.mode != VT_AUTO)
        return false;
    mode.mode = VT_PROCESS;
    mode.waitv = 0;
    mode.relsig = static_cast<short>(release);
    mode.acqsig = static_cast<short>(acquire);
    mode.frsig = 0;
    return ioctl(console, VT_SETMODE, &mode) == 0;
}

void real_give_switching(int console)
{
    struct vt_mode mode {};
    mode.mode = VT_AUTO;
    ioctl(console, VT_SETMODE, &mode);
}

bool real_answer_switch(int console, int answer) { return ioctl(console, VT_RELDISP, answer) == 0; }

bool real_shown(int console)
{
    struct vt_stat state {};
    return ioctl(console, VT_GETSTATE, &state) == 0 && state.v_active == console_number();
}

bool real_power(int device, bool on)
{
    return ioctl(device, FBIOBLANK, on ? FB_BLANK_UNBLANK : FB_BLANK_POWERDOWN) == 0;
}

bool real_switching_automatic(int console)
{
    struct vt_mode mode {};
    return ioctl(console, VT_GETMODE, &mode) == 0 && mode.mode == VT_AUTO;
}

const fb_system REAL_SYSTEM = {real_open_device,   real_console,           real_read_format,    real_map,
                               real_unmap,         real_set_graphics,      real_take_switching, real_give_switching,
                               real_answer_switch, real_shown,             real_power,          real_switching_automatic};

static_assert(FB_ACQUIRED == VT_ACKACQ);

// ---- The device -----------------------------------------------------------------

struct fb_device {
    const fb_system* system = &REAL_SYSTEM;
    bool tried = false;  // the framebuffer device was looked for
    int device = -1;     // and found
    bool open = false;
    int console = -1;
    std::uint8_t* memory = nullptr;
    std::size_t size = 0;
    bool graphics = false;  // the console is in graphics mode
    bool away = false;      // another console is on the screen
    bool dark = false;      // the display is to be powered down while the console is shown
    bool powered_down = false;  // and it is
    int release_signal = 0;
    int acquire_signal = 0;
    struct sigaction release_before {};
    struct sigaction acquire_before {};
};

fb_device fb;
fb_layout layout;

volatile sig_atomic_t release_asked = 0;
volatile sig_atomic_t acquire_asked = 0;

void note_release(int) { release_asked = 1; }
void note_acquire(int) { acquire_asked = 1; }

// KORVANE_PICTURE asks for the framebuffer: unset, `framebuffer`, or a
// value that counts as unset (none of the terminal's pictures).
bool framebuffer_wanted()
{
    const char* wanted = std::getenv("KORVANE_PICTURE");
    if (wanted == nullptr)
        return true;
    for (const char* other : {"pixels", "braille", "halfblocks", "spaces"})
        if (std::strcmp(wanted, other) == 0)
            return false;
    return true;
}

// The kernel's release and acquire signals are only noted, for the next
// update to answer; the handlers they had (the terminal's) come back when
// the picture ends.
void catch_switch_signals()
{
    fb.release_signal = SIGRTMIN + FB_RELEASE_SIGNAL;
    fb.acquire_signal = SIGRTMIN + FB_ACQUIRE_SIGNAL;
    release_asked = 0;
    acquire_asked = 0;
    struct sigaction noting {};
    sigemptyset(&noting.sa_mask);
    sigaddset(&noting.sa_mask, fb.release_signal);
    sigaddset(&noting.sa_mask, fb.acquire_signal);
    noting.sa_flags = SA_RESTART;
    noting.sa_handler = note_release;
    sigaction(fb.release_signal, &noting, &fb.release_before);
    noting.sa_handler = note_acquire;
    sigaction(fb.acquire_signal, &noting, &fb.acquire_before);
}

void let_switch_signals_go()
{
    sigaction(fb.release_signal, &fb.release_before, nullptr);
    sigaction(fb.acquire_signal, &fb.acquire_before, nullptr);
}

// The display powered up again, if it was down.
void power_up()
{
    if (fb.powered_down)
        fb.system->power(fb.device, true);
    fb.powered_down = false;
}

// The display powered down, if it is to be and the console is shown in
// graphics mode.
void power_down()
{
    if (fb.dark && fb.graphics && !fb.powered_down)
        fb.powered_down = fb.system->power(fb.device, false);
}

// A switch away asked for: the console goes back to text mode, then the
// kernel may switch. The picture stays off the screen until it is back.
void release_console()
{
    release_asked = 0;
    power_up();
    if (fb.graphics)
        fb.system->set_graphics(fb.console, false);
    fb.graphics = false;
    fb.away = true;
    fb.system->answer_switch(fb.console, 1);
}

// Follows the switches asked for and done since the last look: away when
// the kernel asks, back in graphics mode, the whole picture written again,
// once the console is on the screen again.
void follow_switches(frame_buffer& frame)
{
    if (release_asked != 0)
        release_console();
    if (acquire_asked != 0) {
        acquire_asked = 0;
        fb.system->answer_switch(fb.console, FB_ACQUIRED);
    }
    if (fb.away && fb.system->shown(fb.console) && fb.system->set_graphics(fb.console, true)) {
        fb.graphics = true;
        fb.away = false;
        forget_fb_written(layout);
        mark_all_changed(frame);
        power_down();
    }
}

}  // namespace

void open_console_framebuffer()
{
    if (fb.tried)
        return;
    fb.tried = true;
    if (framebuffer_wanted())
        fb.device = fb.system->open_device();
}

bool fb_display_open(frame_buffer& frame)
{
    if (fb.open || !framebuffer_wanted())
        return false;
    open_console_framebuffer();
    if (fb.device < 0)
        return false;
    // Everything that can fail comes before the screen is touched.
    const int console = fb.system->console();
    fb_format format{};
    std::size_t size = 0;
    if (console < 0 || !fb.system->read_format(fb.device, format, size) ||
        !make_fb_layout(layout, format, size, frame))
        return false;
    std::uint8_t* memory = fb.system->map(fb.device, size);
    if (memory == nullptr)
        return false;
    catch_switch_signals();
    if (!fb.system->take_switching(console, fb.release_signal, fb.acquire_signal)) {
        let_switch_signals_go();
        fb.system->unmap(memory, size);
        return false;
    }
    set_restore_console(console, true);
    const bool away = !fb.system->shown(console);
    if (!away && !fb.system->set_graphics(console, true)) {
        set_restore_console(-1, false);
        fb.system->give_switching(console);
        let_switch_signals_go();
        fb.system->unmap(memory, size);
        return false;
    }

    fb.console = console;
    fb.memory = memory;
    fb.size = size;
    fb.graphics = !away;
    fb.away = away;
    fb.open = true;
    frame.coverage.on = false;  // the squares' marks tell what changed
    mark_all_changed(frame);
    fb_display_show(frame);  // the whole screen at once: it shows the console's text still
    return true;
}

bool fb_display_show(frame_buffer& frame)
{
    if (!fb.open)
        return false;
    follow_switches(frame);
    const long written = fb.away ? 0 : put_changed_fb(layout, frame, fb.memory);
    clear_changed(frame);
    return written > 0;
}

void fb_display_power_down()
{
    if (!fb.open || fb.dark)
        return;
    // Marked for an unusual end before the display goes down: a signal the
    // moment it has gone down finds it to power up.
    set_restore_blank(fb.device);
    fb.dark = true;
    power_down();
}

void fb_display_close()
{
    if (!fb.open)
        return;
    if (release_asked != 0)
        release_console();  // a switch waits for the answer
    power_up();
    set_restore_blank(-1);
    fb.dark = false;
    if (fb.graphics)
        fb.system->set_graphics(fb.console, false);
    fb.system->give_switching(fb.console);
    set_restore_console(-1, false);
    let_switch_signals_go();
    fb.system->unmap(fb.memory, fb.size);
    fb.memory = nullptr;
    fb.graphics = false;
    fb.open = false;
}

bool fb_console_switching_automatic()
{
    const int console = fb.system->console();
    return console >= 0 && fb.system->switching_automatic(console);
}

void fb_console_give_back(bool switching_was_automatic)
{
    const int console = fb.system->console();
    if (console < 0)
        return;
    if (fb.device >= 0)
        fb.system->power(fb.device, true);
    fb.system->set_graphics(console, false);
    if (switching_was_automatic)
        fb.system->give_switching(console);
}

const fb_system& real_fb_system() { return REAL_SYSTEM; }

void use_fb_system(const fb_system* system)
{
    fb = fb_device{};
    fb.system = system != nullptr ? system : &REAL_SYSTEM;
}
