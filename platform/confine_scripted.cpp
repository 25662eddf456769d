// The confinement of the scripted platform (platform/confine.h): the
// dialogues run inside the test's own process, and nothing is confined.
// Not linked into the programs (platform/confine.cpp is theirs).
#include <cstdio>

#include "platform/confine.h"

void confine_program(int, confine_profile, const char*, const char*) {}

void describe_confinement(char* text, std::size_t room) { std::snprintf(text, room, "confinement: none (scripted)"); }
