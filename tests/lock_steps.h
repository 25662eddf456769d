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
