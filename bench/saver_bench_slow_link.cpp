// saver_bench behind a slow link: key to prompt with kitty images, sixel
// images and braille cells, and cmatrix's time from its 'q' to its last output.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/saver_bench.h"

namespace saver_bench {

namespace {

// Behind a slow link: what the terminal reads a second, and the longest key
// to prompt.
constexpr double LINK_BYTES_PER_SECOND = 32 * 1024;
constexpr double SLOW_KEY_GOAL_MS = 500;
constexpr int SLOW_RUN_MS = 4000;  // the saver runs this long before the key

// Milliseconds from a key to the prompt behind the slow link, the saver
// shown in the picture the answer asks for; -1 when it did not come in 30 s.
double slow_key_to_prompt(const options& o, const std::string& folder, const std::string& answer,
                          const std::string& picture)
{
    pty_session login(o.login, {"x"}, {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga", "TERM=" + o.term,
                                       "KORVANE_PICTURE=" + picture},
                      60, 200);
    slow_terminal link(login, LINK_BYTES_PER_SECOND, answer);
    link.read_for(SLOW_RUN_MS);
    const std::size_t from = login.screen.size();
    const double start = now_seconds();
    login.type("\x1b[A");
    if (!link.read_for(30000, "login: ", from))
        return -1;
    if (std::getenv("SLOW_DEBUG") != nullptr)
        std::printf("    %zu bytes read before the key, %zu after\n", from, login.screen.size() - from);
    return (now_seconds() - start) * 1000.0;
}

// cmatrix behind the same link: milliseconds from its 'q' until it ended
// and the last of its output was read; -1 when not in 60 s.
double slow_cmatrix_end(const std::string& folder)
{
    (void)folder;
    pty_session matrix(CMATRIX, {}, {"LANG=C.UTF-8", "TERM=xterm-256color"}, 60, 200);
    slow_terminal link(matrix, LINK_BYTES_PER_SECOND, "");
    link.read_for(SLOW_RUN_MS);
    const double start = now_seconds();
    matrix.type("q");
    for (double waited = 0; waited < 60 && !link.ended; waited = now_seconds() - start)
        link.read_for(50);
    return link.ended ? (now_seconds() - start) * 1000.0 : -1;
}

}  // namespace

// Key to prompt at 200x60 behind a 32 KB/s link, for each picture; true
// when every one is within SLOW_KEY_GOAL_MS.
bool slow_link_runs(const options& o, const std::string& folder)
{
    const std::string plain = "\x1b[?62;1;6;22c";
    const struct {
        const char* name;
        std::string answer;
        const char* picture;
    } pictures[] = {
        {"kitty", "\x1b_Gi=31;OK\x1b\\" + plain, "pixels"},
        {"sixel", "\x1b[?63;1;2;4;6;9;15;16;22;28c", "pixels"},
        {"cells", plain, "braille"},
    };
    std::printf("Behind a link of %.0f KB/s, 200x60, the saver run %d ms: key to prompt\n", LINK_BYTES_PER_SECOND / 1024,
                SLOW_RUN_MS);
    bool met = true;
    for (const auto& p : pictures) {
        std::vector<double> samples;
        for (int round = 0; round < o.rounds; ++round)
            samples.push_back(slow_key_to_prompt(o, folder, p.answer, p.picture));
        std::sort(samples.begin(), samples.end());
        const bool ok = samples.front() >= 0 && samples.back() <= SLOW_KEY_GOAL_MS;
        met = met && ok;
        if (samples.front() < 0)
            measured_nothing(std::string("behind the slow link, ") + p.name, "no prompt within 30 s of the key");
        else
            std::printf("  %-8s worst %.0f ms of %d (goal <= %.0f ms %s)\n", p.name, samples.back(), o.rounds,
                        SLOW_KEY_GOAL_MS, verdict(ok));
    }
    if (!o.with_cmatrix)
        return met;
    const double matrix_end = slow_cmatrix_end(folder);
    if (matrix_end < 0)
        measured_nothing("behind the slow link, cmatrix", "it did not end within 60 s of its 'q'");
    else
        std::printf("  %-8s %.0f ms from 'q' to its last output\n", "cmatrix", matrix_end);
    return met;
}

}  // namespace saver_bench
