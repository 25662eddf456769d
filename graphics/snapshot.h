// A picture of the framebuffer as a PNG file, for a person to look at.
#pragma once

#include "graphics/frame.h"

// Writes `frame` to `path` as an indexed-colour PNG image (uncompressed);
// false when the file cannot be written.
bool write_png(const frame_buffer& frame, const char* path);
