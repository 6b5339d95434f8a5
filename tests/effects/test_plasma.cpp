#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "effects/plasma.hpp"
#include "support/child.hpp"
#include "support/failing_alloc.hpp"
#include "support/proc.hpp"
#include "support/sentinel.hpp"

namespace {
// The field's side only ever shrinks and the generator never restarts, so a
// case that needs the state of program start runs in a process started
// afresh.
void at_program_start(void (*body)()) {
    const child_outcome r = in_child(body, child_start::fresh);
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
}

constexpr pixel rainbow0 = 0x000100;  // the only entry of this colour

// Heights of the n x n field at (x0, y0): height h shows rainbow[0] exactly
// at offset 256 - h, whatever the rest of the palette holds.
std::vector<int> read_field(sentinel_buffer& b, int x0, int y0, int n) {
    std::vector<int> h(n * n, -1);
    for (int k = 0; k < 256; ++k) {
        plasma_step(0, 0, 0, nullptr, k);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (b.get(x0 + x, y0 + y) == rainbow0) h[y * n + x] = (256 - k) & 255;
    }
    return h;
}

int count(const std::vector<int>& h, int v) {
    int n = 0;
    for (int x : h) n += x == v;
    return n;
}

// Scene 4's region first, then the mosaic's tile twice, as the sequencer does.
void sequencer_setups() {
    sentinel_buffer b;
    plasma_step(1, 512, 256, b.at(128, 0), 240);
    EXPECT_EQ(b.changed_outside(0, 0, 0, 0), 0) << "set-up draws nothing";
    plasma_step(0, 0, 0, nullptr, 0);
    EXPECT_EQ(b.changed_outside(128, 0, 256, 256), 0) << "only the left square of the region";
    EXPECT_EQ(b.written_inside(128, 0, 256, 256), 256 * 256);

    const std::vector<int> h = read_field(b, 128, 0, 256);
    EXPECT_EQ(count(h, -1), 0);
    EXPECT_EQ(count(h, 0), 615);
    struct known { int x, y, h; };
    const known first[] = {{0, 0, 1},      {255, 0, 127},   {0, 255, 127},  {255, 255, 1},  // corners
                           {128, 0, 0},    {0, 128, 255},   {255, 128, 255}, {128, 255, 10}, {128, 128, 0}};
    for (const known& k : first) EXPECT_EQ(h[k.y * 256 + k.x], k.h) << "at " << k.x << ", " << k.y;

    // Offsets differing by 256 show the same picture; offset 4 shows 252 as rainbow[0].
    plasma_step(0, 0, 0, nullptr, 0);
    const std::vector<pixel> at0 = b.px;
    plasma_step(0, 0, 0, nullptr, 256);
    EXPECT_EQ(b.px, at0);
    plasma_step(0, 0, 0, nullptr, -256 * 3);
    EXPECT_EQ(b.px, at0);
    plasma_step(0, 0, 0, nullptr, 4);
    int shown = 0;
    for (int i = 0; i < 256 * 256; ++i) shown += h[i] == 252 && b.get(128 + i % 256, i / 256) == rainbow0;
    EXPECT_EQ(shown, count(h, 252));
    EXPECT_GT(shown, 0);
    plasma_step(-1, 0, 0, nullptr, 0);

    sentinel_buffer t1, t2;
    plasma_step(1, 128, 128, t1.at(384, 0), 240);
    const std::vector<int> h1 = read_field(t1, 384, 0, 128);
    plasma_step(-1, 0, 0, nullptr, 0);
    EXPECT_EQ(t1.changed_outside(384, 0, 128, 128), 0);
    EXPECT_EQ(count(h1, -1), 0);
    EXPECT_EQ(count(h1, 0), 65);
    EXPECT_EQ(h1[0], 1);
    EXPECT_EQ(h1[127], 127);

    // A larger region later keeps the smaller field; the generator moved on.
    plasma_step(1, 512, 256, t2.at(0, 0), 240);
    const std::vector<int> h2 = read_field(t2, 0, 0, 128);
    plasma_step(-1, 0, 0, nullptr, 0);
    EXPECT_EQ(t2.changed_outside(0, 0, 128, 128), 0);
    EXPECT_EQ(count(h2, -1), 0);
    EXPECT_NE(h2, h1) << "each set-up draws a new field";
}

TEST(plasma, sequencer_setups) { at_program_start(sequencer_setups); }

// A one-pixel field has height 1, so offset k - 1 shows rainbow[k].
void palette() {
    sentinel_buffer b;
    plasma_step(1, 1, 1, b.at(7, 3), 240);
    pixel pal[256];
    for (int k = 0; k < 256; ++k) {
        plasma_step(0, 0, 0, nullptr, k - 1);
        pal[k] = b.get(7, 3);
    }
    plasma_step(-1, 0, 0, nullptr, 0);
    EXPECT_EQ(b.changed_outside(7, 3, 1, 1), 0);
    struct entry { int i; pixel v; };
    const entry ref[] = {{0, 0x000100},   {1, 0x0003FD},   {43, 0x007F81},  {86, 0x00FF01},
                         {87, 0x06FA00},  {128, 0x7F8100}, {171, 0xFF0100}, {172, 0xFA0006},
                         {213, 0x81007F}, {254, 0x0700F9}, {255, 0x2020FF}};
    for (const entry& e : ref) EXPECT_EQ(pal[e.i], e.v) << "entry " << e.i << ": " << std::hex << pal[e.i];
    for (int i = 1; i < 256; ++i)
        for (int j = 0; j < i; ++j) ASSERT_NE(pal[i], pal[j]) << i << " and " << j;
}

TEST(plasma, palette_and_one_pixel_field) { at_program_start(palette); }

// A zero side still makes the one-pixel field, for good, but it lies outside
// an empty region and is not drawn.
void zero_side() {
    sentinel_buffer b;
    plasma_step(1, 0, 256, b.at(10, 0), 240);
    plasma_step(0, 0, 0, nullptr, 0);
    plasma_step(-1, 0, 0, nullptr, 0);
    EXPECT_EQ(b.changed_outside(0, 0, 0, 0), 0);
    plasma_step(1, 128, 128, b.at(10, 0), 240);
    plasma_step(0, 0, 0, nullptr, 255);
    plasma_step(-1, 0, 0, nullptr, 0);
    EXPECT_EQ(b.changed_outside(10, 0, 1, 1), 0);
    EXPECT_EQ(b.get(10, 0), rainbow0);
}

TEST(plasma, zero_side_leaves_a_one_pixel_field) { at_program_start(zero_side); }

// A negative side allocates nothing (a failing allocation would end the
// process), draws nothing and leaves the field's side alone.
void negative_side() {
    sentinel_buffer b;
    set_failing_alloc(alloc_site::plasma_field);
    const int sides[][2] = {{-1, 100}, {100, -1}, {-5, -5}};
    for (const auto& s : sides) {
        plasma_step(1, s[0], s[1], b.at(100, 100), 240);
        plasma_step(0, 0, 0, nullptr, 0);
        plasma_step(-1, 0, 0, nullptr, 0);
    }
    EXPECT_EQ(b.changed_outside(0, 0, 0, 0), 0);
    set_failing_alloc(alloc_site::none);
    plasma_step(1, 256, 256, b.at(0, 0), 240);
    plasma_step(0, 0, 0, nullptr, 0);
    plasma_step(-1, 0, 0, nullptr, 0);
    EXPECT_EQ(b.written_inside(0, 0, 256, 256), 256 * 256);
}

TEST(plasma, negative_side_does_nothing) { at_program_start(negative_side); }

}  // namespace
