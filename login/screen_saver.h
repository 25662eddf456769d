// The idle screen saver of the login prompt.
#pragma once

// Shows the line animation until a keystroke, removes that keystroke whole
// and returns with the console in text mode; returns at once, drawing nothing
// and removing nothing, when graphics mode cannot be used.
void run_screen_saver();

// Asks the display what the saver can show, when the program starts: the
// answers come while the prompt waits, and the saver knows its picture.
// Whether it asked (the questions went to the terminal).
bool prepare_screen_saver();

// The saver's own time, in milliseconds from its start, at which the line
// drawn last was due: each frame draws once its pause is over, and a frame
// takes 3 ms at least. For tests.
long saver_time_ms();
