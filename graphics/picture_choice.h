// Which picture the terminal device shows: a kind of cells, or the
// framebuffer's pixels in the protocol the terminal answered to. The one
// place that chooses, KORVANE_PICTURE first; another display (a new device)
// adds its case here. Not the drawing: terminal.cpp does that.
#pragma once

struct terminal_size {
    int cells_across;
    int cells_down;
    int width;  // pixels, 0 when not known
    int height;
};

// The terminal's size now (80x24 when it does not say).
terminal_size size_now();

struct picture_choice {
    bool pixels;      // the picture is pixels, not cells
    int kind;         // of cells (graphics/cells.h)
    int protocol;     // of pixels (graphics/pixels.h)
    int cell_width;   // pixels of a cell as the terminal said; 0 when it did not
    int cell_height;
    bool answered;    // chosen knowing the terminal's answers, or without asking
};

// Whether the terminal is asked what it shows: unless KORVANE_PICTURE
// chose cells; never the Linux console, which shows neither sixel nor kitty
// images.
bool picture_needs_asking();

// The picture for the terminal as it answered the questions asked when the
// program started (terminal/terminal_answers.h); answers still awaited are
// waited for at most ANSWER_WAIT_MS, and not past a key.
picture_choice choose_picture();
