// Choosing the terminal device's picture: KORVANE_PICTURE, then what the
// terminal answered (sixel, kitty), else cells of the kind the terminal shows.
#include "graphics/picture_choice.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "graphics/cells.h"
#include "graphics/config.h"
#include "graphics/pixels.h"
#include "terminal/backend.h"
#include "terminal/keyboard.h"
#include "terminal/terminal_answers.h"

namespace {

// What KORVANE_PICTURE may ask for besides a kind of cells.
constexpr int PICTURE_PIXELS = 10;
constexpr int PICTURE_UNSET = -1;

// KORVANE_PICTURE: a kind of cells, PICTURE_PIXELS, or PICTURE_UNSET
// (also for a value it does not know).
int picture_wanted()
{
    const char* wanted = std::getenv("KORVANE_PICTURE");
    if (wanted == nullptr)
        return PICTURE_UNSET;
    static const struct {
        const char* name;
        int picture;
    } NAMES[] = {
        {"pixels", PICTURE_PIXELS}, {"braille", CELLS_BRAILLE}, {"halfblocks", CELLS_HALVES}, {"spaces", CELLS_WHOLE}};
    for (const auto& n : NAMES)
        if (std::strcmp(wanted, n.name) == 0)
            return n.picture;
    return PICTURE_UNSET;
}

}  // namespace

terminal_size size_now()
{
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return {80, 24, 0, 0};
    return {size.ws_col, size.ws_row, size.ws_xpixel, size.ws_ypixel};
}

bool picture_needs_asking()
{
    const int wanted = picture_wanted();
    if (wanted != PICTURE_UNSET && wanted != PICTURE_PIXELS)
        return false;
    return wanted == PICTURE_PIXELS || std::strncmp(std::getenv("TERM"), "linux", 5) != 0;
}

namespace {

// The answers to the questions asked when the program started; when they
// are still awaited (the saver shown at once), waits for them at most
// ANSWER_WAIT_MS, and not past a key.
const terminal_answers& answers_now()
{
    if (!terminal_said().asked)
        ask_terminal(size_now().width > 0 && size_now().height > 0);
    for (const long until = steady_ms() + ANSWER_WAIT_MS; answers_awaited() && !key_waiting();) {
        const long left = until - steady_ms();
        if (left <= 0)
            break;
        sleep_until_key(left < ANSWER_LOOK_MS ? static_cast<int>(left) : ANSWER_LOOK_MS);
    }
    return terminal_said();
}

}  // namespace

picture_choice choose_picture()
{
    const int wanted = picture_wanted();
    picture_choice chosen{};
    chosen.kind = wanted != PICTURE_UNSET && wanted != PICTURE_PIXELS ? wanted
                                                                      : choose_cell_kind(console_utf8(), std::getenv("TERM"));
    chosen.answered = true;
    if (!picture_needs_asking())
        return chosen;
    const terminal_size size = size_now();
    const terminal_answers& answers = answers_now();
    chosen.answered = answers.attributes;
    if (!answers.kitty && !answers.sixel && wanted != PICTURE_PIXELS)
        return chosen;
    chosen.pixels = true;
    chosen.protocol = answers.kitty ? PIXELS_KITTY : PIXELS_SIXEL;
    if (answers.graphics_width > 0 && answers.graphics_height > 0) {
        chosen.cell_width = answers.graphics_width / size.cells_across;
        chosen.cell_height = answers.graphics_height / size.cells_down;
    }
    return chosen;
}

