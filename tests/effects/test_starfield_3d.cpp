#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "effects/starfield_3d.hpp"
#include "support/child.hpp"
#include "support/proc.hpp"
#include "support/sentinel.hpp"

namespace {
constexpr int stars = 123;

class starfield_test : public ::testing::Test {
protected:
    void TearDown() override { star_step(-1, 0, 0, nullptr); }
    int count_inside(int x0, int y0, int w, int h, pixel v) const { return buf.count_inside(x0, y0, w, h, v); }
    sentinel_buffer buf;
};

// Stars a frame threw back sit at depth 100 (or 0 when they landed on an
// axis); every other star was drawn, one step closer.
int thrown_back() {
    const star_state s = star_peek();
    int n = 0;
    for (int i = 0; i < stars; ++i) n += s.z[i] == 100 || s.z[i] == 0;
    return n;
}

// The program's first set-up of the field, in a process started afresh.
void program_start_field(sentinel_buffer& buf) {
    ASSERT_EQ(star_peek().seed, 42u);
    star_step(1, 512, 256, buf.at(0, 0));
    const star_state s = star_peek();
    EXPECT_EQ(s.colour[0], 0u);
    EXPECT_EQ(s.x[0], -22225);
    EXPECT_EQ(s.y[0], -6584);
    EXPECT_EQ(s.z[0], 7);
    // Six groups of grey, yellow, red with half green and blue, and black,
    // at v = 79, 92, 101, 122, 107 and 72.
    const pixel palette[24] = {
        0x4F4F4F, 0x4F4F00, 0x4F2727, 0x000000, 0x5C5C5C, 0x5C5C00, 0x5C2E2E, 0x000000,
        0x656565, 0x656500, 0x653232, 0x000000, 0x7A7A7A, 0x7A7A00, 0x7A3D3D, 0x000000,
        0x6B6B6B, 0x6B6B00, 0x6B3535, 0x000000, 0x484848, 0x484800, 0x482424, 0x000000,
    };
    for (int i = 0; i < 24; ++i) EXPECT_EQ(s.palette[i], palette[i]) << "entry " << i;
    EXPECT_EQ(s.seed, 527791752u);
    for (int i = 0; i < stars; ++i) EXPECT_EQ(s.colour[i], 0u) << i;
    EXPECT_EQ(buf.count_inside(0, 0, 512, 256, 0), 512 * 256);

    star_step(0, 0, 0, nullptr);
    EXPECT_EQ(thrown_back(), 96);  // 27 drawn, in black
    EXPECT_EQ(buf.count_inside(0, 0, 512, 256, 0), 512 * 256);
    star_step(0, 0, 0, nullptr);
    EXPECT_EQ(thrown_back(), 42);  // 81 drawn
    EXPECT_LT(buf.count_inside(0, 0, 512, 256, 0), 512 * 256);

    // Thrown-back stars wear the new palette: its grey of v = 79 doubles to
    // 0x9E9E9E once a star comes to depth 65.
    int dim = 0, bright = 0;
    for (int f = 0; f < 100; ++f) {
        star_step(0, 0, 0, nullptr);
        const star_state t = star_peek();
        for (int i = 0; i < stars; ++i) {
            if (t.z[i] == 0 || t.z[i] == 100) continue;  // thrown back in this frame
            if (t.colour[i] == 0x4F4F4F) {
                EXPECT_GT(t.z[i], 65) << "star " << i;
                ++dim;
            }
            if (t.colour[i] == 0x9E9E9E) {
                EXPECT_LE(t.z[i], 65) << "star " << i;
                ++bright;
            }
        }
    }
    EXPECT_GT(dim, 0);
    EXPECT_GT(bright, 0);
}

TEST_F(starfield_test, program_start_field_and_its_first_two_frames) {
    const child_outcome r = in_child([&] { program_start_field(buf); }, child_start::fresh);
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
}

// Where a star lands is the projection's business; what shows is its size.
// A star whose colour no other star wears this frame is, in the picture,
// one pixel down to depth 33 and a 2 x 2 block from 32 on: a frame holds
// none of its colour when it lies off the screen, fewer than its pixels
// where a later star covers some, and never more.
TEST_F(starfield_test, stars_grow_to_a_block_at_depth_32) {
    const int w = 512, h = 256;
    star_step(1, w, h, buf.at(0, 0));
    star_step(1, w, h, buf.at(0, 0));  // this field wears a palette with colour
    int single = 0, block = 0;
    for (int f = 0; f < 300; ++f) {
        star_step(0, 0, 0, nullptr);
        const star_state s = star_peek();
        for (int i = 0; i < stars; ++i) {
            const int z = s.z[i];
            const pixel c = s.colour[i];
            if ((z != 32 && z != 33) || c == 0) continue;
            int wearing = 0;
            for (int k = 0; k < stars; ++k) wearing += s.colour[k] == c && s.z[k] > 0 && s.z[k] < 100;
            if (wearing != 1) continue;
            const int shown = count_inside(0, 0, w, h, c);
            if (z == 33) {
                ASSERT_LE(shown, 1) << "depth 33, frame " << f;
                single += shown == 1;
                continue;
            }
            ASSERT_LE(shown, 4) << "depth 32, frame " << f;
            if (shown != 4) continue;
            // The four pixels form one block.
            int x0 = w, y0 = h;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (buf.get(x, y) == c && (y < y0 || (y == y0 && x < x0))) x0 = x, y0 = y;
            ASSERT_EQ(count_inside(x0, y0, 2, 2, c), 4) << "depth 32, frame " << f;
            ++block;
        }
    }
    EXPECT_GE(single, 5);
    EXPECT_GE(block, 5);
}

TEST_F(starfield_test, release_leaves_the_region_black) {
    star_step(1, 256, 128, buf.at(0, 0));
    star_step(1, 256, 128, buf.at(0, 0));
    for (int f = 0; f < 60; ++f) star_step(0, 0, 0, nullptr);
    EXPECT_LT(count_inside(0, 0, 256, 128, 0), 256 * 128);
    star_step(-1, 0, 0, nullptr);
    EXPECT_EQ(count_inside(0, 0, 256, 128, 0), 256 * 128);
    // Released: frames no longer draw.
    star_step(0, 0, 0, nullptr);
    EXPECT_EQ(count_inside(0, 0, 256, 128, 0), 256 * 128);
}
}  // namespace
