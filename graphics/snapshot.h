// A picture of the framebuffer as a PNG file, for a person to look at.
#pragma once

#include "graphics/canvas.h"

#include <cstdio>

// Writes `frame` to `out` as an indexed-colour PNG image (uncompressed) and
// closes it; false when the file cannot be written.
bool write_png(const frame_buffer& frame, std::FILE* out);
