#include "effects/interferenz.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/alloc.hpp"
#include "base/cpu.hpp"
#if defined(LUMOVA_LANES_X86)
#include <immintrin.h>
#endif

namespace {
constexpr double two_pi = 6.283185307179586;
constexpr int sq_mid = 2000;  // xsqrtab is centred here: entry sq_mid + d holds d*d
// Per frame and unit of the parameter, the circling centre turns 1/54 of a
// turn and wave 2's wavelength shrinks or grows by this factor.
constexpr double turn_per_frame = 1.0 / 54;
constexpr double ring_growth = 1.015;
static_assert(turn_per_frame == 0.018518518518518517 && 1.0 / ring_growth == 0.9852216748768474);

int xmax = 0;  // cell columns
int ymax = 0;  // cell rows
pixel* ziel = nullptr;
pixel igradient[256];
double* sqr2Dtab = nullptr;  // null: frames take the square-table path
// Carved from sqr2Dtab's block. lamb1 is fixed per set-up, so wave 1's sine
// per offset is tabulated once; wave 2's centre is fixed too, so its cells
// share few distinct distances and need one sine each per frame.
double* welle1 = nullptr;      // sin(k1 * distance), indexed like sqr2Dtab
double* abstand2 = nullptr;    // the distinct distances from the fixed centre
double* sinus2 = nullptr;      // this frame's sine of each of them
std::int32_t* ring2 = nullptr; // per cell (row-major): its index into abstand2
int ringe2 = 0;                // distinct distances in abstand2
std::int32_t xsqrtab[2 * sq_mid];
double phas1b = 0.0;  // in turns
double bonus_r = 0.0;
double lamb1 = 0.0;
double lamb2 = 0.0;
bool ready = false;  // a frame may touch ziel and the tables

// The cell nearest to coordinate v of a grid n cells wide. The centres
// always land inside the grid; the clamp only keeps a non-finite phase from
// turning into an index.
int nearest_cell(double v, int n) {
    const double r = std::nearbyint(v);
    if (!(r >= 0.0)) return 0;
    if (r > n - 1) return n - 1;
    return static_cast<int>(r);
}

// The grey index is 2..254 (0..252 without the table) while the wave numbers
// are finite; a wavelength run down to zero must not index past the ramp.
pixel grey(double g) {
    if (!(g >= 0.0)) return igradient[0];
    if (g > 255.0) return igradient[255];
    return igradient[static_cast<int>(g)];
}

void put_cell(pixel* p, pixel v) {
    p[0] = v;
    p[1] = v;
    p[pitch] = v;
    p[pitch + 1] = v;
}

// nearbyint for |v| below 2^51 (the grey offsets stay within +-126), inline
// instead of a library call per cell: adding and removing 1.5 * 2^52 rounds
// to an integer in the current rounding mode, and a NaN stays a NaN.
inline double round_small(double v) {
    constexpr double shift = 6755399441055744.0;
    return (v + shift) - shift;
}

// One stretch of a row on one side of the circling centre: wave 1's offsets
// run backwards (step -1) left of it and forwards from it.
using span_fn = void (*)(pixel* out, const double* w1, std::ptrdiff_t step, const std::int32_t* __restrict ix, int n);
void paint_span(pixel* out, const double* w1, std::ptrdiff_t step, const std::int32_t* __restrict ix, int n) {
    const double* __restrict s2 = sinus2;
    for (; n > 0; --n, out += 2, w1 += step, ++ix) put_cell(out, grey(128.0 + round_small(63.0 * (*w1 + s2[*ix]))));
}

// The lanes, x86-64 only: in WebAssembly the same 128-bit lanes measured
// slower than the plain span, so the page keeps that.
#if defined(LUMOVA_LANES_X86)
// Four cells at a time, the same operations in the same order. The grey is
// clamped before it becomes an integer (a NaN to 0, as grey() does, since
// max returns its second operand then), and the ramp is grey * 0x010101.
[[gnu::target("avx2")]] void paint_span_wide(pixel* out, const double* w1, std::ptrdiff_t step,
                                             const std::int32_t* __restrict ix, int n) {
    const __m256d shift = _mm256_set1_pd(6755399441055744.0), scale = _mm256_set1_pd(63.0);
    const __m256d mid = _mm256_set1_pd(128.0), top = _mm256_set1_pd(255.0), zero = _mm256_setzero_pd();
    const __m128i ramp = _mm_set1_epi32(0x010101);
    const __m256i doubled = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    for (; n >= 4; n -= 4, out += 8, w1 += 4 * step, ix += 4) {
        // Left of the centre the offsets run backwards: w1[0], w1[-1], ...
        const __m256d w = step > 0 ? _mm256_loadu_pd(w1) : _mm256_permute4x64_pd(_mm256_loadu_pd(w1 - 3), 0x1B);
        const __m256d s = _mm256_setr_pd(sinus2[ix[0]], sinus2[ix[1]], sinus2[ix[2]], sinus2[ix[3]]);
        const __m256d r = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(scale, _mm256_add_pd(w, s)), shift), shift);
        const __m256d g = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(mid, r), zero), top);
        const __m128i v = _mm_mullo_epi32(_mm256_cvttpd_epi32(g), ramp);
        const __m256i pairs = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(v), doubled);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pairs);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + pitch), pairs);
    }
    paint_span(out, w1, step, ix, n);
}

// paint_span_wide two cells at a time in SSE2; the grey times 0x010101 by
// shifts, SSE2 having no 32-bit multiply.
void paint_span_baseline(pixel* out, const double* w1, std::ptrdiff_t step, const std::int32_t* __restrict ix,
                         int n) {
    const __m128d shift = _mm_set1_pd(6755399441055744.0), scale = _mm_set1_pd(63.0);
    const __m128d mid = _mm_set1_pd(128.0), top = _mm_set1_pd(255.0), zero = _mm_setzero_pd();
    for (; n >= 2; n -= 2, out += 4, w1 += 2 * step, ix += 2) {
        const __m128d w = step > 0 ? _mm_loadu_pd(w1) : _mm_shuffle_pd(_mm_loadu_pd(w1 - 1), _mm_loadu_pd(w1 - 1), 1);
        const __m128d s = _mm_setr_pd(sinus2[ix[0]], sinus2[ix[1]]);
        const __m128d r = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(scale, _mm_add_pd(w, s)), shift), shift);
        const __m128d g = _mm_min_pd(_mm_max_pd(_mm_add_pd(mid, r), zero), top);
        const __m128i i = _mm_cvttpd_epi32(g);
        const __m128i v = _mm_or_si128(_mm_or_si128(i, _mm_slli_epi32(i, 8)), _mm_slli_epi32(i, 16));
        const __m128i pairs = _mm_unpacklo_epi32(v, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pairs);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pitch), pairs);
    }
    paint_span(out, w1, step, ix, n);
}
#endif  // LUMOVA_LANES_X86

constexpr vector_paths<span_fn> span_paths = {paint_span,
#if defined(LUMOVA_LANES_X86)
                                              paint_span_baseline, paint_span_wide
#endif
};
span_fn span = paint_span;  // picked at set-up

void paint(int cx1, int cy1, double k2) {
    // k2 changes every frame: one sine per distinct distance, looked up per cell.
    for (int i = 0; i < ringe2; ++i) sinus2[i] = std::sin(k2 * abstand2[i]);
    for (int r = 0; r < ymax; ++r) {
        pixel* row = ziel + 2 * r * pitch;
        const double* w1 = welle1 + std::abs(r - cy1) * xmax;
        const std::int32_t* ix = ring2 + r * xmax;
        span(row, w1 + cx1, -1, ix, cx1);
        span(row + 2 * cx1, w1, 1, ix + cx1, xmax - cx1);
    }
}

// Same pattern without the distance table; its index round(63 (s + 2)) sits
// two grey levels below the table path's 128 + round(63 s).
void paint_direct(int cx1, int cy1, int cx2, int cy2, double k1, double k2) {
    for (int r = 0; r < ymax; ++r) {
        pixel* row = ziel + 2 * r * pitch;
        const int dy1 = (r - cy1) * (r - cy1);
        const int dy2 = (r - cy2) * (r - cy2);
        for (int c = 0; c < xmax; ++c) {
            const double d1 = std::sqrt(static_cast<double>(xsqrtab[sq_mid + c - cx1] + dy1));
            const double d2 = std::sqrt(static_cast<double>(xsqrtab[sq_mid + c - cx2] + dy2));
            put_cell(row + 2 * c, grey(std::nearbyint(63.0 * (std::sin(k1 * d1) + 2.0 + std::sin(k2 * d2)))));
        }
    }
}

void frame(float param) {
    if (!ready) return;
    const double p = param;
    // With one or two cells a direction the fixed centre lies off the grid
    // and its offsets would leave the tables: such a region stays unpainted.
    if (xmax >= 3 && ymax >= 3) {
        const double a = two_pi * phas1b;
        const int cx1 = nearest_cell(0.16 * xmax + std::sin(a) * bonus_r, xmax);
        const int cy1 = nearest_cell(0.42 * ymax + std::cos(a) * bonus_r, ymax);
        const int cx2 = nearest_cell(0.75 * xmax, xmax);
        const int cy2 = nearest_cell(0.75 * ymax, ymax);
        const double k1 = two_pi / lamb1;
        const double k2 = two_pi / lamb2;
        if (sqr2Dtab) paint(cx1, cy1, k2);
        else paint_direct(cx1, cy1, cx2, cy2, k1, k2);
    }
    phas1b = phas1b + turn_per_frame * p;
    // Compared in single precision: the float 0.1 lies just above the double
    // 0.1, and a parameter of 0.1 must still widen the rings.
    if (param > 0.1f) lamb2 = lamb2 * (1.0 / ring_growth);
    else lamb2 = lamb2 * ring_growth;
}

void release() {
    std::free(sqr2Dtab);
    sqr2Dtab = welle1 = abstand2 = sinus2 = nullptr;
    ring2 = nullptr;
    ringe2 = 0;
    ready = false;
}

// The distance table and the sine tables drawn from it, in one block.
void build_tables() {
    const std::size_t cols = xmax > 0 ? xmax : 0, rows = ymax > 0 ? ymax : 0, n = cols * rows;
    // Wave 2's rings exist only where frames paint: its centre is on the grid.
    const bool rings = xmax >= 3 && ymax >= 3;
    const int cx2 = rings ? nearest_cell(0.75 * xmax, xmax) : 0, cy2 = rings ? nearest_cell(0.75 * ymax, ymax) : 0;
    const std::size_t far_c = rings ? std::max(cx2, xmax - 1 - cx2) : 0;
    const std::size_t far_r = rings ? std::max(cy2, ymax - 1 - cy2) : 0;
    const std::size_t sums = rings ? far_c * far_c + far_r * far_r + 1 : 0;
    auto* block = static_cast<unsigned char*>(
        lumova_alloc(4 * sizeof(double) * n + sizeof(std::int32_t) * (n + sums), alloc_site::inter_distances));
    if (!block) return;
    sqr2Dtab = reinterpret_cast<double*>(block);
    welle1 = sqr2Dtab + n;
    abstand2 = welle1 + n;
    sinus2 = abstand2 + n;
    ring2 = reinterpret_cast<std::int32_t*>(sinus2 + n);
    std::int32_t* seen = ring2 + n;  // by r^2 + c^2: 1 + its index into abstand2, 0 until met
    for (int r = 0; r < ymax; ++r)
        for (int c = 0; c < xmax; ++c) sqr2Dtab[r * xmax + c] = std::sqrt(static_cast<double>(r * r + c * c));
    const double k1 = two_pi / lamb1;  // the same wave number every frame computes
    for (std::size_t i = 0; i < n; ++i) welle1[i] = std::sin(k1 * sqr2Dtab[i]);
    if (!rings) return;
    for (int r = 0; r < ymax; ++r)
        for (int c = 0; c < xmax; ++c) {
            const std::size_t dr = std::abs(r - cy2), dc = std::abs(c - cx2), sum = dr * dr + dc * dc;
            if (!seen[sum]) {
                abstand2[ringe2] = sqr2Dtab[dr * xmax + dc];
                seen[sum] = ++ringe2;
            }
            ring2[r * xmax + c] = seen[sum] - 1;
        }
}

void setup(int width, int height, pixel* target) {
    release();
    span = span_paths.pick();
    phas1b = 0.0;
    xmax = (width - 1) >> 1;
    ymax = (height - 1) >> 1;
    ziel = target;
    if (xmax > 1998) {
        std::fputs("Interferenz - zuwenig Speicher vorbereitet.\n", stderr);
        return;
    }
    for (int i = 0; i < 256; ++i) igradient[i] = i | i << 8 | i << 16;
    for (int d = 0; d < xmax; ++d) xsqrtab[sq_mid - d] = xsqrtab[sq_mid + d] = d * d;
    const double bx = 0.16 * xmax, by = 0.25 * ymax;
    bonus_r = bx < by ? bx : by;
    lamb1 = 0.123 * (xmax + ymax);
    lamb2 = lamb1 * 77 / 42;
    build_tables();
    ready = true;
}
}  // namespace

void inter_step(int mode, int width, int height, pixel* target, float p) {
    if (mode == 1) setup(width, height, target);
    else if (mode == 0) frame(p);
    else if (mode == -1) release();
}
