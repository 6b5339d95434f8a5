#include "cube/warper.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/alloc.hpp"
#include "base/cpu.hpp"
#include "cube/textur.hpp"
#include "display/grafik.hpp"

pixel* warpinbuf = nullptr;

namespace {
constexpr int star_w = 256;
constexpr int star_h = 128;
constexpr int thumb_w = 64;
constexpr int thumb_h = 32;

// The frame is composed off screen, then copied. At the frame's pitch of
// 2 KiB a screen column falls into 2 of the 64 sets of a 48 KiB first-level
// cache, and a face whose texel rows run down the screen evicts its own lines
// store by store. Rows 33 cache lines apart use every set and start on a line;
// any pitch from 516 to 576 measured the same, 512 three times slower. The
// cube reaches about 228 of the 256 rows on average, so all are copied.
constexpr int scratch_pitch = compose_pitch;
static_assert(scratch_pitch * sizeof(pixel) % 64 == 0);
alignas(64) pixel scratch[scratch_pitch * screen_h];

// Each source pixel becomes a 2 x 2 block: the definition.
void background_plain(const pixel* src, pixel* dst, int dp) {
    for (int y = 0; y < star_h; ++y) {
        const pixel* s = src + y * pitch;
        pixel* d = dst + 2 * y * dp;
        for (int x = 0; x < star_w; ++x) d[2 * x] = d[2 * x + 1] = d[dp + 2 * x] = d[dp + 2 * x + 1] = s[x];
    }
}

#if defined(__SSE2__)
// Four source pixels unpack into two registers of doubled pairs, stored to
// both screen rows at once.
void background_sse2(const pixel* src, pixel* dst, int dp) {
    static_assert(star_w % 4 == 0);
    for (int y = 0; y < star_h; ++y) {
        const pixel* s = src + y * pitch;
        pixel* d = dst + 2 * y * dp;
        for (int x = 0; x < star_w; x += 4) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            const __m128i lo = _mm_unpacklo_epi32(four, four), hi = _mm_unpackhi_epi32(four, four);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x + 4), hi);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dp + 2 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dp + 2 * x + 4), hi);
        }
    }
}
#endif

void background(const pixel* src, pixel* dst, int dp) {
#if defined(__SSE2__)
    if (simd_level() != simd::plain) return background_sse2(src, dst, dp);
#endif
    background_plain(src, dst, dp);
}

void thumbnail(const pixel* src, pixel* dst, int dp) {
    for (int r = 0; r < thumb_h; ++r) {
        const pixel* s = src + 8 * r * pitch;
        pixel* d = dst + (screen_h - thumb_h + r) * dp + (screen_w - thumb_w);
        for (int c = 0; c < thumb_w; ++c) d[c] = s[8 * c];
    }
}
}  // namespace

void init_warper() {
    warpinbuf = static_cast<pixel*>(lumova_alloc(sizeof(pixel) * pitch * screen_h, alloc_site::atlas));
}

void do_warper(int a, int b) {
    background(warpinbuf, scratch, scratch_pitch);
    thumbnail(warpinbuf, scratch, scratch_pitch);
    cube(a, b, warpinbuf, scratch, scratch_pitch);
    for (int y = 0; y < screen_h; ++y)
        std::memcpy(buffer + y * pitch, scratch + y * scratch_pitch, sizeof(pixel) * screen_w);
}

void close_warper() { std::free(warpinbuf); }
