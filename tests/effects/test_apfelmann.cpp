#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "effects/apfelmann.hpp"
#include "support/sentinel.hpp"

namespace {
constexpr pixel inside_colour = 0x542A2A;  // count 84
constexpr pixel outside_colour = 0x0000FF;  // count 0

// Red and green of the palette entry for counts 0 to 83 (blue is 255 minus
// that): 255 / 84 a step, rounded to even, so 14 gives 42 and 70 gives 212.
constexpr int palette_level[84] = {
    0,   3,   6,   9,   12,  15,  18,  21,  24,  27,  30,  33,  36,  39,  42,  46,  49,  52,  55,  58,  61,
    64,  67,  70,  73,  76,  79,  82,  85,  88,  91,  94,  97,  100, 103, 106, 109, 112, 115, 118, 121, 124,
    128, 131, 134, 137, 140, 143, 146, 149, 152, 155, 158, 161, 164, 167, 170, 173, 176, 179, 182, 185, 188,
    191, 194, 197, 200, 203, 206, 209, 212, 216, 219, 222, 225, 228, 231, 234, 237, 240, 243, 246, 249, 252,
};

pixel palette_entry(int count) {
    if (count == 84) return inside_colour;
    const auto t = static_cast<pixel>(palette_level[count]);
    return t << 16 | t << 8 | (255u - t);
}

// Colour of cell (k, j) of a region at (x0, y0): its top-left pixel.
pixel cell(const sentinel_buffer& b, int x0, int y0, int k, int j) { return b.get(x0 + 2 * k, y0 + 2 * j); }

TEST(apfelmann, escape_counts) {
    struct point { double re, im; int count; };
    const point points[] = {
        {2.0, 0.0, 0},  {0.0, 1.0, 84}, {-1.0, 0.0, 84}, {-0.101096365, 0.95628651, 70},
        {0.0, 2.0, 0},  {-2.0, 0.0, 0}, {1.5, 1.5, 0},   {0.0, 0.0, 84},  // |c|^2 = 4 is not below 4
        {1.0, 0.0, 1},                                                    // z runs 1, 2
    };
    for (const point& p : points) EXPECT_EQ(punkt_finden(p.re, p.im), p.count) << p.re << " + " << p.im << "i";
}

// Scene 5's set-up: 224 x 224, centre (0, 1), first frame with r = 1.
TEST(apfelmann, scene_setup_frame) {
    sentinel_buffer b;
    const int x0 = 144, y0 = 16;
    apfel_step(1, 224, 224, b.at(x0, y0), 1.0f);
    EXPECT_EQ(b.changed_outside(x0, y0, 224, 224), 0);
    EXPECT_EQ(b.written_inside(x0, y0, 224, 224), 224 * 224);
    struct known { int k, j; pixel c; };
    const known cells[] = {
        {0, 0, inside_colour}, {56, 56, 0x1818E7}, {0, 111, outside_colour}, {111, 111, outside_colour}, {111, 0, 0x0606F9},
    };
    for (const known& c : cells) EXPECT_EQ(cell(b, x0, y0, c.k, c.j), c.c) << "cell " << c.k << ", " << c.j;

    // Every cell is one colour, and a cell between agreeing neighbours
    // (left and right in even rows, above and below in odd ones) has theirs.
    const int n = 112;
    int iterated = 0;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
            const pixel c = cell(b, x0, y0, k, j);
            ASSERT_TRUE(b.get(x0 + 2 * k + 1, y0 + 2 * j) == c && b.get(x0 + 2 * k, y0 + 2 * j + 1) == c &&
                        b.get(x0 + 2 * k + 1, y0 + 2 * j + 1) == c);
            bool fillable = false;
            pixel a = 0, z = 0;
            if (j % 2 == 0 && k % 2 == 1 && k < n - 1) {
                a = cell(b, x0, y0, k - 1, j), z = cell(b, x0, y0, k + 1, j), fillable = true;
            } else if (j % 2 == 1 && j < n - 1) {
                a = cell(b, x0, y0, k, j - 1), z = cell(b, x0, y0, k, j + 1), fillable = true;
            }
            if (fillable && a == z) EXPECT_EQ(c, a) << "cell " << k << ", " << j;
            else ++iterated;
        }
    EXPECT_EQ(iterated, 4808);
}

TEST(apfelmann, mosaic_tile_at_42) {
    sentinel_buffer b;
    apfel_step(1, 128, 128, b.at(384, 128), 42.0f);
    int outside = 0;
    for (int j = 0; j < 64; ++j)
        for (int k = 0; k < 64; ++k) outside += cell(b, 384, 128, k, j) == outside_colour;
    EXPECT_EQ(outside, 4089);
    EXPECT_EQ(b.changed_outside(384, 128, 128, 128), 0);
}

// The escape count indexes the palette; cell (0, 0) of a 2 x 2 cell region
// is the point centre - r (1 + i), so a sweep of r shows many counts.
TEST(apfelmann, palette) {
    sentinel_buffer b;
    apfel_step(1, 4, 4, b.at(0, 0), 1.0f);  // centre (0, 1)
    std::map<int, pixel> seen;
    for (int i = 0; i < 200000; ++i) {
        const float r = 1e-5f * static_cast<float>(i);
        apfel_step(0, 0, 0, nullptr, r);
        seen[punkt_finden(0.0 - r, 1.0 - r)] = b.get(0, 0);
    }
    const std::map<int, pixel> ref = {{0, 0x0000FF},  {14, 0x2A2AD5}, {42, 0x80807F},
                                      {70, 0xD4D42B}, {83, 0xFCFC03}, {84, 0x542A2A}};
    for (const auto& [n, c] : ref) {
        ASSERT_TRUE(seen.count(n)) << "no point with count " << n;
        EXPECT_EQ(seen[n], c) << "count " << n << std::hex << ": " << seen[n];
    }
    int last = -1;
    for (const auto& [n, c] : seen) {
        if (n == 84) continue;
        const int red = c >> 16, green = c >> 8 & 255, blue = c & 255;
        EXPECT_TRUE(red == green && blue == 255 - red && red > last) << "count " << n << std::hex << ": " << c;
        last = red;
    }
    EXPECT_GE(seen.size(), 40u);
    for (const auto& [n, c] : seen) EXPECT_EQ(c, palette_entry(n)) << "count " << n << std::hex << ": " << c;
}

// The set-up parameter picks the centre, compared in double precision; the
// centre shows in any later frame of the same size.
TEST(apfelmann, centre_thresholds) {
    auto picture = [](float p) {
        sentinel_buffer b;
        apfel_step(1, 64, 64, b.at(0, 0), p);
        apfel_step(0, 0, 0, nullptr, 0.5f);
        return b.px;
    };
    const float below = std::nextafter(41.9f, 0.0f);
    ASSERT_GT(static_cast<double>(41.9f), 41.9);
    struct same { float p, q; };
    const same same_centre[] = {{41.9f, 42.0f}, {below, 1.0f},   {1e-30f, 1.0f},  {0.0f, -1.0f},
                                {-below, -1.0f}, {-41.9f, -42.0f}, {-42.0f, -100.0f}};
    for (const same& s : same_centre) EXPECT_EQ(picture(s.p), picture(s.q)) << s.p << " and " << s.q;
    const float centres[] = {42.0f, 1.0f, 0.0f, -42.0f};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < i; ++j) EXPECT_NE(picture(centres[i]), picture(centres[j])) << centres[i] << " and " << centres[j];
}

TEST(apfelmann, frames_depend_only_on_r) {
    sentinel_buffer b;
    apfel_step(1, 224, 224, b.at(144, 16), 1.0f);
    apfel_step(0, 0, 0, nullptr, 0.01f);
    const std::vector<pixel> first = b.px;
    apfel_step(0, 0, 0, nullptr, 0.01f);
    EXPECT_EQ(b.px, first);
    apfel_step(0, 0, 0, nullptr, 3.0f);
    EXPECT_NE(b.px, first);
    apfel_step(-1, 0, 0, nullptr, 0.0f);  // release keeps the set-up
    apfel_step(5, 0, 0, nullptr, 0.01f);
    EXPECT_EQ(b.px, first);
}
}  // namespace
