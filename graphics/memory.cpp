// The memory display device: shows nothing; the framebuffer is the picture.
// It has no terminal to ask, so only KORVANE_ADAPTER gives an adapter.
#include "graphics/memory.h"

#include "graphics/device.h"

namespace {

const frame_buffer* opened = nullptr;
int opens = 0;
int closes = 0;
long shows = 0;
void (*shown_with)(frame_buffer& frame) = nullptr;

}  // namespace

void device_ask() {}

int device_probe() { return DEVICE_NONE; }

void device_prepare() {}

bool device_open(frame_buffer& frame)
{
    opened = &frame;
    ++opens;
    shows = 0;
    return true;
}

void device_show(frame_buffer& frame)
{
    if (shown_with != nullptr)
        shown_with(frame);
    clear_changed(frame);
    ++shows;
}

void device_close() { ++closes; }

long device_updates() { return shows; }

const frame_buffer* memory_frame() { return opened; }

int memory_pixel(int x, int y)
{
    if (opened == nullptr || x < 0 || y < 0 || x >= opened->width || y >= opened->height)
        return -1;
    return pixel_at(*opened, x, y);
}

int memory_opens() { return opens; }

int memory_closes() { return closes; }

void memory_show_with(void (*show)(frame_buffer& frame)) { shown_with = show; }
