/*
 * Checks the arithmetic that drives the scenes, then the whole sequence without a display. The
 * walks for scene 5, the mosaic and the cube are small state structs moved on by one advance call
 * per frame; the tests read a value before advancing, so entry k belongs to frame k, counted from
 * 0. Results are mostly compared exactly, so a change in rounding or in the order of
 * multiplication shows up. The recorder plugs into run_headless as its sink, counting shown frames
 * and pressing keys at chosen checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/main.hpp"
#include "headless/headless.hpp"

namespace {

TEST(POWi, SquareAndMultiply) {
    struct { double x; int n; double want; } cases[] = {
        {0.81, 0, 1.0},
        {2.0, 10, 1024.0},
        {2.0, -3, 0.125},
        {0.5, 1, 0.5},
        {3.0, 5, 243.0},
    };
    for (const auto& c : cases) EXPECT_EQ(POWi(c.x, c.n), c.want) << c.x << "^" << c.n;
    // Square-and-multiply, not repeated multiplication: 0.81^3 = 0.81 * (0.81^2).
    EXPECT_EQ(POWi(0.81, 3), 0.81 * (0.81 * 0.81));
    // 6 is binary 110, so the factors are x^2 and x^4, the latter being x^2 squared.
    EXPECT_EQ(POWi(0.9, 6), (0.9 * 0.9) * ((0.9 * 0.9) * (0.9 * 0.9)));
}

TEST(ZoomWalk, SceneFiveExponents) {
    zoom_walk w;
    std::vector<int> e;
    for (int k = 0; k < 168; ++k) {
        e.push_back(w.e);
        zoom5_advance(w);
    }
    EXPECT_EQ(e[0], -42);
    EXPECT_EQ(e[92], 50);
    EXPECT_EQ(e[93], 49);
    EXPECT_EQ(e[163], -21);
    // The exponent climbs by one a frame from -42 to 50 at frame 92, falls to -21 at frame 163,
    // then climbs again for the last four frames.
    EXPECT_EQ((std::vector<int>(e.begin() + 164, e.end())), (std::vector<int>{-20, -19, -18, -17}));
    EXPECT_EQ(*std::max_element(e.begin(), e.end()), 50);
    EXPECT_EQ(*std::min_element(e.begin() + 93, e.end()), -21);

    zoom_walk first;
    EXPECT_NEAR(zoom5_size(first), 6976.0, 1.0);
    // A negative exponent is raised as a positive power of the reciprocal, here 1 / 0.81, so the
    // walk starts hugely enlarged and shrinks as e grows.
    EXPECT_EQ(zoom5_size(first), static_cast<float>(POWi(1.2345679012345678, 42)));
    zoom_walk deepest{50, 1};
    EXPECT_EQ(zoom5_size(deepest), static_cast<float>(POWi(0.81, 50)));
    EXPECT_NEAR(zoom5_size(deepest), 2.66e-5, 0.01e-5);
}

TEST(MosaicParams, ExponentPaletteAndPhase) {
    mosaic_params m;
    std::vector<int> e, p;
    std::vector<int> wraps;
    for (int k = 0; k < 600; ++k) {
        e.push_back(m.e);
        p.push_back(m.p);
        EXPECT_EQ(mosaic_zoom(m), static_cast<float>(m.e < 0 ? POWi(1.1111111111111112, -m.e) : POWi(0.9, m.e)));
        const float before = m.f;
        mosaic_advance(m);
        // f only drops when it wraps at 2 pi, so a smaller value after the advance marks a wrap;
        // this happens every 70 frames.
        if (m.f < before) wraps.push_back(k);
        ASSERT_GE(m.f, 0.0f);
        ASSERT_LE(m.f, 6.2831855f);
    }
    EXPECT_EQ(e[139], 97);  // the mosaic's last frame: d never turned
    EXPECT_EQ(e[142], 100);
    EXPECT_EQ(e[143], 99);
    // Unlike scene 5's walk, this one falls all the way back to -42, so it repeats every 284
    // frames.
    EXPECT_EQ(e[284], -42);
    EXPECT_EQ(e[285], -41);
    EXPECT_EQ(e[284 + 142], 100);
    for (int k = 0; k < 600; ++k) ASSERT_EQ(p[k], (7 * k) % 256) << k;
    EXPECT_EQ(p[37], 3);
    EXPECT_EQ((std::vector<int>(wraps.begin(), wraps.begin() + 4)), (std::vector<int>{69, 139, 209, 279}));
}

TEST(MosaicParams, PatternParameterRange) {
    mosaic_params m;
    EXPECT_EQ(mosaic_pattern(m), static_cast<float>(1.33 * 1.42));
    float lo = 10, hi = 0;
    for (int k = 0; k < 280; ++k) {
        lo = std::min(lo, mosaic_pattern(m));
        hi = std::max(hi, mosaic_pattern(m));
        mosaic_advance(m);
    }
    // The bounds are the starting value, 1.33 * 1.42 = 1.8886, minus and plus 1.42. The 280 frames
    // take in four full turns of f.
    EXPECT_GT(lo, 0.4686f);
    EXPECT_LT(hi, 3.3087f);
}

TEST(CubeAngles, EndTestAfter2519ComposedFrames) {
    mosaic_params m;
    cube_angles c;
    int composed = 0;
    for (;;) {
        mosaic_advance(m);
        ++composed;
        const cube_angles before = c;
        // The angles move by 3 and 7 degrees modulo 360, even on the step that reports the end:
        // 2519 * 3 = 7557 leaves 357, and 2519 * 7 = 17633 leaves 353. The mosaic's p must be
        // advanced first; 17633 modulo 256 is 225.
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
        // Stops the loop if the end test never fires.
        ASSERT_LT(composed, 100000);
    }
    EXPECT_EQ(composed, 2519);
}

TEST(SceneTable, LabelsAndLimits) {
    // Scene 9 has no frame count to stop at; its end comes from the cube's angles.
    const int limits[] = {50, 100, 100, 64, 168, 100, 100, 140, -1};
    for (int n = 0; n < scene_count; ++n) {
        EXPECT_EQ(std::strlen(scene_table[n].label), 21u) << n;
        EXPECT_EQ(scene_table[n].frame_limit, limits[n]) << n;
    }
}

// The headless sequence: counts of shown frames per scene, and key presses.
struct recorder {
    // Ten slots let the scene number be the index; slot 0 stays 0. Counts are not reset, so each
    // test uses a new recorder.
    std::vector<int> shown = std::vector<int>(10, 0);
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

TEST(HeadlessSequence, FrameCountsWithoutKeys) {
    recorder r;
    EXPECT_EQ(r.run(), 0);
    // Scene 9 composes 2519 frames, but the last one only triggers the end and is not shown.
    EXPECT_EQ(r.shown, (std::vector<int>{0, 50, 100, 100, 64, 168, 100, 100, 140, 2518}));
}

TEST(HeadlessSequence, KeyPressesEndOneSceneEach) {
    recorder r;
    r.keys = {{2, 0},                   // during scene 2's set-up: no frame at all
              {3, 10},                  // in the middle of scene 3
              {5, 7}, {6, 0},           // two presses in a row: scenes 5 and 6
              {9, 30}};                 // the cube scene ends the program
    EXPECT_EQ(r.run(), 0);
    // A press at check n ends the scene after n shown frames: check 10 gives 10 in scene 3, and
    // check 0 gives none.
    EXPECT_EQ(r.shown, (std::vector<int>{0, 50, 0, 10, 64, 7, 0, 100, 140, 30}));
}

}  // namespace
