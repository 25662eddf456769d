// Measures the cost of a line in the graphics kernel's framebuffer: the
// saver's kind of line (random ends over the 640x480 VGA picture) drawn and
// then erased, with the coverage counts off (memory device) and on, as the
// terminal device keeps them for braille cells at 80x24 and 200x60 and for
// half blocks at 80x24. Prints the time a plotted pixel costs. The wakes_*
// figures are the saver's way: a few lines at a time from cold caches.
//
//   line_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "graphics/cells.h"
#include "graphics/graphics.h"
#include "graphics/memory.h"

namespace {

constexpr int LINES = 256;

struct line_ends {
    int xa, ya, xb, yb;
};

// Random lines, the same on every run.
struct line_set {
    line_ends lines[LINES];
    long pixels;  // plotted by drawing them all once
};

line_set make_lines()
{
    line_set set{};
    std::uint32_t seed = 12345;
    auto next = [&seed](int bound) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(bound));
    };
    for (line_ends& l : set.lines) {
        l = {next(640), next(480), next(640), next(480)};
        int dx = l.xb > l.xa ? l.xb - l.xa : l.xa - l.xb;
        int dy = l.yb > l.ya ? l.yb - l.ya : l.ya - l.yb;
        set.pixels += (dx > dy ? dx : dy) + 1;
    }
    return set;
}

cell_layout layout{};

// Opens VGA on the memory device; with cells_across > 0, keeps coverage
// counts for that layout as the terminal device would.
void open_vga(int kind, int cells_across, int cells_down)
{
    registerfarbgidriver(&egavga_driver);
    initgraph(ADAPTER_VGA, VGA_HIGH, "");
    // The memory device hands the framebuffer out read-only; the kernel's
    // own is writable, and the counts live in it.
    frame_buffer& frame = const_cast<frame_buffer&>(*memory_frame());
    if (cells_across > 0) {
        make_layout(layout, kind, cells_across, cells_down, frame);
        count_coverage(frame, layout);
    }
}

// Draws `drawn` in `colour`, then erases `erased` in colour 0.
void draw_then_erase(int colour, const line_ends& drawn, const line_ends& erased)
{
    setcolor(colour);
    line(drawn.xa, drawn.ya, drawn.xb, drawn.yb);
    setcolor(0);
    line(erased.xa, erased.ya, erased.xb, erased.yb);
}

// A counter of the time each of `count` things (pixels, lines) took.
benchmark::Counter time_each(double count)
{
    return benchmark::Counter(count * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each iteration draws every line in a colour and erases it in colour 0.
void draw_and_erase(benchmark::State& state, int kind, int cells_across, int cells_down)
{
    static const line_set set = make_lines();
    open_vga(kind, cells_across, cells_down);
    int colour = 1;
    for (auto _ : state) {
        for (const line_ends& l : set.lines)
            draw_then_erase(colour, l, l);
        colour = colour % 15 + 1;
    }
    closegraph();
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ns_per_pixel"] = time_each(2.0 * static_cast<double>(set.pixels) * iterations);
    state.counters["ns_per_line"] = time_each(2.0 * LINES * iterations);
}

// The saver's way: a few lines drawn and a few erased at each wake, with
// the caches emptied in between (the program sleeps, others run). Each
// iteration is one wake: three lines drawn, three lines erased, elsewhere.
void wakes(benchmark::State& state, int kind, int cells_across, int cells_down)
{
    static const line_set set = make_lines();
    static std::vector<char> other(16 << 20);
    open_vga(kind, cells_across, cells_down);
    int next = 0;
    int colour = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < other.size(); i += 64)
            other[i] = static_cast<char>(other[i] + 1);
        benchmark::DoNotOptimize(other.data());
        state.ResumeTiming();
        for (int k = 0; k < 3; ++k, next = (next + 1) % LINES)
            draw_then_erase(colour, set.lines[next], set.lines[(next + LINES / 2) % LINES]);
        colour = colour % 15 + 1;
    }
    closegraph();
    state.counters["ns_per_line"] = time_each(6.0 * static_cast<double>(state.iterations()));
}

void lines_without_counts(benchmark::State& state) { draw_and_erase(state, CELLS_BRAILLE, 0, 0); }
void lines_braille_80x24(benchmark::State& state) { draw_and_erase(state, CELLS_BRAILLE, 80, 24); }
void lines_braille_200x60(benchmark::State& state) { draw_and_erase(state, CELLS_BRAILLE, 200, 60); }
void lines_halves_80x24(benchmark::State& state) { draw_and_erase(state, CELLS_HALVES, 80, 24); }

void wakes_braille_80x24(benchmark::State& state) { wakes(state, CELLS_BRAILLE, 80, 24); }
void wakes_braille_200x60(benchmark::State& state) { wakes(state, CELLS_BRAILLE, 200, 60); }

}  // namespace

BENCHMARK(lines_without_counts);
BENCHMARK(lines_braille_80x24);
BENCHMARK(lines_braille_200x60);
BENCHMARK(lines_halves_80x24);
BENCHMARK(wakes_braille_80x24);
BENCHMARK(wakes_braille_200x60);

BENCHMARK_MAIN();
