// The password scrambler: turns a typed password into its 8-character stored
// form, salted with the login name.
#pragma once

// `password`: 9 bytes as read_password left them; on return positions 0-7
// hold the stored form and position 8 stays zero.
// `name`: the typed name in a buffer of at least 8 bytes; on return the bytes
// behind its terminator up to position 7 are spaces, its text unchanged.
void scramble_password(char* password, char* name);
