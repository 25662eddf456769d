// Build-time settings of the graphics layer and its display devices.
#pragma once

#include <cstddef>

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

// Terminal device showing pixels (sixel or kitty graphics): the largest
// picture area in pixels, and the largest cell; a larger window shows the
// picture in its top-left part, a terminal with larger cells the cells.
inline constexpr int PICTURE_WIDTH_MAX = 4096;
inline constexpr int PICTURE_HEIGHT_MAX = 4096;
inline constexpr int CELL_WIDTH_MAX = 64;
inline constexpr int CELL_HEIGHT_MAX = 128;
// How long the saver, starting before the terminal's answers about its
// graphics are in (login given an argument), waits for them at most, and
// how often it looks meanwhile.
inline constexpr int ANSWER_WAIT_MS = 2000;
inline constexpr int ANSWER_LOOK_MS = 10;
// The most bytes of images one screen update sends; what is left goes in
// the next ones (a slow terminal reads one before the next is sent).
inline constexpr std::size_t PICTURE_BYTES_MAX = 16384;
// Sixel: a terminal pays for each image more than for its pixels (xterm
// clears a whole graphic's memory and a screen-sized buffer for each), so
// an update sends the pixels that changed in as few images as it can, the
// pixels between them left out (transparent); at most SIXEL_BLOCK_CELLS
// changed cells go in one image, so that a whole picture (the first, or
// one laid out afresh) comes in pieces a slow link reads quickly.
inline constexpr int SIXEL_BLOCK_CELLS = 400;
// Cell size taken where the terminal says nothing of its pixels.
inline constexpr int CELL_WIDTH_GUESS = 8;
inline constexpr int CELL_HEIGHT_GUESS = 16;

// Framebuffer console (console_picture.cpp).
inline constexpr char FRAMEBUFFER_DEVICE[] = "/dev/fb";  // device names, the number after it
inline constexpr int FB_RELEASE_SIGNAL = 4;  // SIGRTMIN + this: the kernel asks before it switches away
inline constexpr int FB_ACQUIRE_SIGNAL = 5;  // SIGRTMIN + this: the kernel tells the console is back
