// The one rule for a new password typed twice (master, userlist init and
// passwd): both entries agree on the typed text in full. Not the reading
// of the entries (terminal/keyboard.h) nor their stored form (scramble.h).
#pragma once

#include "terminal/keyboard.h"

// Whether the two entries, as read_password left them, are the same text:
// every typed code up to the end, never a prefix, and never their stored
// forms (a scramble of two different texts may share characters).
bool entries_agree(const password_buffer& first, const password_buffer& second);
