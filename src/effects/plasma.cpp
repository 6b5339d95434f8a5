#include "effects/plasma.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/alloc.hpp"
#include "base/cpu.hpp"
#include "base/random.hpp"
#if defined(LUMOVA_LANES_X86)
#include <immintrin.h>
#endif

namespace {
// Side and depth only ever shrink: a smaller region lowers them for good.
std::int32_t size = 512;
std::int32_t iter = 9;
std::uint32_t seed = 42;  // carries over, so every set-up draws a new field
double plasmamodulator = 0.0;
pixel* ziel = nullptr;
std::int32_t* virtual_ = nullptr;  // `virtual` is a keyword
bool leer = false;                 // the region has a zero side: nothing to draw
pixel rainbow[256];

std::int32_t Xrnd(std::int32_t a, std::int32_t b, std::int32_t depth) {
    seed = lcg_next(seed);
    const std::int32_t m = size >> depth;
    const std::int32_t r = static_cast<std::int32_t>(lcg_draw(seed) % static_cast<std::uint32_t>(2 * m + 1)) - m;
    const std::int32_t d = static_cast<std::int32_t>(std::lrint(static_cast<float>(plasmamodulator * 0.01 * r)));
    const std::int32_t v = ((a + b) >> 1) + d;
    return v > 255 ? 255 : v < 0 ? 0 : v;
}

// A height of 0 also means "not computed yet", so a pixel that came out 0
// is drawn again by the next square that reaches it.
std::int32_t& at(std::int32_t x, std::int32_t y) { return virtual_[y * size + x]; }

void teile(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t tl, std::int32_t tr,
           std::int32_t bl, std::int32_t br, std::int32_t depth) {
    if (depth == iter) return;
    const std::int32_t xm = (x0 + x1 + 1) >> 1, ym = (y0 + y1 + 1) >> 1;
    std::int32_t& top = at(xm, y0);
    if (top == 0) top = Xrnd(tl, tr, depth);
    std::int32_t& left = at(x0, ym);
    if (left == 0) left = Xrnd(tl, bl, depth);
    std::int32_t& right = at(x1, ym);
    if (right == 0) right = Xrnd(tr, br, depth);
    std::int32_t& bottom = at(xm, y1);
    if (bottom == 0) bottom = Xrnd(bl, br, depth);
    const std::int32_t T = top, L = left, R = right, B = bottom;
    std::int32_t& centre = at(xm, ym);
    if (centre == 0) centre = Xrnd((T + B) >> 1, (L + R) >> 1, depth);
    const std::int32_t C = centre;
    teile(x0, y0, xm, ym, tl, T, L, C, depth + 1);
    teile(xm, y0, x1, ym, T, tr, C, R, depth + 1);
    teile(x0, ym, xm, y1, L, C, bl, B, depth + 1);
    teile(xm, ym, x1, y1, C, R, B, br, depth + 1);
}

void build_rainbow() {
    std::int32_t g[87];
    double sum = 0.0;
    for (int i = 0; i < 87; ++i) {
        g[i] = static_cast<std::int32_t>(std::nearbyint(sum));
        sum += 2.9651162790697674;
    }
    // Three overlapping ramps in one pass; later writes win where they meet.
    for (int i = 0; i < 87; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(g[i]), w = 256u - v;
        rainbow[i] = 256u * v + w;
        rainbow[i + 85] = 65536u * v + 256u * w;
        if (i + 170 < 256) rainbow[i + 170] = 65536u * w + v;
    }
    rainbow[255] = 0x2020FF;
}

// The animation is pure palette rotation: no arithmetic on the field. The
// rotated palette is laid out once per frame, so each pixel is one look-up.
pixel turned[256];
void turn(std::int32_t offset, const pixel* palette) {
    const std::uint32_t off = static_cast<std::uint32_t>(offset);
    for (std::uint32_t i = 0; i < 256; ++i) turned[i] = palette[(off + i) & 0xFF];
}
inline pixel look(std::int32_t v) { return turned[static_cast<std::uint32_t>(v) & 0xFF]; }
// A row from column x on, one pixel at a time.
inline void paint_from(std::int32_t x, std::int32_t n, const std::int32_t* src, pixel* row) {
    for (; x < n; ++x) row[x] = look(src[x]);
}
using paint_fn = void (*)(std::int32_t n, const std::int32_t* field, pixel* target);
void virt2gfx(std::int32_t n, const std::int32_t* field, pixel* target) {
    for (std::int32_t y = 0; y < n; ++y) paint_from(0, n, field + y * n, target + y * pitch);
}

// The lanes, x86-64 only: in WebAssembly the same 128-bit stores measured
// slower than the plain loop, so the page keeps that.
#if defined(LUMOVA_LANES_X86)
// Four look-ups to one store, for the reason below.
void virt2gfx_baseline(std::int32_t n, const std::int32_t* field, pixel* target) {
    for (std::int32_t y = 0; y < n; ++y) {
        const std::int32_t* src = field + y * n;
        pixel* row = target + y * pitch;
        std::int32_t x = 0;
        for (; x + 4 <= n; x += 4) {
            const auto at = [&](int k) { return static_cast<int>(look(src[x + k])); };
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_setr_epi32(at(0), at(1), at(2), at(3)));
        }
        paint_from(x, n, src, row);
    }
}

// Eight look-ups to one store: in the atlas the tile's rows lie 2 KiB apart
// and miss the first-level cache, and wide stores keep more lines in flight.
[[gnu::target("avx2")]] void virt2gfx_wide(std::int32_t n, const std::int32_t* field, pixel* target) {
    for (std::int32_t y = 0; y < n; ++y) {
        const std::int32_t* src = field + y * n;
        pixel* row = target + y * pitch;
        std::int32_t x = 0;
        for (; x + 8 <= n; x += 8) {
            const auto at = [&](int k) { return static_cast<int>(look(src[x + k])); };
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x),
                                _mm256_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)));
        }
        paint_from(x, n, src, row);
    }
}
#endif  // LUMOVA_LANES_X86

constexpr vector_paths<paint_fn> paint_paths = {virt2gfx,
#if defined(LUMOVA_LANES_X86)
                                                virt2gfx_baseline, virt2gfx_wide
#endif
};
paint_fn paint = virt2gfx;  // picked at set-up

void release() {
    std::free(virtual_);
    virtual_ = nullptr;
}

void setup(int width, int height, pixel* target, std::int32_t param) {
    release();
    paint = paint_paths.pick();
    // A negative side would never stop the halving below.
    if (width < 0 || height < 0) return;
    ziel = target;
    const int lim = width < height ? width : height;
    while (lim < size) {
        size >>= 1;
        --iter;
    }
    if (size == 0) {
        size = 1;
        iter = 1;
    }
    leer = lim == 0;
    const std::size_t n = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    virtual_ = static_cast<std::int32_t*>(lumova_alloc(n * sizeof(std::int32_t), alloc_site::plasma_field));
    if (!virtual_) {
        std::fputs("Plasma: Low Memory!", stderr);
        std::exit(1);
    }
    for (std::size_t i = 0; i < n; ++i) virtual_[i] = 0;
    plasmamodulator = param;
    build_rainbow();
    const std::int32_t e = size - 1;
    at(0, 0) = 1;
    at(e, 0) = 127;
    at(0, e) = 127;
    at(e, e) = 1;
    teile(0, 0, e, e, 1, 127, 127, 1, 0);
}
}  // namespace

void plasma_step(int mode, int width, int height, pixel* target, std::int32_t p) {
    if (mode == 1) setup(width, height, target, p);
    else if (mode == 0) {
        if (!virtual_ || leer) return;
        turn(p, rainbow);
        paint(size, virtual_, ziel);
    } else if (mode == -1) release();
}
