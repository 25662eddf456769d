// The seccomp allowlist of each confinement profile, for platform/confine.cpp
// alone: which system calls a confined program still makes.
#pragma once

#include "platform/confine.h"

// Under the sanitizers (a Debug build with KORVANE_SANITIZE): their runtime
// reads the process's own /proc files to report, and to find leaks at the
// end (with a helper that traces the program).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Puts the allowlist of `profile` in force: the calls it names allowed, the
// ones confinement is about refused with EPERM, any other failing with
// ENOSYS; ioctl allowed for the requests the profile names, any other
// refused with EPERM. No new privileges must be set before. 0 or errno.
int restrict_calls(confine_profile profile);
