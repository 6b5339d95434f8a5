#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "driver/main.hpp"
#include "headless/headless.hpp"
#include "support/given.hpp"

namespace {

// Square-and-multiply rounds differently from multiplying factor by factor:
// the results below are the square-and-multiply ones, each a few units in
// the last place away from the product taken one factor at a time.
TEST(powi, squares_and_multiplies_with_the_reciprocal_for_negative_exponents) {
    struct { double x; int n; double want; } cases[] = {
        {0.81, 0, 1.0},
        {2.0, 10, 1024.0},
        {2.0, -3, 0.125},
        {0.5, 1, 0.5},
        {3.0, 5, 243.0},
        {0.81, 10, 0x1.f1fa5cb6c6ffep-4},    // factor by factor: ...ffd
        {0.81, 50, 0x1.bda056ed49422p-16},   // ...415
        {0.9, 100, 0x1.bda056ed49422p-16},   // ...410, and 0.9^100 is 0.81^50 exactly
        {0.81, -42, 0x1.b405d7dcd7ea9p+12},  // 1/0.81 to the 42nd; ...eb1
    };
    for (const auto& c : cases) EXPECT_EQ(POWi(c.x, c.n), c.want) << c.x << "^" << c.n;
}

// The exponent a frame uses, and the zoom it passes, counting frames from 0.
struct zoom_frame {
    int frame, e;
    float z;
};

// Scene 5: down from -42 to 50 (frames 0 to 92), back to -21 (frame 163),
// then on up; the zoom from about 6976 to 2.66e-5 and back to about 36.
TEST(zoom_walk, scene_five_turns_at_50_and_at_minus_21) {
    const zoom_frame stated[] = {
        {0, -42, 0x1.b405d8p+12f},     // 6976.365
        {92, 50, 0x1.bda056p-16f},     // 2.6561e-05, the deepest
        {93, 49, 0x1.1313f6p-15f},
        {163, -21, 0x1.4e193ap+6f},    // 83.52
        {164, -20, 0x1.0e9eaep+6f},
        {167, -17, 0x1.1fa30ep+5f},    // 35.95, the scene's last frame
    };
    std::vector<int> e;
    std::vector<float> z;
    zoom_walk w;
    for (int k = 0; k < given::shown_frames[4]; ++k) {
        e.push_back(w.e);
        z.push_back(zoom5_size(w));
        zoom5_advance(w);
    }
    for (const zoom_frame& s : stated) {
        EXPECT_EQ(e[s.frame], s.e) << "frame " << s.frame;
        EXPECT_EQ(z[s.frame], s.z) << "frame " << s.frame;
    }
    for (int k = 1; k < static_cast<int>(e.size()); ++k)
        EXPECT_EQ(e[k] - e[k - 1], k <= 92 || k >= 164 ? 1 : -1) << "frame " << k;
}

// Scenes 8 and 9: the exponent walks -42 .. 100 .. -42 with a period of 284
// frames, the palette offset goes up by 7 modulo 256, and the test
// pattern's phase wraps at every 70th step.
TEST(mosaic_params, exponent_offset_and_phase_at_their_stated_frames) {
    const int mosaic_last = given::shown_frames[7] - 1;  // 139
    const zoom_frame stated[] = {
        {0, -42, 0x1.4e193ap+6f},              // 83.52: 1/0.9 to the 42nd
        {mosaic_last, 97, 0x1.31a468p-15f},    // the mosaic never turns
        {142, 100, 0x1.bda056p-16f},           // the cube scene turns here
        {143, 99, 0x1.ef23eep-16f},
        {284, -42, 0x1.4e193ap+6f},            // and is back at the start
        {285, -41, 0x1.2cb04ep+6f},
        {284 + 142, 100, 0x1.bda056p-16f},
    };
    std::vector<mosaic_params> m(600);
    for (std::size_t k = 1; k < m.size(); ++k) {
        m[k] = m[k - 1];
        mosaic_advance(m[k]);
    }
    for (const zoom_frame& s : stated) {
        EXPECT_EQ(m[s.frame].e, s.e) << "frame " << s.frame;
        EXPECT_EQ(mosaic_zoom(m[s.frame]), s.z) << "frame " << s.frame;
    }
    // The interference parameter is d: +1 through the whole mosaic, -1 from
    // the frame that reaches 100.
    for (int k = 0; k <= mosaic_last; ++k) ASSERT_EQ(m[k].d, 1) << "frame " << k;
    EXPECT_EQ(m[141].d, 1);
    EXPECT_EQ(m[142].d, -1);

    struct { int frame, p; } offsets[] = {{0, 0}, {1, 7}, {36, 252}, {37, 3}, {255, 249}, {256, 0}};
    for (const auto& o : offsets) EXPECT_EQ(m[o.frame].p, o.p) << "frame " << o.frame;

    std::vector<int> wraps;
    for (std::size_t k = 1; k < m.size(); ++k) {
        ASSERT_GE(m[k].f, 0.0f);
        ASSERT_LE(m[k].f, 6.2831855f);
        if (m[k].f < m[k - 1].f) wraps.push_back(static_cast<int>(k) - 1);  // the frame after whose advance it wraps
    }
    EXPECT_EQ((std::vector<int>(wraps.begin(), wraps.begin() + 4)), (std::vector<int>{69, 139, 209, 279}));
}

TEST(mosaic_params, pattern_parameter_stays_in_its_range) {
    mosaic_params m;
    EXPECT_EQ(mosaic_pattern(m), 0x1.e37b4ap+0f);  // 1.33 * 1.42 = 1.8886 at phase 0
    float lo = 10, hi = 0;
    for (int k = 0; k < 280; ++k) {
        lo = std::min(lo, mosaic_pattern(m));
        hi = std::max(hi, mosaic_pattern(m));
        mosaic_advance(m);
    }
    EXPECT_GT(lo, 0.4686f);
    EXPECT_LT(hi, 3.3087f);
}

TEST(cube_angles, end_test_holds_after_2519_composed_frames) {
    mosaic_params m;
    cube_angles c;
    int composed = 0;
    for (;;) {
        mosaic_advance(m);
        ++composed;
        const cube_angles before = c;
        if (cube_advance(c, m.p)) {
            EXPECT_EQ(before.a, 354);
            EXPECT_EQ(before.b, 346);
            EXPECT_EQ(c.a, 357);
            EXPECT_EQ(c.b, 353);
            EXPECT_EQ(m.p, 225);
            break;
        }
        ASSERT_LT(c.a, 360);
        ASSERT_LT(c.b, 360);
        ASSERT_LT(composed, 100000);
    }
    EXPECT_EQ(composed, given::cube_composed_frames);
}

// The headless sequence: counts of shown frames per scene, and key presses.
struct recorder {
    std::vector<int> shown = std::vector<int>(given::scenes + 1, 0);
    std::vector<std::pair<int, int>> keys;  // (scene, check) that press a key
    static void frame(void* ctx, int scene, int, const pixel*) { ++static_cast<recorder*>(ctx)->shown[scene]; }
    static bool key(void* ctx, int scene, int check) {
        for (const auto& k : static_cast<recorder*>(ctx)->keys)
            if (k.first == scene && k.second == check) return true;
        return false;
    }
    int run() {
        headless_sink s;
        s.ctx = this;
        s.frame = frame;
        s.key = key;
        return run_headless(s);
    }
};

TEST(headless_sequence, frame_counts_without_keys) {
    recorder r;
    EXPECT_EQ(r.run(), 0);
    std::vector<int> want{0};
    want.insert(want.end(), std::begin(given::shown_frames), std::end(given::shown_frames));
    EXPECT_EQ(r.shown, want);
}

TEST(headless_sequence, key_presses_end_one_scene_each) {
    recorder r;
    r.keys = {{2, 0},                   // during scene 2's set-up: no frame at all
              {3, 10},                  // in the middle of scene 3
              {5, 7}, {6, 0},           // two presses in a row: scenes 5 and 6
              {9, 30}};                 // the cube scene ends the program
    EXPECT_EQ(r.run(), 0);
    const int* all = given::shown_frames;
    EXPECT_EQ(r.shown, (std::vector<int>{0, all[0], 0, 10, all[3], 7, 0, all[6], all[7], 30}));
}

}  // namespace
