// The memory display device: shows nothing; the framebuffer is the picture.
// It has no terminal to ask, so only KORVANE_ADAPTER gives an adapter.
#include "graphics/memory.h"

#include "graphics/device.h"
#include "platform/backend.h"

namespace {

// Set by device_open and never cleared by device_close, so memory_frame and memory_pixel still
// read the last picture after closing.
const frame_buffer* opened = nullptr;
int opens = 0;
int closes = 0;
long shows = 0;
bool powered_down = false;
long powered_down_at = -1;
void (*shown_with)(frame_buffer& frame) = nullptr;

}  // namespace

void device_ask() {}

int device_probe() { return DEVICE_NONE; }

void device_prepare() {}

bool device_open(frame_buffer& frame)
{
    opened = &frame;
    ++opens;
    // Per-open state is reset here, so device_updates counts only since the latest open, while
    // opens and closes keep counting.
    shows = 0;
    powered_down = false;
    powered_down_at = -1;
    return true;
}

void device_show(frame_buffer& frame)
{
    // An unchanged frame is not counted as an update, and the callback is not called.
    if (!frame.changed)
        return;
    if (shown_with != nullptr)
        shown_with(frame);
    // Cleared after the callback so that the callback still sees the change marks.
    clear_changed(frame);
    ++shows;
}

void device_power_down()
{
    // Repeated power-downs keep the earliest time; after device_close, the next power-down records
    // a new time.
    if (!powered_down)
        powered_down_at = steady_ms();
    powered_down = true;
}

void device_close()
{
    ++closes;
    powered_down = false;
}

long device_updates() { return shows; }

const frame_buffer* memory_frame() { return opened; }

int memory_pixel(int x, int y)
{
    // Returns -1 when nothing was ever opened, not only for coordinates outside the frame.
    if (opened == nullptr || x < 0 || y < 0 || x >= opened->width || y >= opened->height)
        return -1;
    return pixel_at(*opened, x, y);
}

int memory_opens() { return opens; }

int memory_closes() { return closes; }

bool memory_powered_down() { return powered_down; }

long memory_powered_down_at() { return powered_down_at; }

void memory_show_with(void (*show)(frame_buffer& frame)) { shown_with = show; }
