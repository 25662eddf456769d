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

// Terminal device: at most one screen update per display refresh (60 Hz);
// the frames drawn in between are gathered into the next update.
inline constexpr long UPDATE_INTERVAL_US = 16667;

// Terminal device: the least time one drawing operation takes, as drawing on
// the adapter took time. A frame of the saver draws two lines, so even a frame
// without a pause takes 3 ms and the animation never spins a processor core.
// A pause pays for up to DRAW_BURST operations ahead, so that a frame with a
// pause of 3 ms or more never sleeps for its drawing.
inline constexpr long DRAW_MIN_US = 1500;
inline constexpr long DRAW_BURST = 2;

// Terminal device: the largest terminal drawn on; a larger one shows the
// picture in its top-left part.
inline constexpr int CELL_COLUMNS_MAX = 512;
inline constexpr int CELL_ROWS_MAX = 256;
