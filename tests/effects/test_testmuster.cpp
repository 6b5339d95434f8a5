/*
 * Checks the pixels that testmuster paints into a sentinel-filled buffer. The first argument picks
 * the step: 1 sets a region up and paints it, 0 paints again with a new parameter, and -1 ends the
 * use. State lives in testmuster between these calls, so a set-up has to come first and the
 * fixture closes each test with -1.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "support/failing_alloc.hpp"
#include "effects/testmuster.hpp"
#include "support/sentinel.hpp"

namespace {
class testmuster_test : public ::testing::Test {
protected:
    // Runs after a failed check too, so neither the region nor a forced allocation failure reaches
    // the next test.
    void TearDown() override {
        testmuster(-1, 0, 0, nullptr, 0.0f);
        set_failing_alloc(alloc_site::none);
    }
    sentinel_buffer buf;
};

struct pixel_case {
    int w, h;
    float q;
    // False makes the allocation at testmuster_red fail, which gives other reds: 0x00 instead of
    // 0x4B at (0, 127).
    bool table;
    int x, y;  // within the region
    pixel want;
};

// Known pixels, each drawn by the set-up's frame of a region at (0, 0).
const pixel_case pixel_cases[] = {
    {512, 256, 1.0f, true, 0, 0, 0x00FFFF},
    {512, 256, 1.0f, true, 511, 0, 0x00FFFF},
    {512, 256, 1.0f, true, 0, 255, 0x00FFFF},
    {512, 256, 1.0f, true, 511, 255, 0x00FFFF},
    {512, 256, 1.0f, true, 255, 127, 0xFD0102},
    {512, 256, 1.0f, true, 256, 128, 0xFD0102},
    {512, 256, 1.0f, true, 0, 127, 0x4BFF02},
    {512, 256, 1.0f, true, 255, 0, 0x4B01FF},
    {512, 256, 20.0f, true, 0, 0, 0x00FF1A},    // q clamped to 10, blue 25.5 to even
    {512, 256, 0.05f, true, 0, 0, 0x001AFF},    // q clamped to 0.1
    {512, 256, 1.0f, false, 0, 127, 0x00FF02},  // no halving: red 0 at the edge
    {512, 256, 1.0f, false, 0, 0, 0x00FFFF},
    {128, 128, 1.0f, true, 0, 0, 0x00FFFF},
    {128, 128, 1.0f, true, 127, 127, 0x00FFFF},
    {128, 128, 1.0f, true, 63, 63, 0xFB0404},
};

TEST_F(testmuster_test, known_pixels) {
    for (const pixel_case& c : pixel_cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q=" << c.q << (c.table ? " table" : " direct")
                                        << " at (" << c.x << ", " << c.y << ")");
        // Has to precede the set-up call, whose allocation it steers.
        set_failing_alloc(c.table ? alloc_site::none : alloc_site::testmuster_red);
        testmuster(1, c.w, c.h, buf.at(0, 0), c.q);
        EXPECT_EQ(buf.get(c.x, c.y), c.want) << std::hex << buf.get(c.x, c.y);
        // A later frame with the same q paints the same.
        buf.at(c.x, c.y)[0] = sentinel_buffer::sentinel;
        // Size and target are zero and null here: the region kept from the set-up is painted,
        // replacing the sentinel just written.
        testmuster(0, 0, 0, nullptr, c.q);
        EXPECT_EQ(buf.get(c.x, c.y), c.want);
        testmuster(-1, 0, 0, nullptr, 0.0f);
    }
}

TEST_F(testmuster_test, odd_region_leaves_middle_column_and_row) {
    testmuster(1, 7, 5, buf.at(3, 9), 1.0f);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            // For 7 x 5 the middle is column 7 / 2 = 3 and row 5 / 2 = 2.
            const bool middle = x == 3 || y == 2;
            EXPECT_EQ(buf.get(3 + x, 9 + y) == sentinel_buffer::sentinel, middle) << x << ", " << y;
        }
}

TEST_F(testmuster_test, parameter_changes_green_and_blue_only) {
    testmuster(1, 128, 128, buf.at(128, 128), 1.0f);
    // An inner pixel, since at the corner green is already 0xFF with q 1 and could not rise.
    const pixel before = buf.get(128 + 10, 128 + 20);
    testmuster(0, 0, 0, nullptr, 2.0f);
    const pixel after = buf.get(128 + 10, 128 + 20);
    EXPECT_EQ(before & 0xFF0000, after & 0xFF0000);
    EXPECT_GT(after & 0x00FF00, before & 0x00FF00);
    EXPECT_LT(after & 0x0000FF, before & 0x0000FF);
}
}  // namespace
