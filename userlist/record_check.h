// The checker's judgements of records as read, the loader's table in hand.
#pragma once

#include "userlist/list_check.h"

// Adds a finding for each record that reads as it stands but that nobody
// can use: an empty name or one with a control character, a stored form no
// password matches, a last login that is no time text, a name held twice;
// and one for a list of no records.
void note_unusable_records(list_check& result);

// Whether `text` is a stored form the scrambler can make: 8 characters from
// its two ranges, none of them ';' or '\\'.
bool is_stored_form(const char* text);

// Whether `text` is a time text without its line feed:
// "Sun Jan 02 03:04:05 2026".
bool is_time_text(const char* text);
