#include "cube/warper.hpp"

#include <cstdlib>
#include <cstring>

#include "base/alloc.hpp"
#include "base/cpu.hpp"
#if defined(LUMOVA_LANES_SSE2)
#include <emmintrin.h>
#endif
#include "cube/textur.hpp"
#include "platform.hpp"

pixel* warpinbuf = nullptr;

namespace {
constexpr int star_w = 256;
constexpr int star_h = 128;
constexpr int thumb_w = 64;
constexpr int thumb_h = 32;

// The cube is drawn off screen, then copied. At the frame's pitch of 2 KiB a
// screen column falls into 2 of the 64 sets of a 48 KiB first-level cache,
// and a face whose texel rows run down the screen evicts its own lines store
// by store. Rows 33 cache lines apart use every set and start on a line; any
// pitch from 516 to 576 measured the same, 512 three times slower. Only the
// box the cube may reach (about 230 by 230 pixels) goes this way: the rest of
// the frame is final as soon as the background is.
constexpr int scratch_pitch = compose_pitch;
static_assert(scratch_pitch * sizeof(pixel) % 64 == 0);
alignas(64) pixel scratch[scratch_pitch * screen_h];

// Source columns x .. x + w - 1 (w a multiple of 4) and rows y .. y + h - 1
// of the starfield tile.
struct block {
    int x, y, w, h;
};

// Each source pixel becomes a 2 x 2 block: the definition.
using background_fn = void (*)(const pixel* src, pixel* dst, int dp, block b);
void background_plain(const pixel* src, pixel* dst, int dp, block b) {
    for (int y = b.y; y < b.y + b.h; ++y) {
        const pixel* s = src + y * pitch;
        pixel* d = dst + 2 * y * dp;
        for (int x = b.x; x < b.x + b.w; ++x)
            d[2 * x] = d[2 * x + 1] = d[dp + 2 * x] = d[dp + 2 * x + 1] = s[x];
    }
}

// The lanes: SSE2 at the baseline, natively and in the page, where they
// paid.
#if defined(LUMOVA_LANES_SSE2)
// Four source pixels unpack into two registers of doubled pairs, stored to
// both screen rows at once.
void background_sse2(const pixel* src, pixel* dst, int dp, block b) {
    for (int y = b.y; y < b.y + b.h; ++y) {
        const pixel* s = src + y * pitch;
        pixel* d = dst + 2 * y * dp;
        for (int x = b.x; x < b.x + b.w; x += 4) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            const __m128i lo = _mm_unpacklo_epi32(four, four), hi = _mm_unpackhi_epi32(four, four);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x + 4), hi);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dp + 2 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dp + 2 * x + 4), hi);
        }
    }
}
#endif  // LUMOVA_LANES_SSE2

constexpr vector_paths<background_fn> background_paths = {background_plain,
#if defined(LUMOVA_LANES_SSE2)
                                                          background_sse2
#endif
};

// The cube's box widened to whole blocks of four source columns and whole
// source rows; empty when the cube draws nothing.
block cube_block(const screen_box& box) {
    static_assert(star_w % 4 == 0);
    if (box.x0 > box.x1) return {0, 0, 0, 0};
    const int x0 = box.x0 / 8 * 4, x1 = box.x1 / 8 * 4 + 4;
    const int y0 = box.y0 / 2, y1 = box.y1 / 2 + 1;
    return {x0, y0, x1 - x0, y1 - y0};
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
    const background_fn background = background_paths.pick();  // once a frame
    const block in = cube_block(cube_box(a, b));
    background(warpinbuf, buffer, pitch, {0, 0, star_w, in.y});
    background(warpinbuf, buffer, pitch, {0, in.y, in.x, in.h});
    background(warpinbuf, scratch, scratch_pitch, in);
    background(warpinbuf, buffer, pitch, {in.x + in.w, in.y, star_w - in.x - in.w, in.h});
    background(warpinbuf, buffer, pitch, {0, in.y + in.h, star_w, star_h - in.y - in.h});
    // The thumbnail goes into both: the box may cover part of it, and there
    // the cube paints over it.
    thumbnail(warpinbuf, buffer, pitch);
    thumbnail(warpinbuf, scratch, scratch_pitch);
    cube(a, b, warpinbuf, scratch, scratch_pitch);
    for (int y = 2 * in.y; y < 2 * (in.y + in.h); ++y)
        std::memcpy(buffer + y * pitch + 2 * in.x, scratch + y * scratch_pitch + 2 * in.x, sizeof(pixel) * 2 * in.w);
}

void close_warper() {
    std::free(warpinbuf);
    warpinbuf = nullptr;
}
