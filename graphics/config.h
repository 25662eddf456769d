// Build-time settings of the graphics layer and its display devices.
#pragma once

// Drivers that can be registered at the same time; registering one more fails.
inline constexpr int DRIVER_SLOTS = 10;

// Largest mode of any adapter (Hercules is the widest, VGA the tallest).
inline constexpr int FRAME_MAX_WIDTH = 720;
inline constexpr int FRAME_MAX_HEIGHT = 480;

// The framebuffer remembers which squares of TILE_SIZE by TILE_SIZE pixels
// changed, so that a display device redraws only what lies over them.
inline constexpr int TILE_SIZE = 8;

// Terminal device: the largest terminal drawn on; a larger one shows the
// picture in its top-left part.
inline constexpr int CELL_COLUMNS_MAX = 512;
inline constexpr int CELL_ROWS_MAX = 256;
