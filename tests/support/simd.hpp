#pragma once
#include <gtest/gtest.h>

#include <string>

#include "base/cpu.hpp"
#include "support/sentinel.hpp"

// A suite that runs once per vector width, the plain loops first. A width
// the processor lacks runs as the widest it has.
struct per_simd_level : testing::TestWithParam<simd> {
    void SetUp() override { pin_simd_level(GetParam()); }
    void TearDown() override { unpin_simd_level(); }
};

inline auto every_simd_level() { return testing::Values(simd::plain, simd::baseline, simd::wide, simd::wider); }

inline std::string simd_param_name(const testing::TestParamInfo<simd>& i) { return simd_name(i.param); }

// The lanes harness. A row of a lane table is one effect drawn on one region
// for some frames: draw sets the effect up at the region of b, draws, keeps
// what the row shows (appending the region's pixels to out) and releases.
// Every fast path must paint what its plain loop paints, so each row is
// drawn at the plain loops and at each level, each in a copy of this
// process forked at the same point: every run meets the same carried state,
// the generators' included, and a level picks its paths at the set-up.
struct lane_row {
    const char* effect;
    region r;
    int frames;
    void (*draw)(const lane_row& row, sentinel_buffer& b, std::string& out);
};

// What row's draw kept, drawn at level s.
std::string lanes_drawn_at(simd s, const lane_row& row);

// The pixels of r in b, appended to out.
void keep_region(const sentinel_buffer& b, const region& r, std::string& out);

// Checks row at level s against the plain loops, naming the first pixel
// kept that differs.
void expect_lanes_paint_the_plain_loops(const lane_row& row, simd s);
