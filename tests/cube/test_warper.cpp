#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cube/textur.hpp"
#include "cube/warper.hpp"
#include "headless/headless.hpp"
#include "platform.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/simd.hpp"

namespace {

// Every atlas pixel holds its own position, so each screen pixel tells where
// it came from.
pixel code(int x, int y) { return static_cast<pixel>(y << 9 | x); }

// Each case runs on every vector width.
struct warper : per_simd_level {
    std::vector<pixel> atlas = std::vector<pixel>(pitch * screen_h);
    std::vector<pixel> screen = std::vector<pixel>(pitch * screen_h, 0xDEADBEEF);

    warper() {
        for (int y = 0; y < screen_h; ++y)
            for (int x = 0; x < screen_w; ++x) atlas[y * pitch + x] = code(x, y);
        warpinbuf = atlas.data();
        buffer = screen.data();
    }
    ~warper() override {
        warpinbuf = nullptr;
        buffer = nullptr;
    }
    pixel at(int x, int y) const { return screen[y * pitch + x]; }
};

INSTANTIATE_TEST_SUITE_P(instruction_sets, warper, every_simd_level(), simd_param_name);

TEST_P(warper, background_and_thumbnail_corners) {
    do_warper(0, 0);
    EXPECT_EQ(at(511, 255), code(504, 248));
    EXPECT_EQ(at(448, 224), code(0, 0));
    EXPECT_EQ(at(447, 255), code(223, 127));
    EXPECT_EQ(at(511, 223), code(255, 111));
    for (int y : {0, 1})
        for (int x : {0, 1}) EXPECT_EQ(at(x, y), code(0, 0)) << x << "," << y;
    EXPECT_EQ(at(2, 1), code(1, 0));
    EXPECT_EQ(at(256, 2), code(128, 1));
}

// Over the scene's own angle pairs: every screen pixel is the doubled
// starfield, the thumbnail sample, or a texel of a face the cube shows.
TEST_P(warper, only_the_starfield_reaches_the_background) {
    const int tile_of_face[6][2] = {{256, 0}, {384, 0}, {0, 128}, {128, 128}, {256, 128}, {384, 128}};
    int a = 0, b = 0;
    for (int frame = 0; frame < 360; ++frame) {
        std::fill(screen.begin(), screen.end(), 0xDEADBEEF);
        do_warper(a, b);
        const cube_faces f = cube_order(a, b);
        std::vector<int> face_pixels(3, 0);
        int bad = 0;
        for (int y = 0; y < screen_h; ++y)
            for (int x = 0; x < screen_w; ++x) {
                const pixel v = at(x, y);
                const int sx = v & 511, sy = v >> 9;
                const bool thumb = x >= 448 && y >= 224;
                if (thumb ? v == code(8 * (x - 448), 8 * (y - 224)) : v == code(x / 2, y / 2)) continue;
                int face = -1;
                for (int k = 0; k < 3; ++k) {
                    const int* t = tile_of_face[f.order[k]];
                    if (v < (1u << 17) && sx >= t[0] && sx < t[0] + 128 && sy >= t[1] && sy < t[1] + 128) face = k;
                }
                if (face < 0)
                    ++bad;
                else
                    ++face_pixels[face];
            }
        ASSERT_EQ(bad, 0) << "angles " << a << "," << b;
        // A far face may be edge-on and painted over; the nearest never is.
        ASSERT_GT(face_pixels[0], 1000) << "angles " << a << "," << b;
        a = (a + 3) % 360;
        b = (b + 7) % 360;
    }
}

// The whole headless sequence. The effects' pictures do not matter here: a
// shown frame of the cube scene must be exactly do_warper of the atlas the
// effects left for it, at that frame's angles.
struct scene9 {
    int checks = 0;
    int shown = 0;
    int compared = 0;
    int mismatched = 0;
    std::vector<pixel> copy = std::vector<pixel>(pitch * screen_h);

    static bool key(void* ctx, int scene, int) {
        if (scene == 9) ++static_cast<scene9*>(ctx)->checks;
        return false;
    }
    static void frame(void* ctx, int scene, int k, const pixel* buf) {
        auto& s = *static_cast<scene9*>(ctx);
        if (scene != 9) return;
        ++s.shown;
        if (k % 97 != 0 && k != given::shown_frames[8] - 1) return;
        std::memcpy(s.copy.data(), buf, sizeof(pixel) * s.copy.size());
        do_warper(3 * k % 360, 7 * k % 360);
        s.mismatched += std::memcmp(s.copy.data(), buffer, sizeof(pixel) * s.copy.size()) != 0;
        ++s.compared;
        std::memcpy(buffer, s.copy.data(), sizeof(pixel) * s.copy.size());
    }
};

TEST(cube_scene, shown_frames_are_the_warped_atlas) {
    scene9 s;
    headless_sink sink;
    sink.ctx = &s;
    sink.key = scene9::key;
    sink.frame = scene9::frame;
    ::testing::internal::CaptureStdout();
    const int status = run_headless(sink);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.checks, given::cube_composed_frames);  // one key check per composed frame
    EXPECT_EQ(s.shown, given::shown_frames[8]);        // the last composed frame is never shown
    EXPECT_EQ(s.compared, 27);
    EXPECT_EQ(s.mismatched, 0);
    EXPECT_EQ(out.find("Draw:"), std::string::npos);
}

// Released, the atlas leaves no pointer to freed memory behind: a second
// release frees nothing twice, and a frame can tell there is no atlas.
TEST(cube_scene, closing_the_atlas_leaves_no_dangling_pointer) {
    init_warper();
    ASSERT_NE(warpinbuf, nullptr);
    close_warper();
    EXPECT_EQ(warpinbuf, nullptr);
    close_warper();
    EXPECT_EQ(warpinbuf, nullptr);
}

}  // namespace
