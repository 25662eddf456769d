// Judgements of a record's fields as the loader read them, for the list
// checker and for show. Whether a stored form admits anybody is the
// store's rule (store/scramble.h).
#pragma once

// Whether `text` is a time text without its line feed:
// "Sun Jan 02 03:04:05 2026".
bool is_time_text(const char* text);
