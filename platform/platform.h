// Left only for platform/confine.cpp, which takes console_utf8 from here; use
// backend.h, keyboard.h, messages.h, files.h or program.h. Goes with that line.
#pragma once

#include "platform/backend.h"
