// The idle screen saver of the login prompt.
#pragma once

// Shows the line animation until a keystroke, removes that keystroke whole
// and returns with the console in text mode; returns at once, drawing nothing
// and removing nothing, when graphics mode cannot be used.
void run_screen_saver();
