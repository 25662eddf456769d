// The password scrambler: turns a typed password into its 8-character stored
// form, salted with the login name; and the one rule for which stored forms
// it can make.
#pragma once

// `password`: 9 bytes as read_password left them; on return positions 0-7
// hold the stored form and position 8 stays zero.
// `name`: the typed name in a buffer of at least 8 bytes; on return the bytes
// behind its terminator up to position 7 are spaces, its text unchanged.
void scramble_password(char* password, char* name);

// Whether `text` is a stored form the scrambler can make, so that some
// password matches it: 8 characters from its two ranges, none of them ';'
// or '\\'. A record without one admits nobody.
bool is_stored_form(const char* text);
