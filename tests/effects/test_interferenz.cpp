#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/failing_alloc.hpp"
#include "effects/interferenz.hpp"
#include "support/sentinel.hpp"
#include "support/simd.hpp"

namespace {
class interferenz_test : public ::testing::Test {
protected:
    void TearDown() override {
        inter_step(-1, 0, 0, nullptr, 0.0f);
        set_failing_alloc(alloc_site::none);
    }
    sentinel_buffer buf;
};

// Grey of cell (c, r) of a region at (x0, y0); -1 unless all four pixels agree
// on a grey.
int cell_grey(const sentinel_buffer& b, int x0, int y0, int c, int r) {
    const int x = x0 + 2 * c, y = y0 + 2 * r;
    const pixel v = b.get(x, y);
    if (b.get(x + 1, y) != v || b.get(x, y + 1) != v || b.get(x + 1, y + 1) != v) return -1;
    if (v != (v & 0xFF) * 0x010101u) return -1;
    return static_cast<int>(v & 0xFF);
}

struct first_frame_case {
    bool table;
    int corner, circling, fixed;  // greys of cells (0, 0), (15, 55), (71, 71)
};

TEST_F(interferenz_test, first_frame_on_192_paints_190_with_known_greys) {
    const first_frame_case cases[] = {{true, 204, 177, 131}, {false, 202, 175, 129}};
    for (const first_frame_case& c : cases) {
        SCOPED_TRACE(c.table ? "table" : "no table");
        sentinel_buffer b;
        set_failing_alloc(c.table ? alloc_site::none : alloc_site::inter_distances);
        inter_step(1, 192, 192, b.at(160, 32), 1.0f);
        EXPECT_EQ(inter_peek().table, c.table);
        EXPECT_EQ(b.written_inside(160, 32, 192, 192), 0);  // set-up paints nothing
        inter_step(0, 0, 0, nullptr, 1.0f);
        EXPECT_EQ(cell_grey(b, 160, 32, 0, 0), c.corner);
        EXPECT_EQ(cell_grey(b, 160, 32, 15, 55), c.circling);
        EXPECT_EQ(cell_grey(b, 160, 32, 71, 71), c.fixed);
        EXPECT_EQ(b.written_inside(160, 32, 190, 190), 190 * 190);
        EXPECT_EQ(b.changed_outside(160, 32, 190, 190), 0);  // columns and rows 190, 191 kept
        inter_step(-1, 0, 0, nullptr, 0.0f);
        EXPECT_FALSE(inter_peek().table);
    }
}

// Both paths compute the same distances by different means; every cell of
// the path without the table is two grey levels darker, frame after frame.
TEST_F(interferenz_test, path_without_table_is_two_levels_darker_everywhere) {
    sentinel_buffer with, without;
    // There is one instance, so each comparison replays the same frames on
    // both paths one after the other.
    for (int frames : {1, 7, 40}) {
        SCOPED_TRACE(frames);
        set_failing_alloc(alloc_site::none);
        inter_step(1, 128, 128, with.at(256, 128), 1.0f);
        for (int f = 0; f < frames; ++f) inter_step(0, 0, 0, nullptr, f % 3 ? 1.0f : -1.0f);
        set_failing_alloc(alloc_site::inter_distances);
        inter_step(1, 128, 128, without.at(256, 128), 1.0f);
        for (int f = 0; f < frames; ++f) inter_step(0, 0, 0, nullptr, f % 3 ? 1.0f : -1.0f);
        int off = 0;
        for (int r = 0; r < 63; ++r)
            for (int c = 0; c < 63; ++c) {
                const int a = cell_grey(with, 256, 128, c, r), b = cell_grey(without, 256, 128, c, r);
                if (a < 0 || b < 0 || a - b != 2) ++off;
            }
        EXPECT_EQ(off, 0);
    }
}

// The table path reads its sines from tables laid out by offset and by cell;
// on regions longer one way than the other, and small enough that both
// centres sit near an edge, it must still be the fallback two levels brighter.
TEST_F(interferenz_test, both_paths_agree_on_oblong_regions) {
    struct oblong { int x, y, w, h; };
    const oblong regions[] = {{0, 0, 7, 7}, {0, 0, 41, 15}, {0, 0, 15, 61}, {0, 0, 511, 9}, {500, 0, 9, 255}};
    for (const oblong& g : regions) {
        SCOPED_TRACE(testing::Message() << g.w << "x" << g.h);
        sentinel_buffer with, without;
        for (sentinel_buffer* b : {&with, &without}) {
            set_failing_alloc(b == &with ? alloc_site::none : alloc_site::inter_distances);
            inter_step(1, g.w, g.h, b->at(g.x, g.y), 1.0f);
            for (int f = 0; f < 30; ++f) inter_step(0, 0, 0, nullptr, f % 4 ? 1.0f : -1.0f);
        }
        const int cw = (g.w - 1) / 2, ch = (g.h - 1) / 2;
        int off = 0;
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw; ++c) {
                const int a = cell_grey(with, g.x, g.y, c, r), b = cell_grey(without, g.x, g.y, c, r);
                if (a < 0 || b < 0 || a - b != 2) ++off;
            }
        EXPECT_EQ(off, 0);
    }
}

struct lane_case {
    int x, y, w, h, frames;
};

// Frames of the region drawn at width s, every tenth and the last; a long
// run only shrinks the wavelength and keeps its last frame.
std::vector<pixel> lane_frames(simd s, const lane_case& g) {
    pin_simd_level(s);
    sentinel_buffer b;
    std::vector<pixel> out;
    const bool long_run = g.frames > 100;
    inter_step(1, g.w, g.h, b.at(g.x, g.y), 1.0f);
    for (int f = 1; f <= g.frames; ++f) {
        inter_step(0, 0, 0, nullptr, f % 4 || long_run ? 1.0f : -1.0f);
        if ((f % 10 == 0 && !long_run) || f == g.frames) out.insert(out.end(), b.px.begin(), b.px.end());
    }
    inter_step(-1, 0, 0, nullptr, 0.0f);
    return out;
}

// The vector lanes paint what the plain loop paints: on the sequence's
// regions, on spans that end part way through a vector on either side of the
// circling centre, and where the second wavelength has shrunk so far that its
// sines are NaN.
struct interferenz_lanes : per_simd_level {};
INSTANTIATE_TEST_SUITE_P(instruction_sets, interferenz_lanes, every_simd_level(), simd_param_name);

TEST_P(interferenz_lanes, paint_what_the_plain_loop_paints) {
    const lane_case cases[] = {{160, 32, 192, 192, 60}, {256, 128, 128, 128, 60}, {0, 0, 7, 7, 30},
                               {0, 0, 41, 15, 30},      {0, 0, 15, 61, 30},       {0, 0, 511, 9, 30},
                               {500, 0, 9, 255, 30},    {3, 5, 23, 19, 60000}};
    for (const lane_case& g : cases) {
        SCOPED_TRACE(testing::Message() << g.w << "x" << g.h);
        const std::vector<pixel> want = lane_frames(simd::plain, g), got = lane_frames(GetParam(), g);
        EXPECT_TRUE(got == want);
    }
}

struct small_case {
    int w, h;
};

// Below three cells either way nothing is painted, yet the animation runs on.
TEST_F(interferenz_test, regions_below_three_cells_paint_nothing_and_still_animate) {
    const small_case cases[] = {{1, 1}, {2, 192}, {192, 1}, {3, 3}, {4, 100}, {100, 5}, {6, 6}, {6, 7}, {7, 6}};
    for (const small_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        sentinel_buffer b;
        inter_step(1, c.w, c.h, b.at(200, 40), 1.0f);
        const double lamb2 = inter_peek().lamb2;
        for (int f = 0; f < 3; ++f) inter_step(0, 0, 0, nullptr, 1.0f);
        EXPECT_EQ(b.written_inside(0, 0, 512, 256), 0);
        EXPECT_DOUBLE_EQ(inter_peek().phas1b, 3.0 / 54.0);
        EXPECT_DOUBLE_EQ(inter_peek().lamb2, lamb2 / (1.015 * 1.015 * 1.015));
    }
    // Seven pixels give three cells: painted.
    inter_step(1, 7, 7, buf.at(200, 40), 1.0f);
    inter_step(0, 0, 0, nullptr, 1.0f);
    EXPECT_EQ(buf.written_inside(200, 40, 7, 7), 36);
}

struct animation_case {
    float p;
    double lamb2_factor;  // after 100 frames
};

TEST_F(interferenz_test, hundred_frames_move_phase_and_second_wavelength) {
    const double shrink = std::pow(1.015, -100), grow = std::pow(1.015, 100);
    const animation_case cases[] = {
        {1.0f, shrink}, {-1.0f, grow}, {0.1f, grow}, {0.0f, grow}, {0.11f, shrink},
    };
    for (const animation_case& c : cases) {
        SCOPED_TRACE(c.p);
        inter_step(1, 192, 192, buf.at(160, 32), 1.0f);
        const inter_state start = inter_peek();
        EXPECT_EQ(start.phas1b, 0.0);
        EXPECT_NEAR(start.lamb1, 23.37, 1e-12);
        EXPECT_NEAR(start.lamb2, 42.845, 1e-12);
        for (int f = 0; f < 100; ++f) inter_step(0, 0, 0, nullptr, c.p);
        const inter_state end = inter_peek();
        EXPECT_NEAR(end.lamb2 / start.lamb2, c.lamb2_factor, 1e-12 * c.lamb2_factor);
        EXPECT_NEAR(end.phas1b, 100.0 * c.p / 54.0, 1e-12);
        EXPECT_EQ(end.lamb1, start.lamb1);
    }
}

// A new set-up forgets the old run: after release its first frame equals the
// first frame of a region set up afresh.
TEST_F(interferenz_test, release_then_setup_elsewhere_restarts) {
    sentinel_buffer fresh;
    inter_step(1, 128, 128, fresh.at(256, 128), 1.0f);
    inter_step(0, 0, 0, nullptr, 1.0f);

    inter_step(1, 192, 192, buf.at(160, 32), 1.0f);
    for (int f = 0; f < 25; ++f) inter_step(0, 0, 0, nullptr, 1.0f);
    inter_step(-1, 0, 0, nullptr, 0.0f);
    EXPECT_FALSE(inter_peek().set_up);
    sentinel_buffer reused;
    inter_step(1, 128, 128, reused.at(256, 128), 1.0f);
    EXPECT_EQ(inter_peek().phas1b, 0.0);
    EXPECT_NEAR(inter_peek().lamb2, 28.413, 1e-12);
    inter_step(0, 0, 0, nullptr, 1.0f);
    EXPECT_EQ(reused.px, fresh.px);

    // Frames after release leave the old region alone.
    inter_step(-1, 0, 0, nullptr, 0.0f);
    const std::vector<pixel> before = reused.px;
    inter_step(0, 0, 0, nullptr, 1.0f);
    EXPECT_EQ(reused.px, before);
}

struct wide_case {
    int w;
    bool set_up;
    const char* err;
};

TEST_F(interferenz_test, too_wide_region_reports_and_never_paints) {
    const wide_case cases[] = {
        {3998, true, ""},
        {3999, false, "Interferenz - zuwenig Speicher vorbereitet.\n"},
        {100000, false, "Interferenz - zuwenig Speicher vorbereitet.\n"},
    };
    for (const wide_case& c : cases) {
        SCOPED_TRACE(c.w);
        // One row: no cells, so even the accepted width paints nothing.
        testing::internal::CaptureStderr();
        inter_step(1, c.w, 1, buf.at(0, 0), 1.0f);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(inter_peek().set_up, c.set_up);
        for (int f = 0; f < 3; ++f) inter_step(0, 0, 0, nullptr, 1.0f);
        EXPECT_EQ(inter_peek().phas1b, c.set_up ? 3.0 / 54.0 : 0.0);
        EXPECT_EQ(buf.written_inside(0, 0, 512, 256), 0);
    }
    // Nothing set up at all: a frame must not dereference anything.
    inter_step(1, 5000, 5000, nullptr, 1.0f);
    inter_step(0, 0, 0, nullptr, 1.0f);
}
}  // namespace
