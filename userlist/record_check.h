// Judgements of a record's fields as the loader read them, for the list
// checker and for show.
#pragma once

// Whether `text` is a stored form the scrambler can make: 8 characters from
// its two ranges, none of them ';' or '\\'.
bool is_stored_form(const char* text);

// Whether `text` is a time text without its line feed:
// "Sun Jan 02 03:04:05 2026".
bool is_time_text(const char* text);
