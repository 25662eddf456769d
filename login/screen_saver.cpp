#include "login/screen_saver.h"

// Graphics mode is not available yet: the saver returns at once.
void run_screen_saver() {}
