// The steps every lock test takes at a terminal's lock (tmux, GNU screen).
#pragma once

#include <cstddef>
#include <string>

#include "pty_session.h"

// At a lock that `terminal` shows from `locked` on, for the account demo
// with the password korvane: a wrong password brings a new prompt with
// `hidden` (what the lock hides) still nowhere, the right one brings
// `hidden` back. Fails the test where either does not happen.
void unlock_after_a_wrong_password(pty_session& terminal, std::size_t locked, const std::string& hidden);

// How far apart a person's keys come, in ms.
constexpr int PERSONS_KEY_GAP_MS = 120;

// Types `keys` one by one, PERSONS_KEY_GAP_MS apart (reading the screen
// meanwhile), as a person types.
void type_as_a_person(pty_session& terminal, const std::string& keys);

// Passwords typed on past their eighth character, or with a command right
// after: at every row the first 8 characters (7 for amy) are the account's
// password, and nothing of the command may run or show after the unlock.
struct password_tail_case {
    const char* what;
    const char* name;   // eve (password abcdefgh) or amy (abcdefg)
    std::string typed;  // at "Password: "
};
inline const password_tail_case password_tail_cases[] = {
    {"seven, Enter, then a command", "amy", "abcdefg\r echo LEAK\r"},
    {"eight, Enter, then a command", "eve", "abcdefgh\r echo LEAK\r"},
    {"eight and a command", "eve", "abcdefgh echo LEAK\r"},
    {"nine and a command", "eve", "abcdefghi echo LEAK\r"},
    {"twenty and a command", "eve", "abcdefghijklmnopqrst echo LEAK\r"},
};
