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

struct spot {
    int sx, sy;
    bool on;
    int star = -1;
};

spot project(int x, int y, int z, int w, int h) {
    const double q = 1.0f / static_cast<float>(z);
    const int sx = (w >> 1) + static_cast<int>(std::lrint(x * q));
    const int sy = (h >> 1) + static_cast<int>(std::lrint(y * q));
    return {sx, sy, sx >= 0 && sx < w - 2 && sy >= 0 && sy < h - 2};
}

// Follows every star through its life and checks it where no other star
// drew or erased near it in the same frame: one pixel down to depth 33, a
// 2 x 2 block from 32 on, its colour doubled once from depth 65 on.
TEST_F(starfield_test, stars_grow_at_32_and_brighten_at_65) {
    const int w = 512, h = 256;
    star_step(1, w, h, buf.at(0, 0));
    star_step(1, w, h, buf.at(0, 0));  // this field wears a palette with colour
    int single = 0, block = 0, brightened = 0;
    for (int f = 0; f < 300; ++f) {
        const star_state s = star_peek();
        const std::vector<int> x0(s.x, s.x + stars), y0(s.y, s.y + stars), z0(s.z, s.z + stars);
        const std::vector<pixel> c0(s.colour, s.colour + stars);
        star_step(0, 0, 0, nullptr);
        std::vector<spot> touched;  // every erase and draw of this frame
        for (int i = 0; i < stars; ++i) {
            if (z0[i] > 0) touched.push_back(project(x0[i], y0[i], z0[i], w, h));
            if (s.z[i] > 0 && s.z[i] < 100) touched.push_back(project(s.x[i], s.y[i], s.z[i], w, h));
            for (std::size_t k = touched.size(); k > 0 && touched[k - 1].star < 0; --k) touched[k - 1].star = i;
        }
        for (int i = 0; i < stars; ++i) {
            const int z = s.z[i];
            if (z == 0 || z == 100 || c0[i] == 0) continue;
            const bool doubles = z <= 65 && (c0[i] & 0x808080) == 0;
            EXPECT_EQ(s.colour[i], doubles ? 2 * c0[i] : c0[i]) << "depth " << z;
            EXPECT_EQ((s.colour[i] & 0x808080) != 0, z <= 65) << "depth " << z;
            brightened += z == 65 && doubles;
            if (z != 32 && z != 33) continue;
            const spot p = project(s.x[i], s.y[i], z, w, h);
            ASSERT_TRUE(p.on);
            int near = 0;
            for (const spot& t : touched)
                near += t.star != i && t.on && std::abs(t.sx - p.sx) <= 1 && std::abs(t.sy - p.sy) <= 1;
            if (near) continue;
            const pixel c = s.colour[i];
            const pixel want = z == 32 ? c : 0;
            EXPECT_EQ(buf.get(p.sx, p.sy), c);
            EXPECT_EQ(buf.get(p.sx + 1, p.sy), want);
            EXPECT_EQ(buf.get(p.sx, p.sy + 1), want);
            EXPECT_EQ(buf.get(p.sx + 1, p.sy + 1), want);
            (z == 32 ? block : single) += 1;
        }
    }
    EXPECT_GE(single, 5);
    EXPECT_GE(block, 5);
    EXPECT_GE(brightened, 5);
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
