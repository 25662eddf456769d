// Small helpers shared by the tests: names for the cases of a table test,
// whole files read and written, and the lit pixels of a framebuffer.
#pragma once

#include <cctype>
#include <functional>
#include <string>

#include "graphics/canvas.h"

// Names a case of a table test after its `what`.
struct case_name {
    template <typename T>
    std::string operator()(const T& info) const
    {
        std::string name;
        for (char c : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }
};

// The bytes of the file at `path`; "<missing>" when it cannot be read.
std::string read_file(const std::string& path);

// Makes the file at `path` hold `bytes`, and only them.
void write_file(const std::string& path, const std::string& bytes);

// How many pixels of `frame` are not colour 0.
int lit_pixels(const frame_buffer& frame);

// Polls `holds` every 10 ms until it is true; false when `ms` passed first.
bool wait_until(const std::function<bool()>& holds, int ms);

// An ordinary user made for one test (useradd, with a group of its own and
// no home), removed again at the end; `made` is false where that cannot be
// done (not root, no useradd).
struct made_user {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;
    bool made = false;

    made_user();
    ~made_user();
    made_user(const made_user&) = delete;
    made_user& operator=(const made_user&) = delete;
};
