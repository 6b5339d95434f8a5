#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "effects/fire.hpp"
#include "support/child.hpp"
#include "support/proc.hpp"
#include "support/sentinel.hpp"

namespace {
// The painted part of the palette: three ramps of 32 entries, each from
// its first colour to its last in equal steps (of 7, to 217, not to 255).
struct ramp {
    pixel first, last;
};
constexpr ramp ramps[3] = {{0x000000, 0xD90000}, {0xFF0000, 0xFFD900}, {0xFFFF00, 0xFFFFD9}};

// Palette index of a painted colour, -1 if it is none of entries 0 to 95.
int index_of(pixel c) {
    for (int r = 0; r < 3; ++r) {
        const pixel step = (ramps[r].last - ramps[r].first) / 31;
        for (int k = 0; k < 32; ++k)
            if (ramps[r].first + k * step == c) return 32 * r + k;
    }
    return -1;
}

// Rows of the region that hold a lit (non-black) pixel.
std::set<int> lit_rows(const sentinel_buffer& b, const region& r) {
    std::set<int> rows;
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x)
            if (b.get(r.x + x, r.y + y) != 0) rows.insert(y);
    return rows;
}

// Heat moves up one row a frame and the smoothing shows it one row higher:
// after frame n nothing above row H-2-n is lit, and the hottest seeds get
// there. The bottom row is never written after set-up.
TEST(fire, flame_rises_from_the_seed_row) {
    const region r{186, 48, 140, 160};
    sentinel_buffer b;
    fire_step(1, r.w, r.h, b.at(r.x, r.y));
    fire_step(0, 0, 0, nullptr);
    EXPECT_EQ(lit_rows(b, r), (std::set<int>{r.h - 3, r.h - 2}));
    for (int n = 2; n <= 300; ++n) {
        fire_step(0, 0, 0, nullptr);
        const std::set<int> rows = lit_rows(b, r);
        ASSERT_FALSE(rows.empty());
        ASSERT_EQ(rows.count(r.h - 1), 0u) << "bottom row lit in frame " << n;
        if (n <= 30) ASSERT_EQ(*rows.begin(), r.h - 2 - n) << "front in frame " << n;
        else ASSERT_GE(*rows.begin(), r.h - 2 - n) << "front in frame " << n;
    }
    fire_step(-1, 0, 0, nullptr);
}

// Heat dies outside columns R to W-1-R and moves up by at most one column;
// the smoothing spreads it by one more. Seeds fall in R+1 to W-1-R.
TEST(fire, bands) {
    struct band { int w, r; };
    for (const band c : {band{140, 6}, band{128, 5}}) {
        SCOPED_TRACE(testing::Message() << "width " << c.w);
        const region reg{0, 0, c.w, 160};
        sentinel_buffer b;
        std::set<int> seeds;
        for (int n = 0; n < 20; ++n) {
            fire_step(1, reg.w, reg.h, b.at(0, 0));
            fire_step(0, 0, 0, nullptr);
            // In a first frame the row above the seeds is lit just above each seed.
            for (int x = 0; x < c.w; ++x)
                if (b.get(x, reg.h - 3) != 0) seeds.insert(x);
            fire_step(-1, 0, 0, nullptr);
        }
        EXPECT_EQ(*seeds.begin(), c.r + 1);
        EXPECT_EQ(*seeds.rbegin(), c.w - 1 - c.r);
        EXPECT_EQ(static_cast<int>(seeds.size()), c.w - 1 - 2 * c.r);

        fire_step(1, reg.w, reg.h, b.at(0, 0));
        int lo = c.w, hi = -1;
        std::vector<double> mean(c.w, 0.0);
        for (int n = 0; n < 400; ++n) {
            fire_step(0, 0, 0, nullptr);
            for (int y = 1; y < reg.h - 1; ++y)
                for (int x = 0; x < c.w; ++x) {
                    const int i = index_of(b.get(x, y));
                    ASSERT_GE(i, 0);
                    if (i > 0 && x < lo) lo = x;
                    if (i > 0 && x > hi) hi = x;
                    if (y < reg.h - 3) mean[x] += i;
                }
        }
        fire_step(-1, 0, 0, nullptr);
        EXPECT_EQ(lo, c.r - 2);
        EXPECT_EQ(hi, c.w - c.r + 1);
        // The extra loss in the edge bands (up to R+9, from W-R-10) keeps
        // their flames well below those of the middle.
        auto heat = [&](int from) {
            double s = 0;
            for (int x = from; x < from + 9; ++x) s += mean[x];
            return s;
        };
        const double middle = heat(c.w / 2 - 4);
        EXPECT_LT(heat(c.r + 1), 0.8 * middle);
        EXPECT_LT(heat(c.w - c.r - 10), 0.8 * middle);
    }
}

// Only entries 0 to 75 are ever painted: heat stays at or below 300.
TEST(fire, painted_indices_stay_below_76) {
    const region r{0, 128, 128, 128};
    sentinel_buffer b;
    fire_step(1, r.w, r.h, b.at(r.x, r.y));
    std::set<int> used;
    std::set<pixel> colours;
    for (int n = 0; n < 300; ++n) {
        fire_step(0, 0, 0, nullptr);
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) {
                used.insert(index_of(b.get(r.x + x, r.y + y)));
                colours.insert(b.get(r.x + x, r.y + y));
            }
    }
    fire_step(-1, 0, 0, nullptr);
    EXPECT_GE(*used.begin(), 0);
    EXPECT_LE(*used.rbegin(), 75);
    EXPECT_GE(*used.rbegin(), 64) << "never yellow";
    // Both sides of each joint between the ramps show.
    for (const pixel c : {0x000000u, 0xD90000u, 0xFF0000u, 0xFFD900u, 0xFFFF00u})
        EXPECT_TRUE(colours.count(c)) << std::hex << c;
}

// The region's pixels after the next frame, drawn by `call` in a forked copy
// of this process.
std::vector<pixel> frame_in_child(void (*call)(), const sentinel_buffer& b, const region& r) {
    const child_outcome c = in_child([&] {
        call();
        for (int y = 0; y < r.h; ++y)
            if (std::fwrite(b.px.data() + (r.y + y) * pitch + r.x, sizeof(pixel), r.w, stdout) != std::size_t(r.w))
                _exit(1);
        std::fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(exit_code(c.status), 0);
    std::vector<pixel> got(r.w * r.h);
    EXPECT_EQ(c.out.size(), got.size() * sizeof(pixel));
    std::memcpy(got.data(), c.out.data(), std::min(c.out.size(), got.size() * sizeof(pixel)));
    return got;
}

sentinel_buffer* elsewhere = nullptr;

// Frames ignore width, height and target; mode -1 draws the same frame as 0.
TEST(fire, other_modes_ignore_their_arguments) {
    const region r{186, 48, 140, 160};
    sentinel_buffer b, other;
    elsewhere = &other;
    fire_step(1, r.w, r.h, b.at(r.x, r.y));
    for (int n = 0; n < 50; ++n) fire_step(0, 0, 0, nullptr);
    struct call_pair { void (*plain)(); void (*odd)(); };
    const call_pair pairs[] = {
        {[] { fire_step(0, 0, 0, nullptr); }, [] { fire_step(0, 300, -7, elsewhere->at(0, 0)); }},
        {[] { fire_step(0, 0, 0, nullptr); }, [] { fire_step(5, 2, 2, elsewhere->at(10, 10)); }},
        {[] { fire_step(0, 0, 0, nullptr); }, [] { fire_step(-1, 64, 64, elsewhere->at(3, 3)); }},
    };
    for (const call_pair& p : pairs) {
        const std::vector<pixel> want = frame_in_child(p.plain, b, r);
        p.odd();
        std::vector<pixel> got;
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) got.push_back(b.get(r.x + x, r.y + y));
        EXPECT_EQ(got, want);
        EXPECT_EQ(other.changed_outside(0, 0, 0, 0), 0);
    }
}
}  // namespace
