// Only for platform/confine.cpp until its include names platform/backend.h,
// the one thing it takes from here: the old header of every console and
// system service, now split by concern (keyboard.h, messages.h, files.h,
// program.h, backend.h). Include those; this header goes with that line.
#pragma once

#include "platform/backend.h"
