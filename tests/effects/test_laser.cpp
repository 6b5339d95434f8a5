#include <gtest/gtest.h>

#include <cmath>

#include "effects/laser.hpp"
#include "support/sentinel.hpp"

namespace {
constexpr pixel bg = 0x202020;
constexpr double two_pi = 6.283185307179586;
constexpr double K = 6.283185307179587e-05;
constexpr double Q = 0.01713472986300236;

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
    int count_inside(int x0, int y0, int w, int h, pixel v) const { return buf.count_inside(x0, y0, w, h, v); }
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

TEST_F(laser_test, setup_paints_background_and_builds_rainbow_from_angle_zero) {
    fresh_setup(341, 256, buf.at(85, 0));
    EXPECT_EQ(count_inside(85, 0, 341, 256, bg), 341 * 256);
    EXPECT_EQ(buf.changed_outside(85, 0, 341, 256), 0);
    const laser_state s = laser_peek();
    EXPECT_EQ(s.phi, 0.0);
    EXPECT_EQ(s.la_cnt, 0);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(s.laserpal[i], rainbow_from_0[i]) << i;
}

// The angle step is 0 through the first frame: 96 points on the vertical
// through the centre, point j (1..96) in colour j mod 48, a later point
// overwriting an earlier one on the same row.
TEST_F(laser_test, first_frame_is_a_vertical_line_below_the_centre) {
    fresh_setup(341, 256, buf.at(85, 0));
    laser_step(0, 0, 0, nullptr);
    const laser_state s = laser_peek();
    EXPECT_EQ(s.phi, 0.0);
    EXPECT_EQ(s.la_cnt, 96);

    pixel column[256];
    for (pixel& p : column) p = bg;
    for (int j = 1; j <= 96; ++j) {
        const int row = 128 + static_cast<int>(std::lrint(0.95 * std::sin((j - 1) * (two_pi / 288)) * 128));
        column[row] = s.laserpal[j % 48];
    }
    EXPECT_EQ(column[128], s.laserpal[1]);
    EXPECT_NE(column[250], bg);
    for (int y = 0; y < 256; ++y) {
        EXPECT_EQ(buf.get(85 + 170, y), column[y]) << "row " << y;
        if (y < 128 || y > 250) {
            EXPECT_EQ(column[y], bg) << "row " << y;
        }
    }
    EXPECT_EQ(count_inside(85, 0, 170, 256, bg), 170 * 256);
    EXPECT_EQ(count_inside(85 + 171, 0, 170, 256, bg), 170 * 256);
}

TEST_F(laser_test, counter_wraps_by_99999_at_frame_1042) {
    fresh_setup(341, 256, buf.at(85, 0));
    for (int f = 0; f < 1042; ++f) laser_step(0, 0, 0, nullptr);
    const laser_state before = laser_peek();
    EXPECT_EQ(before.la_cnt, 100032);
    laser_step(0, 0, 0, nullptr);
    const laser_state after = laser_peek();
    EXPECT_EQ(after.la_cnt, 33 + 96);
    // The frame starts with the step of n = 100032 and takes the step of
    // n = 96 once the wrapped counter reaches it, after 63 points.
    const double want = 63 * (Q * std::sin(100032 * K)) + 33 * (Q * std::sin(96 * K));
    const double turned = std::remainder(after.phi - before.phi, two_pi);
    EXPECT_NEAR(turned, want, 1e-12);
    // Past half the drift's period the step is negative, and a negative
    // angle is never wrapped.
    EXPECT_LT(after.phi, -two_pi);
}

TEST_F(laser_test, release_erases_the_whole_trail) {
    fresh_setup(341, 256, buf.at(85, 0));
    for (int f = 0; f < 40; ++f) laser_step(0, 0, 0, nullptr);
    EXPECT_LT(count_inside(85, 0, 341, 256, bg), 341 * 256 - 1000);
    laser_step(-1, 0, 0, nullptr);
    EXPECT_EQ(count_inside(85, 0, 341, 256, bg), 341 * 256);
    // Released: frames no longer draw.
    laser_step(0, 0, 0, nullptr);
    EXPECT_EQ(count_inside(85, 0, 341, 256, bg), 341 * 256);
}

TEST_F(laser_test, next_palette_starts_from_the_angle_the_last_run_left) {
    fresh_setup(341, 256, buf.at(85, 0));
    for (int f = 0; f < 30; ++f) laser_step(0, 0, 0, nullptr);
    laser_step(-1, 0, 0, nullptr);
    // 30 frames of 96 points, each turning by the drifting step, leave
    // the angle at about 4.3047.
    const double left = laser_peek().phi;
    EXPECT_NEAR(left, 4.304700816733688, 1e-9);
    laser_step(1, 128, 128, buf.at(256, 0));
    const laser_state s = laser_peek();
    EXPECT_EQ(s.phi, 0.0);
    struct entry { int i; pixel v; };
    const entry from_left[] = {{0, 0xE60B8F},  {1, 0xDB069F},  {12, 0x344EFE},
                               {24, 0x1AF571}, {36, 0xCCB202}, {47, 0xEF137E}};
    for (const entry& e : from_left)
        EXPECT_EQ(s.laserpal[e.i], e.v) << "entry " << e.i << std::hex << ": " << s.laserpal[e.i];
}
}  // namespace
