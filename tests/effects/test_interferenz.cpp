#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/interferenz.hpp"
#include "support/failing_alloc.hpp"
#include "support/sentinel.hpp"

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

// The centres of the first frame are cells (15, 55) and (71, 71); without
// the distance table every grey is two levels darker.
TEST_F(interferenz_test, first_frame_on_192_paints_190_with_known_greys) {
    const first_frame_case cases[] = {{true, 204, 177, 131}, {false, 202, 175, 129}};
    for (const first_frame_case& c : cases) {
        SCOPED_TRACE(c.table ? "table" : "no table");
        sentinel_buffer b;
        set_failing_alloc(c.table ? alloc_site::none : alloc_site::inter_distances);
        inter_step(1, 192, 192, b.at(160, 32), 1.0f);
        EXPECT_EQ(b.written_inside(160, 32, 192, 192), 0);  // set-up paints nothing
        inter_step(0, 0, 0, nullptr, 1.0f);
        EXPECT_EQ(cell_grey(b, 160, 32, 0, 0), c.corner);
        EXPECT_EQ(cell_grey(b, 160, 32, 15, 55), c.circling);
        EXPECT_EQ(cell_grey(b, 160, 32, 71, 71), c.fixed);
        EXPECT_EQ(b.written_inside(160, 32, 190, 190), 190 * 190);
        EXPECT_EQ(b.changed_outside(160, 32, 190, 190), 0);  // columns and rows 190, 191 kept
        inter_step(-1, 0, 0, nullptr, 0.0f);
    }
}

TEST_F(interferenz_test, release_gives_the_distance_table_back) {
    inter_step(1, 192, 192, buf.at(160, 32), 1.0f);
    inter_step(0, 0, 0, nullptr, 1.0f);
    const std::size_t held = heap_bytes();
    inter_step(-1, 0, 0, nullptr, 0.0f);
    const std::size_t now = heap_bytes();
    EXPECT_GE(held, now + 95 * 95 * sizeof(double)) << "of " << held << " bytes, " << now << " still held";
}

// Both paths compute the same distances by different means; every cell of
// the path without the table is two grey levels darker, frame after frame:
// on the sequence's regions, and on regions longer one way than the other
// and small enough that both centres sit near an edge, which the table
// path's sines, laid out by offset and by cell, must still follow. There is
// one instance, so each case plays the same frames on both paths in turn.
TEST_F(interferenz_test, path_without_table_is_two_levels_darker_everywhere) {
    struct comparison { region r; int frames; };
    const comparison cases[] = {
        {{256, 128, 128, 128}, 1}, {{256, 128, 128, 128}, 7}, {{256, 128, 128, 128}, 40}, {{160, 32, 192, 192}, 30},
        {{0, 0, 7, 7}, 30},        {{0, 0, 41, 15}, 30},      {{0, 0, 15, 61}, 30},       {{0, 0, 511, 9}, 30},
        {{500, 0, 9, 255}, 30},
    };
    for (const comparison& c : cases) {
        const region& g = c.r;
        SCOPED_TRACE(testing::Message() << g.w << "x" << g.h << ", " << c.frames << " frames");
        sentinel_buffer with, without;
        for (sentinel_buffer* b : {&with, &without}) {
            set_failing_alloc(b == &with ? alloc_site::none : alloc_site::inter_distances);
            inter_step(1, g.w, g.h, b->at(g.x, g.y), 1.0f);
            for (int f = 0; f < c.frames; ++f) inter_step(0, 0, 0, nullptr, f % 3 ? 1.0f : -1.0f);
        }
        const int cw = (g.w - 1) / 2, ch = (g.h - 1) / 2;
        int off = 0;
        for (int r = 0; r < ch; ++r)
            for (int col = 0; col < cw; ++col) {
                const int a = cell_grey(with, g.x, g.y, col, r), b = cell_grey(without, g.x, g.y, col, r);
                if (a < 0 || b < 0 || a - b != 2) ++off;
            }
        EXPECT_EQ(off, 0);
        EXPECT_EQ(with.changed_outside(g.x, g.y, 2 * cw, 2 * ch), 0);
        EXPECT_EQ(without.changed_outside(g.x, g.y, 2 * cw, 2 * ch), 0);
    }
}

struct small_case {
    int w, h;
};

// Below three cells either way nothing is painted.
TEST_F(interferenz_test, regions_below_three_cells_paint_nothing) {
    const small_case cases[] = {{1, 1}, {2, 192}, {192, 1}, {3, 3}, {4, 100}, {100, 5}, {6, 6}, {6, 7}, {7, 6}};
    for (const small_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        sentinel_buffer b;
        inter_step(1, c.w, c.h, b.at(200, 40), 1.0f);
        for (int f = 0; f < 3; ++f) inter_step(0, 0, 0, nullptr, 1.0f);
        EXPECT_EQ(b.written_inside(0, 0, 512, 256), 0);
    }
    // Seven pixels give three cells: painted.
    inter_step(1, 7, 7, buf.at(200, 40), 1.0f);
    inter_step(0, 0, 0, nullptr, 1.0f);
    EXPECT_EQ(buf.written_inside(200, 40, 7, 7), 36);
}

// After 100 frames at p the circling centre has turned p * 100 / 54 turns
// and the second wavelength shrunk by 1.015^100 while p is above 0.1 (the
// float 0.1 is not), grown by it otherwise. The 101st frame on the scene's
// region, as a build whose frames match the committed hashes painted it:
// the greys of the corner cell and of the first frame's two centres, and
// the whole region's hash.
TEST_F(interferenz_test, hundred_frames_move_phase_and_second_wavelength) {
    struct after_100 {
        float p;
        int corner, circling, fixed;
        std::uint64_t hash;
    };
    const after_100 cases[] = {
        {1.0f, 206, 109, 151, 0x7e2992ac099c7d55},  {-1.0f, 156, 159, 167, 0x02dfaacf7ed5adb5},
        {0.1f, 172, 126, 162, 0x6a755129aec178d5},  {0.0f, 140, 187, 131, 0x0d16ee50a61545d5},
        {0.11f, 231, 77, 165, 0xcd887c2b92e0e2d5},
    };
    for (const after_100& c : cases) {
        SCOPED_TRACE(c.p);
        sentinel_buffer b;
        inter_step(1, 192, 192, b.at(160, 32), 1.0f);
        for (int f = 0; f <= 100; ++f) inter_step(0, 0, 0, nullptr, c.p);
        EXPECT_EQ(cell_grey(b, 160, 32, 0, 0), c.corner);
        EXPECT_EQ(cell_grey(b, 160, 32, 15, 55), c.circling);
        EXPECT_EQ(cell_grey(b, 160, 32, 71, 71), c.fixed);
        EXPECT_EQ(b.hash_inside(160, 32, 192, 192), c.hash);
        inter_step(-1, 0, 0, nullptr, 0.0f);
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
    sentinel_buffer reused;
    inter_step(1, 128, 128, reused.at(256, 128), 1.0f);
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
    const char* err;
};

TEST_F(interferenz_test, too_wide_region_reports_and_never_paints) {
    const wide_case cases[] = {
        {3998, ""},
        {3999, "Interferenz - zuwenig Speicher vorbereitet.\n"},
        {100000, "Interferenz - zuwenig Speicher vorbereitet.\n"},
    };
    for (const wide_case& c : cases) {
        SCOPED_TRACE(c.w);
        // One row: no cells, so even the accepted width paints nothing.
        testing::internal::CaptureStderr();
        inter_step(1, c.w, 1, buf.at(0, 0), 1.0f);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        for (int f = 0; f < 3; ++f) inter_step(0, 0, 0, nullptr, 1.0f);
        EXPECT_EQ(buf.written_inside(0, 0, 512, 256), 0);
    }
    // Nothing set up at all: a frame must not dereference anything.
    inter_step(1, 5000, 5000, nullptr, 1.0f);
    inter_step(0, 0, 0, nullptr, 1.0f);
}
}  // namespace
