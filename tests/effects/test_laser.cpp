#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "effects/laser.hpp"
#include "support/sentinel.hpp"

namespace {
constexpr pixel bg = 0x202020;

class laser_test : public ::testing::Test {
protected:
    void TearDown() override { laser_step(-1, 0, 0, nullptr); }
    // Set-up leaves the angle at 0, so a second set-up builds the palette
    // from 0 whatever ran before.
    void fresh_setup(int w, int h, pixel* target) {
        laser_step(1, w, h, target);
        laser_step(-1, 0, 0, nullptr);
        laser_step(1, w, h, target);
    }
    // The lit pixels of column x from row y down, in row order.
    std::vector<pixel> lit_below(int x, int y) const {
        std::vector<pixel> lit;
        for (; y < screen_h; ++y)
            if (buf.get(x, y) != bg) lit.push_back(buf.get(x, y));
        return lit;
    }
    sentinel_buffer buf;
};

// The rainbow built from angle 0: red, green and blue swing through sines
// 0.667 pi apart, a 24th of a turn per entry.
constexpr pixel rainbow_from_0[48] = {
    0x1280EE, 0x0B91E5, 0x05A1DA, 0x02B1CD, 0x01BFBF, 0x02CDB0, 0x05DAA1, 0x0BE590,
    0x12EE80, 0x1BF56F, 0x26FB5F, 0x33FE4F, 0x40FF40, 0x4FFE33, 0x5FFB26, 0x6FF51B,
    0x80EE12, 0x90E50B, 0xA1DA05, 0xB0CD02, 0xBFC001, 0xCDB102, 0xDAA105, 0xE5910B,
    0xEE8012, 0xF56F1B, 0xFB5F26, 0xFE4F33, 0xFF4141, 0xFE3350, 0xFB265F, 0xF51B70,
    0xEE1280, 0xE50B91, 0xDA05A1, 0xCD02B1, 0xC001C0, 0xB102CD, 0xA105DA, 0x910BE5,
    0x8012EE, 0x701BF5, 0x5F26FB, 0x5033FE, 0x4140FF, 0x334FFE, 0x265FFB, 0x1B6FF5,
};

TEST_F(laser_test, setup_fills_the_region_dark_grey_and_nothing_else) {
    fresh_setup(341, 256, buf.at(85, 0));
    EXPECT_EQ(buf.count_inside(85, 0, 341, 256, bg), 341 * 256);
    EXPECT_EQ(buf.changed_outside(85, 0, 341, 256), 0);
}

// The angle step is 0 through the first frame: 96 points on the vertical
// through the centre (column 170 of the region), from row 128 down to row
// 250 and a little way back, point j in colour j mod 48. Down from the
// centre the rows show the whole rainbow from angle 0 in order, entry 1
// first; later points on the way back cover some of the lowest.
TEST_F(laser_test, first_frame_draws_the_rainbow_down_the_vertical_below_the_centre) {
    fresh_setup(341, 256, buf.at(85, 0));
    laser_step(0, 0, 0, nullptr);
    const int centre = 85 + 170;
    EXPECT_EQ(buf.count_inside(85, 0, 170, 256, bg), 170 * 256);
    EXPECT_EQ(buf.count_inside(centre + 1, 0, 170, 256, bg), 170 * 256);
    EXPECT_EQ(buf.count_inside(centre, 0, 1, 128, bg), 128);
    EXPECT_NE(buf.get(centre, 128), bg);
    EXPECT_NE(buf.get(centre, 250), bg);
    EXPECT_EQ(buf.count_inside(centre, 251, 1, 5, bg), 5);

    const std::vector<pixel> lit = lit_below(centre, 128);
    ASSERT_GE(lit.size(), 48u);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(lit[i], rainbow_from_0[(i + 1) % 48]) << "lit pixel " << i;
    for (const pixel p : lit)
        EXPECT_NE(std::find(std::begin(rainbow_from_0), std::end(rainbow_from_0), p), std::end(rainbow_from_0));
}

// The counter wraps by 99999 at the start of frame 1042, from 100032 to 33.
// On a one-pixel region every point lands on the same pixel, which shows
// the colour of each frame's last point, entry n mod 48 of the counter n it
// ends on: entry 0 while frames end on multiples of 96, entry 33 after the
// wrap (a wrap by 100000 would show 32, no wrap 0).
TEST_F(laser_test, counter_wraps_by_99999_at_frame_1042) {
    fresh_setup(1, 1, buf.at(7, 3));
    for (int f = 0; f < 1042; ++f) {
        laser_step(0, 0, 0, nullptr);
        ASSERT_EQ(buf.get(7, 3), rainbow_from_0[0]) << "frame " << f;
    }
    for (int f = 1042; f < 1045; ++f) {
        laser_step(0, 0, 0, nullptr);
        EXPECT_EQ(buf.get(7, 3), rainbow_from_0[33]) << "frame " << f;
    }
    EXPECT_EQ(buf.changed_outside(7, 3, 1, 1), 0);
}

// Across the wrap the angle step comes from n = 100032 for the first 63
// points of frame 1042, from n = 96 for the rest, and changes in mid-frame
// from then on. The trail on the scene's region just before, after and one
// frame after that frame, as a build whose frames match the committed
// hashes drew it.
TEST_F(laser_test, the_trail_across_the_counter_wrap) {
    fresh_setup(341, 256, buf.at(85, 0));
    for (int f = 0; f < 1041; ++f) laser_step(0, 0, 0, nullptr);
    const std::uint64_t stated[] = {0xa3da0dd4542eaf82, 0x10b568c226a4910c, 0x010f1e11980551ba};  // frames 1041 to 1043
    for (int f = 1041; f <= 1043; ++f) {
        laser_step(0, 0, 0, nullptr);
        EXPECT_EQ(buf.hash_inside(85, 0, 341, 256), stated[f - 1041]) << "frame " << f;
    }
    EXPECT_EQ(buf.changed_outside(85, 0, 341, 256), 0);
}

TEST_F(laser_test, release_erases_the_whole_trail) {
    fresh_setup(341, 256, buf.at(85, 0));
    for (int f = 0; f < 40; ++f) laser_step(0, 0, 0, nullptr);
    EXPECT_LT(buf.count_inside(85, 0, 341, 256, bg), 341 * 256 - 1000);
    laser_step(-1, 0, 0, nullptr);
    EXPECT_EQ(buf.count_inside(85, 0, 341, 256, bg), 341 * 256);
    // Released: frames no longer draw.
    laser_step(0, 0, 0, nullptr);
    EXPECT_EQ(buf.count_inside(85, 0, 341, 256, bg), 341 * 256);
}

// 30 frames leave the angle at about 4.3047; the next set-up's rainbow
// starts there, and its first frame shows it down the centre of the region
// (the mosaic's tile, centre column 64).
TEST_F(laser_test, next_palette_starts_from_the_angle_the_last_run_left) {
    fresh_setup(341, 256, buf.at(85, 0));
    for (int f = 0; f < 30; ++f) laser_step(0, 0, 0, nullptr);
    laser_step(-1, 0, 0, nullptr);
    laser_step(1, 128, 128, buf.at(256, 0));
    laser_step(0, 0, 0, nullptr);
    struct entry { int row; int i; pixel v; };
    const entry from_left[] = {{64, 1, 0xDB069F},  {78, 12, 0x344EFE}, {93, 24, 0x1AF571},
                               {106, 36, 0xCCB202}, {115, 47, 0xEF137E}, {116, 0, 0xE60B8F}};
    for (const entry& e : from_left)
        EXPECT_EQ(buf.get(256 + 64, e.row), e.v) << "row " << e.row << ", entry " << e.i;
    const std::vector<pixel> lit = lit_below(256 + 64, 0);
    const std::set<pixel> colours(lit.begin(), lit.end());
    for (const pixel p : rainbow_from_0) EXPECT_EQ(colours.count(p), 0u) << std::hex << p;
}

// Past the counter's wrap the step is negative and the angle ends far below
// 0, where the next rainbow starts as well. Entry 0 of that rainbow shows
// on a one-pixel region, which every point of a frame lands on.
TEST_F(laser_test, a_run_past_the_wrap_carries_its_angle_to_the_next_palette) {
    struct run { int frames; pixel entry0; };
    for (const run r : {run{30, 0xE60B8F}, run{2000, 0xB5C902}}) {
        SCOPED_TRACE(r.frames);
        fresh_setup(341, 256, buf.at(85, 0));
        for (int f = 0; f < r.frames; ++f) laser_step(0, 0, 0, nullptr);
        laser_step(-1, 0, 0, nullptr);
        laser_step(1, 1, 1, buf.at(7, 3));
        laser_step(0, 0, 0, nullptr);
        EXPECT_EQ(buf.get(7, 3), r.entry0) << std::hex << buf.get(7, 3);
        laser_step(-1, 0, 0, nullptr);
    }
}
}  // namespace
