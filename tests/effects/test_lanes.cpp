#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "effects/apfelmann.hpp"
#include "effects/fire.hpp"
#include "effects/interferenz.hpp"
#include "effects/plasma.hpp"
#include "support/simd.hpp"

// Every effect with lanes, each fast path against its plain loop at every
// level: on the sequence's regions and on odd sizes whose rows end part way
// through a register or a batch of them.
namespace {
// Every 20th frame and the last; then, set up again, a frame that shows the
// generator state the run left.
void draw_fire(const lane_row& row, sentinel_buffer& b, std::string& out) {
    const region& r = row.r;
    fire_step(1, r.w, r.h, b.at(r.x, r.y));
    for (int n = 1; n <= row.frames; ++n) {
        fire_step(n == row.frames ? -1 : 0, 0, 0, nullptr);
        if (n % 20 == 0 || n == row.frames) keep_region(b, r, out);
    }
    fire_step(1, r.w, r.h, b.at(r.x, r.y));
    for (int n = 0; n < 3; ++n) fire_step(0, 0, 0, nullptr);
    fire_step(-1, 0, 0, nullptr);
    keep_region(b, r, out);
}

// Offsets round the palette, at a column that leaves the stores unaligned.
void draw_plasma(const lane_row& row, sentinel_buffer& b, std::string& out) {
    const region& r = row.r;
    plasma_step(1, r.w, r.h, b.at(r.x, r.y), 240);
    for (const int p : {0, 1, 77, 255, 269}) {
        plasma_step(0, 0, 0, nullptr, p);
        keep_region(b, r, out);
    }
    plasma_step(-1, 0, 0, nullptr, 0);
}

// Every tenth frame and the last, the circling centre turning both ways; a
// long run shrinks the second wavelength until its sines are NaN, and keeps
// its last frame only.
void draw_interferenz(const lane_row& row, sentinel_buffer& b, std::string& out) {
    const region& r = row.r;
    const bool long_run = row.frames > 100;
    inter_step(1, r.w, r.h, b.at(r.x, r.y), 1.0f);
    for (int f = 1; f <= row.frames; ++f) {
        inter_step(0, 0, 0, nullptr, f % 4 || long_run ? 1.0f : -1.0f);
        if ((f % 10 == 0 && !long_run) || f == row.frames) keep_region(b, r, out);
    }
    inter_step(-1, 0, 0, nullptr, 0.0f);
}

// Views where neighbouring counts differ widely and where they hardly do,
// round two of the zoom's centres; the regions' queued cells leave lanes
// spare and overflow the queue.
void draw_apfelmann(const lane_row& row, sentinel_buffer& b, std::string& out) {
    const region& r = row.r;
    apfel_step(1, r.w, r.h, b.at(r.x, r.y), 1.0f);
    for (const float v : {1.0f, 0.05f, 0.002f, 0.3f, 0.7f}) {
        apfel_step(0, 0, 0, nullptr, v);
        keep_region(b, r, out);
    }
    apfel_step(1, r.w, r.h, b.at(r.x, r.y), -42.0f);
    for (const float v : {0.01f, 1.5f}) {
        apfel_step(0, 0, 0, nullptr, v);
        keep_region(b, r, out);
    }
}

const lane_row rows[] = {
    {"fire", {186, 48, 140, 160}, 100, draw_fire},
    {"fire", {0, 128, 128, 128}, 100, draw_fire},
    {"fire", {0, 0, 512, 256}, 100, draw_fire},
    {"fire", {0, 0, 256, 128}, 100, draw_fire},
    {"fire", {5, 7, 77, 90}, 100, draw_fire},
    {"fire", {3, 3, 17, 40}, 100, draw_fire},
    {"fire", {100, 100, 2, 2}, 100, draw_fire},
    {"fire", {509, 250, 3, 6}, 100, draw_fire},
    {"plasma", {3, 5, 128, 128}, 5, draw_plasma},
    {"plasma", {3, 5, 37, 41}, 5, draw_plasma},
    {"plasma", {3, 5, 6, 6}, 5, draw_plasma},
    {"plasma", {3, 5, 2, 2}, 5, draw_plasma},
    {"plasma", {3, 5, 1, 1}, 5, draw_plasma},
    {"interference", {160, 32, 192, 192}, 60, draw_interferenz},
    {"interference", {256, 128, 128, 128}, 60, draw_interferenz},
    {"interference", {0, 0, 7, 7}, 30, draw_interferenz},
    {"interference", {0, 0, 41, 15}, 30, draw_interferenz},
    {"interference", {0, 0, 15, 61}, 30, draw_interferenz},
    {"interference", {0, 0, 511, 9}, 30, draw_interferenz},
    {"interference", {500, 0, 9, 255}, 30, draw_interferenz},
    {"interference", {3, 5, 23, 19}, 60000, draw_interferenz},
    {"mandelbrot", {0, 0, 224, 224}, 7, draw_apfelmann},
    {"mandelbrot", {0, 0, 512, 256}, 7, draw_apfelmann},
    {"mandelbrot", {384, 128, 128, 128}, 7, draw_apfelmann},
    {"mandelbrot", {1, 3, 31, 17}, 7, draw_apfelmann},
    {"mandelbrot", {0, 0, 30, 14}, 7, draw_apfelmann},
    {"mandelbrot", {0, 0, 4, 4}, 7, draw_apfelmann},
};

using lane_param = std::tuple<const lane_row*, simd>;
struct lanes : testing::TestWithParam<lane_param> {};

std::string lane_name(const testing::TestParamInfo<lane_param>& i) {
    const lane_row& r = *std::get<0>(i.param);
    return std::string(r.effect) + "_" + std::to_string(r.r.w) + "x" + std::to_string(r.r.h) + "_" +
           simd_name(std::get<1>(i.param));
}

std::vector<const lane_row*> all_rows() {
    std::vector<const lane_row*> v;
    for (const lane_row& r : rows) v.push_back(&r);
    return v;
}

INSTANTIATE_TEST_SUITE_P(each, lanes,
                         testing::Combine(testing::ValuesIn(all_rows()),
                                          testing::Values(simd::baseline, simd::wide, simd::wider)),
                         lane_name);

TEST_P(lanes, as_plain) {
    expect_lanes_paint_the_plain_loops(*std::get<0>(GetParam()), std::get<1>(GetParam()));
}
}  // namespace
