// The terminal writer's cursor movements: whatever way it makes them, the
// bytes must be the ones the terminfo library makes from the terminal's own
// string.
#include <gtest/gtest.h>

#include <string>

#include "graphics/terminal_output.h"
#include "terminal/scripted.h"

// Last: term.h defines every terminfo capability name as a macro.
#include <curses.h>
#include <term.h>

namespace {

// The library's movement to (row, column), its padding ("$<5>") left out.
std::string library_move(int row, int column)
{
    std::string text = tiparm(capability("cup"), row, column);
    for (std::size_t at = text.find("$<"); at != std::string::npos; at = text.find("$<"))
        text.erase(at, text.find('>', at) + 1 - at);
    return text;
}

}  // namespace

TEST(terminal_output, cursor_moves_are_the_terminals_own)
{
    // Decimal forms counted from 1, with padding, and a form in single bytes.
    const char* terminals[] = {"xterm-256color", "tmux-256color", "screen", "linux", "vt100", "ansi", "vt52"};
    const int places[][2] = {{0, 0}, {0, 9}, {5, 3}, {9, 10}, {23, 79}, {59, 199}, {100, 7}, {255, 511}};
    for (const char* name : terminals) {
        int error = 0;
        ASSERT_EQ(setupterm(name, 1, &error), OK) << name;
        ASSERT_TRUE(open_output()) << name;
        set_output_area(512, 256, false);
        for (const auto& place : places) {
            forget_written_cells();  // the cursor's place unknown: a whole movement
            std::size_t from = script_output().size();
            write_cell(place[0], place[1], {U'x', -1, -1, 0});
            flush_output();
            EXPECT_EQ(script_output().substr(from, library_move(place[0], place[1]).size()),
                      library_move(place[0], place[1]))
                << name << " at " << place[0] << "," << place[1];
        }
        del_curterm(cur_term);
        cur_term = nullptr;
    }
}

TEST(terminal_output, cells_lost_on_the_way_are_written_again)
{
    int error = 0;
    ASSERT_EQ(setupterm("xterm-256color", 1, &error), OK);
    ASSERT_TRUE(open_output());
    set_output_area(80, 24, false);
    forget_written_cells();
    write_cell(3, 4, {U'a', 1, 0, 0});
    flush_output();

    // A write that fails leaves the screen showing "a" where "b" was written.
    script_lose_output(true);
    write_cell(3, 4, {U'b', 1, 0, 0});
    flush_output();
    script_lose_output(false);

    std::size_t from = script_output().size();
    write_cell(3, 4, {U'b', 1, 0, 0});
    flush_output();
    EXPECT_NE(script_output().find('b', from), std::string::npos) << "the lost cell was taken as shown";
    del_curterm(cur_term);
    cur_term = nullptr;
}
