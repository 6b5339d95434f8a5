#include "cube/textur.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/cpu.hpp"
#if defined(LUMOVA_LANES_X86)
#include <immintrin.h>
#elif defined(LUMOVA_LANES_SSE2)
#include <emmintrin.h>
#endif

namespace {
constexpr double pi = 3.141592653589793;

// The perspective: 1024 pixels per unit in the image plane, around the
// screen's centre.
constexpr double pixels_per_unit = 1024.0;
constexpr int centre_x = screen_w / 2;
constexpr int centre_y = screen_h / 2;

double dot(const vektor& a, const vektor& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

vektor minus(const vektor& a, const vektor& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// Each division sees the components already scaled, so only vectors along a
// coordinate axis come out at unit length; the camera depends on that.
void scale_stepwise(vektor& v) {
    v.x = v.x / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    v.y = v.y / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    v.z = v.z / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

int screen_x(double x, double w) { return static_cast<int>(std::lrint(x * 0.5 / w * pixels_per_unit) + centre_x); }
int screen_y(double y, double w) { return static_cast<int>(std::lrint(y * 0.5 / w * pixels_per_unit) + centre_y); }

// 16.16 without signed overflow for far-off corners.
std::int32_t fixed(int v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 16); }

constexpr std::int32_t one = 65536;
// A texel's anchor leaves room for its doubled neighbours: columns up to
// the last but one, rows likewise.
constexpr std::int32_t anchor_x_max = (screen_w - 2) * one + (one - 1);
constexpr std::int32_t anchor_y_max = (screen_h - 2) * one + (one - 1);

bool anchor_ok(std::int64_t px, std::int64_t py) {
    return px >= 0 && px <= anchor_x_max && py >= 0 && py <= anchor_y_max;
}

// Texels from..width-1 of one row whose anchors all lie on the screen, one
// by one: the definition the vector path must equal. Every anchor of the
// row is on the screen, so the sums stay far from overflow and equal the
// stepping from texel to texel.
template <bool DX, bool DY>
void texel_row_plain(const pixel* texel, int from, int width, std::int32_t px, std::int32_t py, std::int32_t sx,
                     std::int32_t sy, pixel* dst, int dp) {
    const std::uint32_t ux = static_cast<std::uint32_t>(px), uy = static_cast<std::uint32_t>(py);
    const std::uint32_t usx = static_cast<std::uint32_t>(sx), usy = static_cast<std::uint32_t>(sy);
    for (int c = from; c < width; ++c) {
        const std::int32_t x = static_cast<std::int32_t>(ux + c * usx) >> 16;
        const std::int32_t y = static_cast<std::int32_t>(uy + c * usy) >> 16;
        pixel* p = dst + y * dp + x;
        p[0] = texel[c];
        if constexpr (DX) p[1] = texel[c];
        if constexpr (DY) {
            p[dp] = texel[c];
            if constexpr (DX) p[dp + 1] = texel[c];
        }
    }
}

// The lanes: SSE2 at the baseline, natively and in the page, where they
// paid; AVX2 on x86-64.
#if defined(LUMOVA_LANES_SSE2)
// A texel doubled in x goes out as one 64-bit store of the pair (t, t); the
// pairs of two texels share a register, low half and high half.
template <bool DY>
void store_low(pixel* p, int dp, __m128i pairs) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), pairs);
    if constexpr (DY) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + dp), pairs);
}
template <bool DY>
void store_high(pixel* p, int dp, __m128i pairs) {
    _mm_storeh_pi(reinterpret_cast<__m64*>(p), _mm_castsi128_ps(pairs));
    if constexpr (DY) _mm_storeh_pi(reinterpret_cast<__m64*>(p + dp), _mm_castsi128_ps(pairs));
}
// Texels not doubled in x, one by one at their anchors' offsets o.
template <int N, bool DY>
inline void store_each(const std::uint32_t* o, const pixel* t, pixel* dst, int dp) {
    for (int i = 0; i < N; ++i) {
        dst[o[i]] = t[i];
        if constexpr (DY) dst[o[i] + dp] = t[i];
    }
}

// texel_row_plain four texels at a time. The mapper is bound by instruction
// count, so four anchors' pixel offsets are computed side by side and each
// doubled pair of pixels goes out as one 64-bit store.
template <bool DX, bool DY>
void texel_row_sse2(const pixel* texel, int width, std::int32_t px, std::int32_t py, std::int32_t sx, std::int32_t sy,
                    pixel* dst, int dp) {
    const std::uint32_t ux = static_cast<std::uint32_t>(px), uy = static_cast<std::uint32_t>(py);
    const std::uint32_t usx = static_cast<std::uint32_t>(sx), usy = static_cast<std::uint32_t>(sy);
    __m128i vx = _mm_setr_epi32(static_cast<int>(ux), static_cast<int>(ux + usx), static_cast<int>(ux + 2 * usx),
                                static_cast<int>(ux + 3 * usx));
    __m128i vy = _mm_setr_epi32(static_cast<int>(uy), static_cast<int>(uy + usy), static_cast<int>(uy + 2 * usy),
                                static_cast<int>(uy + 3 * usy));
    const __m128i step_x = _mm_set1_epi32(static_cast<int>(4 * usx));
    const __m128i step_y = _mm_set1_epi32(static_cast<int>(4 * usy));
    // An anchor's row and column fit in 16 bits each: one multiply-add of
    // the pair (row, column) with (dp, 1) gives its offset.
    const __m128i column = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m128i by = _mm_set1_epi32(1 << 16 | dp);
    int c = 0;
    for (; c + 4 <= width; c += 4) {
        const __m128i off = _mm_madd_epi16(_mm_or_si128(_mm_and_si128(vx, column), _mm_srli_epi32(vy, 16)), by);
        // Anchors on the screen: the offsets are non-negative.
        alignas(16) std::uint32_t o[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(o), off);
        if constexpr (DX) {
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texel + c));
            const __m128i lo = _mm_unpacklo_epi32(t, t), hi = _mm_unpackhi_epi32(t, t);
            store_low<DY>(dst + o[0], dp, lo);
            store_high<DY>(dst + o[1], dp, lo);
            store_low<DY>(dst + o[2], dp, hi);
            store_high<DY>(dst + o[3], dp, hi);
        } else {
            store_each<4, DY>(o, texel + c, dst, dp);
        }
        vx = _mm_add_epi32(vx, step_x);
        vy = _mm_add_epi32(vy, step_y);
    }
    texel_row_plain<DX, DY>(texel, c, width, px, py, sx, sy, dst, dp);
}
#endif  // LUMOVA_LANES_SSE2

#if defined(LUMOVA_LANES_X86)
// texel_row_sse2 eight texels at a time on AVX2: half the instructions for
// the offsets and the doubled pairs; the stores stay as they were.
template <bool DX, bool DY>
[[gnu::target("avx2")]] void texel_row_wide(const pixel* texel, int width, std::int32_t px, std::int32_t py,
                                            std::int32_t sx, std::int32_t sy, pixel* dst, int dp) {
    const std::uint32_t ux = static_cast<std::uint32_t>(px), uy = static_cast<std::uint32_t>(py);
    const std::uint32_t usx = static_cast<std::uint32_t>(sx), usy = static_cast<std::uint32_t>(sy);
    const __m256i k = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i vx = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(ux)),
                                  _mm256_mullo_epi32(k, _mm256_set1_epi32(static_cast<int>(usx))));
    __m256i vy = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(uy)),
                                  _mm256_mullo_epi32(k, _mm256_set1_epi32(static_cast<int>(usy))));
    const __m256i step_x = _mm256_set1_epi32(static_cast<int>(8 * usx));
    const __m256i step_y = _mm256_set1_epi32(static_cast<int>(8 * usy));
    const __m256i column = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m256i by = _mm256_set1_epi32(1 << 16 | dp);
    int c = 0;
    for (; c + 8 <= width; c += 8) {
        const __m256i off =
            _mm256_madd_epi16(_mm256_or_si256(_mm256_and_si256(vx, column), _mm256_srli_epi32(vy, 16)), by);
        alignas(32) std::uint32_t o[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), off);
        if constexpr (DX) {
            const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texel + c));
            // Pairs of texels 0, 1 and 4, 5; then 2, 3 and 6, 7.
            const __m256i lo = _mm256_unpacklo_epi32(t, t), hi = _mm256_unpackhi_epi32(t, t);
            const __m128i p01 = _mm256_castsi256_si128(lo), p23 = _mm256_castsi256_si128(hi);
            const __m128i p45 = _mm256_extracti128_si256(lo, 1), p67 = _mm256_extracti128_si256(hi, 1);
            store_low<DY>(dst + o[0], dp, p01);
            store_high<DY>(dst + o[1], dp, p01);
            store_low<DY>(dst + o[2], dp, p23);
            store_high<DY>(dst + o[3], dp, p23);
            store_low<DY>(dst + o[4], dp, p45);
            store_high<DY>(dst + o[5], dp, p45);
            store_low<DY>(dst + o[6], dp, p67);
            store_high<DY>(dst + o[7], dp, p67);
        } else {
            store_each<8, DY>(o, texel + c, dst, dp);
        }
        vx = _mm256_add_epi32(vx, step_x);
        vy = _mm256_add_epi32(vy, step_y);
    }
    texel_row_plain<DX, DY>(texel, c, width, px, py, sx, sy, dst, dp);
}
#endif  // LUMOVA_LANES_X86

// Texels 0..n-1 of one row, each path's rows chosen by whether the face is
// magnified along and across them.
using span_fn = void (*)(const pixel* texel, int n, std::int32_t px, std::int32_t py, std::int32_t sx,
                         std::int32_t sy, bool dx, bool dy, pixel* dst, int dp);
template <typename Rows>
void texel_span(const pixel* texel, int n, std::int32_t px, std::int32_t py, std::int32_t sx, std::int32_t sy,
                bool dx, bool dy, pixel* dst, int dp) {
    if (dx) {
        if (dy) Rows::template row<true, true>(texel, n, px, py, sx, sy, dst, dp);
        else Rows::template row<true, false>(texel, n, px, py, sx, sy, dst, dp);
    } else {
        if (dy) Rows::template row<false, true>(texel, n, px, py, sx, sy, dst, dp);
        else Rows::template row<false, false>(texel, n, px, py, sx, sy, dst, dp);
    }
}
struct plain_rows {
    template <bool DX, bool DY>
    static void row(const pixel* texel, int n, std::int32_t px, std::int32_t py, std::int32_t sx, std::int32_t sy,
                    pixel* dst, int dp) {
        texel_row_plain<DX, DY>(texel, 0, n, px, py, sx, sy, dst, dp);
    }
};
#if defined(LUMOVA_LANES_SSE2)
struct sse2_rows {
    template <bool DX, bool DY>
    static void row(const pixel* texel, int n, std::int32_t px, std::int32_t py, std::int32_t sx, std::int32_t sy,
                    pixel* dst, int dp) {
        texel_row_sse2<DX, DY>(texel, n, px, py, sx, sy, dst, dp);
    }
};
#endif
#if defined(LUMOVA_LANES_X86)
struct wide_rows {
    template <bool DX, bool DY>
    static void row(const pixel* texel, int n, std::int32_t px, std::int32_t py, std::int32_t sx, std::int32_t sy,
                    pixel* dst, int dp) {
        texel_row_wide<DX, DY>(texel, n, px, py, sx, sy, dst, dp);
    }
};
#endif
constexpr vector_paths<span_fn> span_paths = {texel_span<plain_rows>,
#if defined(LUMOVA_LANES_SSE2)
                                              texel_span<sse2_rows>,
#endif
#if defined(LUMOVA_LANES_X86)
                                              texel_span<wide_rows>,
#endif
};

bool fits_32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// A row whose stepping may overflow: every anchor is tested as it comes.
void texel_row_clipped(const pixel* texel, int width, std::int32_t px, std::int32_t py, std::int32_t sx,
                       std::int32_t sy, bool dx, bool dy, pixel* dst, int dp) {
    for (int c = 0; c < width; ++c) {
        if (anchor_ok(px, py)) {
            pixel* p = dst + (py >> 16) * dp + (px >> 16);
            const pixel t = texel[c];
            p[0] = t;
            if (dx) p[1] = t;
            if (dy) {
                p[dp] = t;
                if (dx) p[dp + 1] = t;
            }
        }
        px += sx;
        py += sy;
    }
}

struct face_info {
    vektor axis;
    int o, u, v;
    int tx, ty;
};

const face_info faces[6] = {
    {{0, 1, 0}, 2, 3, 6, 256, 0},     // laser
    {{0, -1, 0}, 0, 4, 1, 384, 0},    // plasma
    {{0, 0, -1}, 0, 1, 2, 0, 128},    // fire
    {{1, 0, 0}, 1, 5, 3, 128, 128},   // test pattern
    {{0, 0, 1}, 5, 4, 7, 256, 128},   // interference
    {{-1, 0, 0}, 4, 0, 6, 384, 128},  // Mandelbrot
};

constexpr double no_depth = 123456.78;
constexpr int tile = 128;  // side of an atlas tile, texels

// Everything the cube needs from a, b alone: camera, turned corners, order.
struct cube_scene {
    viewrec view;
    vektor corners[8];
    cube_faces f;
};

void build_cube(int a, int b, cube_scene& s) {
    setview({0, 2, 0}, {0.5, 0, 2}, s.view);

    const double phi = (a + b) * pi / 180.0;
    const vektor m = {0.125 * std::sin(phi), 0.5 + 0.125 * std::cos(phi), 2 + 0.25 * std::sin(phi)};
    const double ra = a * pi / 180.0;
    const double rb = b * pi / 180.0;
    const double ca = std::cos(ra), sa = std::sin(ra);
    const double cb = std::cos(rb), sb = std::sin(rb);
    // About y by a, then about z by b.
    auto turned = [&](const vektor& p) {
        const double q = ca * p.x + sa * p.z;
        return vektor{cb * q + sb * p.y, cb * p.y - sb * q, ca * p.z - sa * p.x};
    };

    for (int i = 0; i < 8; ++i) {
        const vektor c = {(i & 1) ? 0.5 : -0.5, (i & 2) ? 0.5 : -0.5, (i & 4) ? 0.5 : -0.5};
        const vektor t = turned(c);
        s.corners[i] = {m.x + t.x, m.y + t.y, m.z + t.z};
    }

    double depth[6];
    bool visible[6];
    double facing[6];
    s.f.visible = 0;
    for (int k = 0; k < 6; ++k) {
        const vektor& ax = faces[k].axis;
        const vektor t = turned({0.5 * ax.x, 0.5 * ax.y, 0.5 * ax.z});
        const vektor centre = {m.x + t.x, m.y + t.y, m.z + t.z};
        int x, y;
        bildpunkt(s.view, centre, x, y, depth[k]);
        facing[k] = -dot(turned(ax), s.view.zaxis);
        visible[k] = facing[k] > 0;
        s.f.visible += visible[k];
    }

    for (int place = 0; place < 3; ++place) {
        int pick = -1;
        double limit = no_depth;
        for (int k = 0; k < 6; ++k) {
            bool taken = false;
            for (int p = 0; p < place; ++p) taken = taken || s.f.order[p] == k;
            if (visible[k] && !taken && depth[k] < limit) {
                pick = k;
                limit = depth[k];
            }
        }
        s.f.order[place] = pick;
    }

    s.f.most = -1;
    double best = -1;
    for (int k = 0; k < 6; ++k) {
        if (facing[k] > best) {
            best = facing[k];
            s.f.most = k;
        }
    }
}
}  // namespace

void setview(const vektor& eye, const vektor& target, viewrec& view) {
    view.eye = eye;
    vektor f = minus(target, eye);
    scale_stepwise(f);
    vektor r = {f.z, 0, -f.x};
    scale_stepwise(r);
    vektor u = {f.y * r.z - f.z * r.y, f.z * r.x - f.x * r.z, f.x * r.y - f.y * r.x};
    scale_stepwise(u);
    view.zaxis = f;
    view.xaxis = r;
    view.yaxis = u;
}

void bildpunkt(const viewrec& view, const vektor& p, int& x, int& y, double& depth) {
    const vektor d = minus(p, view.eye);
    const double w = dot(d, view.zaxis) + 0.5;
    if (w <= 0.25) {
        x = centre_x;
        y = centre_y;
    } else {
        x = screen_x(dot(d, view.xaxis), w);
        y = screen_y(dot(d, view.yaxis), w);
    }
    depth = w;
}

void settextur(const viewrec& view, const texplane& plane, texview& out) {
    const vektor r = minus(plane.origin, view.eye);
    out = {dot(r, view.xaxis), dot(plane.ustep, view.xaxis), dot(plane.vstep, view.xaxis),
           dot(r, view.yaxis), dot(plane.ustep, view.yaxis), dot(plane.vstep, view.yaxis),
           dot(r, view.zaxis), dot(plane.ustep, view.zaxis), dot(plane.vstep, view.zaxis)};
}

void bildtextur(int s, int t, const texview& p, int& x, int& y) {
    const double ds = s, dt = t;
    const double w = p.z0 + ds * p.zu + dt * p.zv + 0.5;
    x = screen_x(p.x0 + ds * p.xu + dt * p.xv, w);
    y = screen_y(p.y0 + ds * p.yu + dt * p.yv, w);
}

void rotiere_y(int angle, const vektor& in, vektor& out) {
    const double r = angle * pi / 180.0;
    const double c = std::cos(r), s = std::sin(r);
    out.x = c * in.x + s * in.z;
    out.y = in.y;
    out.z = c * in.z - s * in.x;
}

void rotiere_z(int angle, const vektor& in, vektor& out) {
    const double r = angle * pi / 180.0;
    const double c = std::cos(r), s = std::sin(r);
    out.x = c * in.x + s * in.y;
    out.y = c * in.y - s * in.x;
    out.z = in.z;
}

namespace {
// A face's texel anchors in 16.16: row r starts at row_x, row_y and steps
// sx, sy per texel, each advanced after the row as the mapper does it.
struct face_walk {
    std::int32_t row_x, row_y, sx, sy, dsx, dsy, rx, ry;

    void next_row() {
        sx += dsx;
        sy += dsy;
        row_x += rx;
        row_y += ry;
    }
};

face_walk walk_face(const viewrec& view, int o, int u, int v, const vektor* corners, int width, int height) {
    const vektor& po = corners[o];
    const vektor& pu = corners[u];
    const vektor& pv = corners[v];
    const double iu = 1.0 / (width - 1);
    const double iv = 1.0 / (height - 1);
    const texplane plane = {po,
                            {(pu.x - po.x) * iu, (pu.y - po.y) * iu, (pu.z - po.z) * iu},
                            {(pv.x - po.x) * iv, (pv.y - po.y) * iv, (pv.z - po.z) * iv}};
    texview tv;
    settextur(view, plane, tv);

    int x00, y00, x10, y10, x11, y11, x01, y01;
    bildtextur(0, 0, tv, x00, y00);
    bildtextur(width - 1, 0, tv, x10, y10);
    bildtextur(width - 1, height - 1, tv, x11, y11);
    bildtextur(0, height - 1, tv, x01, y01);

    const std::int32_t w1 = width - 1, h1 = height - 1;
    face_walk f;
    f.sx = (fixed(x10) - fixed(x00)) / w1;
    f.sy = (fixed(y10) - fixed(y00)) / w1;
    f.dsx = ((fixed(x11) - fixed(x01)) / w1 - f.sx) / h1;
    f.dsy = ((fixed(y11) - fixed(y01)) / w1 - f.sy) / h1;
    f.rx = (fixed(x01) - fixed(x00)) / h1;
    f.ry = (fixed(y01) - fixed(y00)) / h1;
    f.row_x = fixed(x00);
    f.row_y = fixed(y00);
    return f;
}

// The pixels a row's anchors from a to b (in 16.16, a straight line) and
// their doubled neighbours can reach on the screen, along one axis; false
// when none.
bool reach(std::int64_t a, std::int64_t b, std::int32_t anchor_max, int& lo, int& hi) {
    const std::int64_t from = a < b ? a : b, to = a < b ? b : a;
    if (to < 0 || from > anchor_max) return false;
    lo = static_cast<int>((from < 0 ? 0 : from) >> 16);
    hi = static_cast<int>((to > anchor_max ? anchor_max : to) >> 16) + 1;
    return true;
}

// Widens box to every pixel cubeplane may write for the face.
void face_box(face_walk f, int width, int height, screen_box& box) {
    const std::int64_t w1 = width - 1;
    for (int r = 0; r < height; ++r, f.next_row()) {
        const std::int64_t end_x = f.row_x + w1 * f.sx, end_y = f.row_y + w1 * f.sy;
        if (!fits_32(end_x) || !fits_32(end_y)) {
            // Stepped in 32 bits, such a row's anchors may wrap anywhere.
            box = {0, 0, screen_w - 1, screen_h - 1};
            return;
        }
        int x0, x1, y0, y1;
        if (!reach(f.row_x, end_x, anchor_x_max, x0, x1) || !reach(f.row_y, end_y, anchor_y_max, y0, y1)) continue;
        if (x0 < box.x0) box.x0 = x0;
        if (x1 > box.x1) box.x1 = x1;
        if (y0 < box.y0) box.y0 = y0;
        if (y1 > box.y1) box.y1 = y1;
    }
}
}  // namespace

void cubeplane(const viewrec& view, int o, int u, int v, const vektor* corners, int width, int height,
               const pixel* src, int tx, int ty, pixel* dst, int dst_pitch) {
    face_walk f = walk_face(view, o, u, v, corners, width, height);
    const span_fn texel_span = span_paths.pick();  // once a face
    const std::int32_t w1 = width - 1;
    const pixel* texel_row = src + ty * pitch + tx;
    for (int r = 0; r < height; ++r, f.next_row(), texel_row += pitch) {
        const std::int32_t row_x = f.row_x, row_y = f.row_y, sx = f.sx, sy = f.sy;
        // Magnified rows write each texel twice so the face has no holes.
        const bool dx = std::abs(sx) + std::abs(f.rx) > one;
        const bool dy = std::abs(sy) + std::abs(f.ry) > one;
        // A row is a straight line, so its anchors on the screen form one run:
        // the tests are needed only where the row leaves the screen.
        const std::int64_t end_x = row_x + std::int64_t{w1} * sx, end_y = row_y + std::int64_t{w1} * sy;
        if (fits_32(end_x) && fits_32(end_y)) {
            // No step of the row overflows, so anchor c lies at row + c * step.
            int c0 = 0, c1 = w1;
            while (c0 <= c1 && !anchor_ok(row_x + std::int64_t{c0} * sx, row_y + std::int64_t{c0} * sy)) ++c0;
            while (c1 > c0 && !anchor_ok(row_x + std::int64_t{c1} * sx, row_y + std::int64_t{c1} * sy)) --c1;
            if (c0 <= c1)
                texel_span(texel_row + c0, c1 - c0 + 1, static_cast<std::int32_t>(row_x + std::int64_t{c0} * sx),
                           static_cast<std::int32_t>(row_y + std::int64_t{c0} * sy), sx, sy, dx, dy, dst,
                           dst_pitch);
        } else {
            texel_row_clipped(texel_row, width, row_x, row_y, sx, sy, dx, dy, dst, dst_pitch);
        }
    }
}

cube_faces cube_order(int a, int b) {
    cube_scene s;
    build_cube(a, b, s);
    return s.f;
}

screen_box cube_box(int a, int b) {
    cube_scene s;
    build_cube(a, b, s);
    screen_box box = {screen_w, screen_h, -1, -1};
    for (const int k : s.f.order) {
        if (k < 0) continue;
        const face_info& f = faces[k];
        face_box(walk_face(s.view, f.o, f.u, f.v, s.corners, tile, tile), tile, tile, box);
    }
    return box;
}

void cube(int a, int b, const pixel* src, pixel* dst, int dst_pitch) {
    cube_scene s;
    build_cube(a, b, s);
    const int* order = s.f.order;
    if (order[0] != s.f.most)
        std::printf("Draw: %d, %d, %d. Most visible: %d !?!?\n", order[2], order[1], order[0], s.f.most);
    for (int place = 2; place >= 0; --place) {
        const int k = order[place];
        if (k < 0) continue;
        const face_info& f = faces[k];
        cubeplane(s.view, f.o, f.u, f.v, s.corners, tile, tile, src, f.tx, f.ty, dst, dst_pitch);
    }
}
