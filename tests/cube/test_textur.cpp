#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "cube/textur.hpp"
#include "support/sentinel.hpp"
#include "support/simd.hpp"

namespace {

// Looks along z from the origin. The expected values below follow x = 256 + 512 * px / depth and y
// = 128 + 512 * py / depth with depth = pz + 0.5, so at pz = 0 one pixel is 1/1024 of a unit.
viewrec straight_camera() {
    viewrec v;
    setview({0, 0, 0}, {0, 0, 1}, v);
    return v;
}

viewrec cube_camera() {
    viewrec v;
    setview({0, 2, 0}, {0.5, 0, 2}, v);
    return v;
}

// A tolerance of 0 makes EXPECT_NEAR demand equal values.
void expect_vektor(const vektor& got, const vektor& want, double tol, const char* what) {
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}

TEST(setview, straight_camera_has_exact_unit_axes) {
    const viewrec v = straight_camera();
    expect_vektor(v.xaxis, {1, 0, 0}, 0, "xaxis");
    expect_vektor(v.yaxis, {0, 1, 0}, 0, "yaxis");
    expect_vektor(v.zaxis, {0, 0, 1}, 0, "zaxis");
}

TEST(setview, cube_camera_scales_component_by_component) {
    const viewrec v = cube_camera();
    expect_vektor(v.eye, {0, 2, 0}, 0, "eye");
    expect_vektor(v.zaxis, {0.174078, -0.705771, 0.939846}, 5e-7, "zaxis");
    expect_vektor(v.xaxis, {0.983276, 0, -0.174328}, 5e-7, "xaxis");
    expect_vektor(v.yaxis, {0.103697, 0.805710, 0.649530}, 5e-7, "yaxis");
    EXPECT_EQ(v.xaxis.y, 0.0);
    // Deliberately not normalised.
    const vektor& z = v.zaxis;
    EXPECT_NEAR(std::sqrt(z.x * z.x + z.y * z.y + z.z * z.z), 1.1882, 1e-4);
}

TEST(bildpunkt, projects_points_and_depths) {
    const struct {
        bool cube_cam;
        vektor p;
        int x, y;
        double depth;
    } cases[] = {
        {true, {0, 0.5, 2}, 204, 141, 3.438350},
        {true, {0, 0, 2}, 209, 86, 3.791235},
        {false, {0, 0, 0}, 256, 128, 0.5},
        {false, {0.1, 0.05, 0}, 358, 179, 0.5},
        {false, {0.1, 0.05, 1}, 290, 145, 1.5},
        {false, {0.1, 0.05, -0.25}, 256, 128, 0.25},  // the boundary is the centre case
        {false, {0.1, 0.05, -0.24}, 453, 226, 0.26},
        {false, {0.1, 0.05, -0.3}, 256, 128, 0.2},
        {false, {2.5 / 1024, 3.5 / 1024, 0}, 258, 132, 0.5},  // ties to even
        {false, {-2.5 / 1024, -3.5 / 1024, 0}, 254, 124, 0.5},
    };
    const viewrec straight = straight_camera();
    const viewrec cubecam = cube_camera();
    for (const auto& c : cases) {
        int x = -1, y = -1;
        double depth = -1;
        bildpunkt(c.cube_cam ? cubecam : straight, c.p, x, y, depth);
        const std::string at = std::to_string(c.p.x) + "," + std::to_string(c.p.y) + "," + std::to_string(c.p.z);
        EXPECT_EQ(x, c.x) << at;
        EXPECT_EQ(y, c.y) << at;
        EXPECT_NEAR(depth, c.depth, 5e-7) << at;
    }
}

TEST(bildtextur, agrees_with_point_projection_in_front) {
    const viewrec v = cube_camera();
    const texplane plane = {{-0.3, 0.2, 1.8}, {0.01, 0.002, -0.003}, {-0.001, 0.008, 0.004}};
    texview tv;
    settextur(v, plane, tv);
    for (int s : {0, 5, 127})
        for (int t : {0, 9, 127}) {
            const vektor p = {plane.origin.x + s * plane.ustep.x + t * plane.vstep.x,
                              plane.origin.y + s * plane.ustep.y + t * plane.vstep.y,
                              plane.origin.z + s * plane.ustep.z + t * plane.vstep.z};
            int px, py, tx, ty;
            double depth;
            bildpunkt(v, p, px, py, depth);
            bildtextur(s, t, tv, tx, ty);
            EXPECT_EQ(tx, px) << s << "," << t;
            EXPECT_EQ(ty, py) << s << "," << t;
        }
}

TEST(rotation, quarter_turns) {
    const struct {
        bool about_y;
        vektor in, out;
    } cases[] = {
        {false, {1, 0, 0}, {0, -1, 0}},
        {false, {0, 1, 0}, {1, 0, 0}},
        {true, {1, 0, 0}, {0, 0, -1}},
        {true, {0, 0, 1}, {1, 0, 0}},
        {true, {0, 7, 0}, {0, 7, 0}},
        {false, {0, 0, 7}, {0, 0, 7}},
    };
    for (const auto& c : cases) {
        vektor out;
        (c.about_y ? rotiere_y : rotiere_z)(90, c.in, out);
        expect_vektor(out, c.out, 1e-15, c.about_y ? "about y" : "about z");
    }
    vektor out;
    rotiere_z(-30, {2, 0, 0}, out);
    expect_vektor(out, {2 * std::cos(std::numbers::pi / 6), 1.0, 0}, 1e-15, "-30 about z");
}

// The face mapper with the straight camera, where a point (x, y, 0) lands on
// (1024x + 256, 1024y + 128). Every source pixel holds its own position.
// Each case runs on every vector width.
struct mapper : per_simd_level {
    std::vector<pixel> src = std::vector<pixel>(pitch * screen_h);
    sentinel_buffer dst;
    viewrec view = straight_camera();
    vektor corners[3];

    mapper() {
        for (int y = 0; y < screen_h; ++y)
            for (int x = 0; x < screen_w; ++x) src[y * pitch + x] = code(x, y);
    }
    static pixel code(int x, int y) { return static_cast<pixel>(y << 9 | x); }

    // A face whose texel (0, 0) projects to (x0, y0), U and V spanning
    // du and dv pixels.
    void face(int x0, int y0, int du, int dv) {
        // Inverts the straight camera's projection at z = 0. The corners are the centres of the
        // first and last texels, so w texels make w - 1 steps: du = 127 with w = 128 is one pixel
        // per texel, du = 126 with w = 64 is two.
        const vektor o = {(x0 - 256) / 1024.0, (y0 - 128) / 1024.0, 0};
        corners[0] = o;
        corners[1] = {o.x + du / 1024.0, o.y, 0};
        corners[2] = {o.x, o.y + dv / 1024.0, 0};
    }
    void map(int w, int h, int tx, int ty) { cubeplane(view, 0, 1, 2, corners, w, h, src.data(), tx, ty, dst.at(0, 0), pitch); }
};

INSTANTIATE_TEST_SUITE_P(instruction_sets, mapper, every_simd_level(), simd_param_name);

TEST_P(mapper, one_to_one_copy_cut_at_column_511_and_row_255) {
    const struct { int x0, y0; } cases[] = {{100, 50}, {450, 50}, {100, 200}, {-10, -5}, {400, 180}};
    for (const auto& c : cases) {
        dst = sentinel_buffer();
        face(c.x0, c.y0, 127, 127);
        map(128, 128, 256, 128);
        // Anchors are kept to columns 0..510 and rows 0..254.
        const int x1 = std::max(c.x0, 0), x2 = std::min(c.x0 + 127, 510);
        const int y1 = std::max(c.y0, 0), y2 = std::min(c.y0 + 127, 254);
        SCOPED_TRACE(std::to_string(c.x0) + "," + std::to_string(c.y0));
        EXPECT_EQ(dst.changed_outside(x1, y1, x2 - x1 + 1, y2 - y1 + 1), 0);
        int wrong = 0;
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x) wrong += dst.get(x, y) != code(256 + x - c.x0, 128 + y - c.y0);
        EXPECT_EQ(wrong, 0);
    }
}

TEST_P(mapper, doubles_two_pixel_steps_into_blocks) {
    face(100, 50, 126, 126);
    map(64, 64, 384, 0);
    EXPECT_EQ(dst.changed_outside(100, 50, 128, 128), 0);
    int wrong = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) wrong += dst.get(100 + x, 50 + y) != code(384 + x / 2, y / 2);
    EXPECT_EQ(wrong, 0);
}

TEST_P(mapper, one_and_a_half_pixel_step_lets_later_texels_win) {
    // 127 texels over 189 pixels: 98304 per texel, doubled in x only.
    face(10, 20, 189, 1);
    map(127, 2, 0, 0);
    std::vector<int> got;
    for (int x = 10; x < 10 + 191; ++x) got.push_back(static_cast<int>(dst.get(x, 20) & 511));
    const std::vector<int> first = {0, 1, 1, 2, 3, 3, 4, 5, 5};
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 9), first);
    for (int j = 0; j < 189; ++j) EXPECT_EQ(got[j], 2 * (j / 3) + (j % 3 != 0)) << "pixel " << j;
    EXPECT_EQ(got[189], 126);
    EXPECT_EQ(got[190], 126);
    EXPECT_EQ(dst.get(201, 20), sentinel_buffer::sentinel);
    // The second texel row one pixel lower, not doubled upward into row 20.
    EXPECT_EQ(dst.get(13, 21), code(2, 1));
    EXPECT_EQ(dst.changed_outside(10, 20, 191, 2), 0);
}

TEST_P(mapper, mirrored_step_truncates_toward_zero) {
    // 128 texels over -100 pixels: the step is -51603 (-51603.1 truncated),
    // so the last texel lands 100 pixels left, not 101.
    face(300, 20, -100, 1);
    map(128, 2, 0, 0);
    EXPECT_EQ(dst.get(300, 20), code(0, 0));
    EXPECT_EQ(dst.get(200, 20), code(127, 0));
    EXPECT_EQ(dst.get(199, 20), sentinel_buffer::sentinel);
    EXPECT_EQ(dst.changed_outside(200, 20, 101, 2), 0);
    EXPECT_EQ(dst.written_inside(200, 20, 101, 1), 101);
}

// Rows that cross the left and top edges from inside: only the texels whose
// anchors stay on the screen are written, in order, mirrored or not.
TEST_P(mapper, rows_leaving_the_screen_keep_their_on_screen_texels) {
    face(60, 3, -127, -127);  // texel (c, r) at (60 - c, 3 - r)
    map(128, 128, 128, 64);
    EXPECT_EQ(dst.changed_outside(0, 0, 61, 4), 0);
    int wrong = 0;
    for (int y = 0; y <= 3; ++y)
        for (int x = 0; x <= 60; ++x) wrong += dst.get(x, y) != code(128 + 60 - x, 64 + 3 - y);
    EXPECT_EQ(wrong, 0);
}

TEST(cube_order, named_angles) {
    const struct {
        int a, b;
        int order[3];  // nearest first
        int most;
    } cases[] = {
        {0, 0, {2, 0, 5}, 2},
        {3, 7, {2, 0, 5}, 2},
        {45, 45, {2, 0, 3}, 2},
    };
    for (const auto& c : cases) {
        const cube_faces f = cube_order(c.a, c.b);
        SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
        EXPECT_EQ(f.visible, 3);
        EXPECT_EQ(std::vector<int>(f.order, f.order + 3), std::vector<int>(c.order, c.order + 3));
        EXPECT_EQ(f.most, c.most);
    }
}

TEST(cube_order, every_whole_degree_pair_shows_three_faces_nearest_facing_most) {
    int bad = 0;
    for (int a = 0; a < 360; ++a)
        for (int b = 0; b < 360; ++b) {
            const cube_faces f = cube_order(a, b);
            const bool ok = f.visible == 3 && f.order[2] >= 0 && f.order[0] == f.most;
            if (!ok && ++bad < 5) ADD_FAILURE() << a << "," << b;
        }
    EXPECT_EQ(bad, 0);
}

// The cube painted by hand from its description: corners, faces, tiles,
// farthest first. Any slip in the face table or the turning shows here.
void model_cube(int a, int b, const int (&paint)[3], const pixel* src, pixel* dst) {
    // paint runs farthest first, the reverse of cube_order's order, because later faces cover
    // earlier ones.
    const double pi = 3.141592653589793;
    const double phi = (a + b) * pi / 180;
    const vektor m = {0.125 * std::sin(phi), 0.5 + 0.125 * std::cos(phi), 2 + 0.25 * std::sin(phi)};
    vektor corners[8];
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of the corner number choose the positive side in x, y and z: corner 5 is
        // (0.5, -0.5, 0.5). The face table below relies on this numbering.
        const vektor p = {(i & 1) ? 0.5 : -0.5, (i & 2) ? 0.5 : -0.5, (i & 4) ? 0.5 : -0.5};
        vektor ry, rz;
        // Turning about y comes before turning about z, and the centre is added last; rotations do
        // not commute, so another order gives a different cube.
        rotiere_y(a, p, ry);
        rotiere_z(b, ry, rz);
        corners[i] = {m.x + rz.x, m.y + rz.y, m.z + rz.z};
    }
    // Each row names the origin corner, the corners at the ends of U and V, and the tile's top
    // left texel. Face 0 uses corners 2, 3 and 6, which share y = +0.5, and face 2 uses 0, 1 and
    // 2, which share z = -0.5.
    const struct { int o, u, v, tx, ty; } table[6] = {
        {2, 3, 6, 256, 0}, {0, 4, 1, 384, 0}, {0, 1, 2, 0, 128},
        {1, 5, 3, 128, 128}, {5, 4, 7, 256, 128}, {4, 0, 6, 384, 128},
    };
    const viewrec view = cube_camera();
    for (int k : paint) {
        const auto& f = table[k];
        cubeplane(view, f.o, f.u, f.v, corners, 128, 128, src, f.tx, f.ty, dst, pitch);
    }
}

TEST_P(mapper, cube_paints_visible_faces_farthest_first) {
    const struct { int a, b; int paint[3]; } cases[] = {
        {0, 0, {5, 0, 2}},
        {3, 7, {5, 0, 2}},
        {45, 45, {3, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
        sentinel_buffer want;
        model_cube(c.a, c.b, c.paint, src.data(), want.at(0, 0));
        dst = sentinel_buffer();
        ::testing::internal::CaptureStdout();
        cube(c.a, c.b, src.data(), dst.at(0, 0), pitch);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        int differ = 0;
        for (int i = 0; i < pitch * screen_h; ++i) differ += dst.px[i] != want.px[i];
        EXPECT_EQ(differ, 0);
        // A different order must be visible in the picture, or this proves nothing.
        sentinel_buffer swapped;
        const int other[3] = {c.paint[0], c.paint[2], c.paint[1]};
        model_cube(c.a, c.b, other, src.data(), swapped.at(0, 0));
        EXPECT_NE(swapped.px, want.px);
    }
}

// Over a sweep of the scene's angles, every face at every size it takes
// (rows whose texel count leaves part of a vector, magnified and shrunk
// faces), the lanes paint what the plain loop paints.
TEST_P(mapper, cube_as_the_plain_loop_paints_it) {
    int a = 0, b = 0;
    for (int frame = 0; frame < 120; ++frame, a = (a + 3) % 360, b = (b + 7) % 360) {
        SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
        sentinel_buffer want;
        pin_simd_level(simd::plain);
        ::testing::internal::CaptureStdout();
        cube(a, b, src.data(), want.at(0, 0), pitch);
        pin_simd_level(GetParam());
        dst = sentinel_buffer();
        cube(a, b, src.data(), dst.at(0, 0), pitch);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(dst.px == want.px);
    }
}

// The box the warper copies holds every pixel the cube writes, and hardly
// more: over the scene's angles, each of its edges lies on or one pixel
// beside the written pixels' own.
TEST(cube_box, holds_every_pixel_the_cube_writes) {
    std::vector<pixel> src(pitch * screen_h, 0x123456);
    int a = 0, b = 0;
    for (int frame = 0; frame < 360; ++frame, a = (a + 3) % 360, b = (b + 7) % 360) {
        sentinel_buffer dst;
        cube(a, b, src.data(), dst.at(0, 0), pitch);
        const screen_box box = cube_box(a, b);
        SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
        ASSERT_LE(box.x0, box.x1);
        ASSERT_EQ(dst.changed_outside(box.x0, box.y0, box.x1 - box.x0 + 1, box.y1 - box.y0 + 1), 0);
        int x0 = screen_w, y0 = screen_h, x1 = -1, y1 = -1;
        for (int y = 0; y < screen_h; ++y)
            for (int x = 0; x < screen_w; ++x)
                if (dst.get(x, y) != sentinel_buffer::sentinel) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
        EXPECT_LE(x0 - box.x0, 1);
        EXPECT_LE(y0 - box.y0, 1);
        EXPECT_LE(box.x1 - x1, 1);
        EXPECT_LE(box.y1 - y1, 1);
    }
}

// The warper composes at a wider pitch: the same cube, row for row, and
// nothing in the columns past 512 of each row.
TEST_P(mapper, cube_at_another_pitch_paints_the_same_rows) {
    constexpr int wide = 528;
    for (const auto& [a, b] : {std::pair{0, 0}, {45, 45}, {123, 301}}) {
        SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
        dst = sentinel_buffer();
        cube(a, b, src.data(), dst.at(0, 0), pitch);
        std::vector<pixel> at_wide(wide * screen_h, sentinel_buffer::sentinel);
        cube(a, b, src.data(), at_wide.data(), wide);
        int differ = 0, beyond = 0;
        for (int y = 0; y < screen_h; ++y) {
            for (int x = 0; x < screen_w; ++x) differ += at_wide[y * wide + x] != dst.get(x, y);
            for (int x = screen_w; x < wide; ++x) beyond += at_wide[y * wide + x] != sentinel_buffer::sentinel;
        }
        EXPECT_EQ(differ, 0);
        EXPECT_EQ(beyond, 0);
        EXPECT_GT(dst.written_inside(0, 0, screen_w, screen_h), 20000);
    }
}

}  // namespace
