#include "effects/fire.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/alloc.hpp"
#include "base/cpu.hpp"
#include "base/random.hpp"
#if defined(LUMOVA_LANES_X86)
#include <immintrin.h>
#endif

namespace {
pixel fire_pal[256];
std::uint16_t* merk = nullptr;   // heat being built this frame, then painted
std::uint16_t* merk2 = nullptr;  // heat carried to the next frame
// The two maps trade places every frame (see frame); the second block holds
// its map where place_merk2 puts it.
void* map_block[2] = {nullptr, nullptr};
pixel* zeig = nullptr;
int xm = 0, ym = 0;
int rfsh = 0;      // hot spots per frame
int rand_pix = 0;  // side margin where heat dies (the edge, not a random number)
std::uint32_t seed = 42;  // one stream for the whole run

constexpr int jitter[9] = {-1, -1, 0, 0, 0, 0, 0, 1, 1};

// A random number 0..n-1 from the next step of the generator.
int random_below(int n) {
    seed = lcg_next(seed);
    return static_cast<int>(lcg_draw(seed) % static_cast<std::uint32_t>(n));
}

void build_fire_pal() {
    for (int i = 0; i < 32; ++i) fire_pal[i] = static_cast<pixel>(7 * i) << 16;
    for (int i = 32; i < 64; ++i) fire_pal[i] = 0xFF0000u | static_cast<pixel>(7 * (i - 32)) << 8;
    for (int i = 64; i < 96; ++i) fire_pal[i] = 0xFFFF00u | static_cast<pixel>(7 * (i - 64));
    for (int i = 96; i < 255; ++i) fire_pal[i] = static_cast<pixel>(i) * 0x010101u;
    fire_pal[255] = 0;
}

// Two generator steps from one state: the second draw's state does not wait
// for the first one's multiply.
constexpr std::uint32_t lcg_a2 = lcg_a * lcg_a, lcg_c2 = lcg_a * lcg_c + lcg_c;

// The edge bands, where heat loses 8 more, hold only a few columns at each
// side: the band test is made per run of columns, not per cell.
template <bool Band>
std::uint16_t moved(int h) {
    if constexpr (Band) return static_cast<std::uint16_t>(h > 7 ? h - 8 : h);
    else return static_cast<std::uint16_t>(h);
}

// Columns from..to of one row, cell by cell: the definition. Returns the
// generator state.
template <bool Band>
std::uint32_t move_run_plain(const std::uint16_t* heat, std::uint16_t* row, std::uint16_t* above, int from, int to,
                             std::uint32_t s) {
    for (int i = from; i <= to; ++i) {
        const int h0 = heat[i];
        if (h0 < 4) continue;
        const std::uint32_t s1 = lcg_next(s), s2 = s * lcg_a2 + lcg_c2;
        s = s2;
        const int h = h0 - static_cast<int>(lcg_draw(s1) % 5u);
        above[i + jitter[lcg_draw(s2) % 9u]] = static_cast<std::uint16_t>(h);
        row[i] = moved<Band>(h);
    }
    return s;
}

// Columns from..to of one row into row and the row above it: up to band_lo
// and from band_hi on they lie in the edge bands. Every path of the lanes
// below has this form and must equal it.
using move_fn = std::uint32_t (*)(const std::uint16_t* heat, std::uint16_t* row, std::uint16_t* above, int from,
                                  int to, int band_lo, int band_hi, std::uint32_t s);
std::uint32_t move_row_plain(const std::uint16_t* heat, std::uint16_t* row, std::uint16_t* above, int from, int to,
                             int band_lo, int band_hi, std::uint32_t s) {
    s = move_run_plain<true>(heat, row, above, from, band_lo, s);
    s = move_run_plain<false>(heat, row, above, band_lo + 1, band_hi - 1 < to ? band_hi - 1 : to, s);
    return move_run_plain<true>(heat, row, above, band_hi, to, s);
}

void seed_row() {
    const int W = xm, R = rand_pix;
    std::uint16_t* row = merk + (ym - 2) * W;
    for (int x = 0; x < W; ++x) row[x] = 0;
    for (int s = 0; s < rfsh; ++s) {
        const int x = R + 1 + random_below(W - 1 - 2 * R);
        row[x] = static_cast<std::uint16_t>(63 + random_below(238));
    }
}

// Neighbours by index: a row's ends borrow from the rows beside them. The
// cells outside 1..last keep the heat as it is.
[[gnu::always_inline]] inline void smooth_loop(const std::uint16_t* __restrict in, std::uint16_t* __restrict out) {
    const int W = xm, last = (ym - 1) * W - 2;
    out[0] = in[0];
    for (int i = 1; i <= last; ++i)
        out[i] = static_cast<std::uint16_t>((in[i - 1] + in[i] + in[i + 1] + in[i + W]) >> 2);
    for (int i = last + 1; i < W * ym; ++i) out[i] = in[i];
}

using smooth_fn = void (*)(const std::uint16_t* in, std::uint16_t* out);
void smooth_plain(const std::uint16_t* in, std::uint16_t* out) { smooth_loop(in, out); }

// Pixel stores may alias the int globals, so the loop runs on locals.
using paint_fn = void (*)(const std::uint16_t* heat);
void paint_plain(const std::uint16_t* heat) {
    const int W = xm, H = ym;
    pixel* row = zeig;
    for (int r = 0; r < H; ++r, heat += W, row += pitch)
        for (int i = 0; i < W; ++i) row[i] = fire_pal[(heat[i] >> 2) & 255];
}

// The paths this set-up runs: the plain loops until then.
move_fn move_row = move_row_plain;
smooth_fn smooth = smooth_plain;
paint_fn paint = paint_plain;
void pick_paths();  // after the lanes

// Rows run top to bottom, so the upward writes of row y + 1 land on what
// row y left in its own cells.
void move_up() {
    const int W = xm, H = ym, R = rand_pix;
    const int first = R > 1 ? R : 1;                         // heat dies left of R
    const int last = W - 1 - R < W - 3 ? W - 1 - R : W - 3;  // and right of W-1-R
    // Columns up to band_lo and from band_hi on lie in the edge bands.
    const int band_lo = R + 9 < last ? R + 9 : last;
    const int band_hi = W - R - 10 > band_lo + 1 ? W - R - 10 : band_lo + 1;
    std::uint32_t s = seed;
    for (int y = 1; y <= H - 2; ++y) {
        std::uint16_t* row = merk + y * W;
        // Cold cells end at 0; a hot cell overwrites its own below.
        for (int i = 1; i <= W - 3; ++i) row[i] = 0;
        s = move_row(merk2 + y * W, row, row - W, first, last, band_lo, band_hi, s);
    }
    seed = s;
}

void frame() {
    if (!merk) return;
    move_up();
    seed_row();
    // merk now holds the heat to carry, and merk2's is used up: the smoothed
    // heat goes there, and the two maps trade places. That is the copy of
    // merk into merk2 and the smoothing back into merk, without the copy.
    smooth(merk, merk2);
    paint(merk2);
    std::swap(merk, merk2);
}

void release() {
    std::free(map_block[0]);
    std::free(map_block[1]);
    merk = nullptr;
    merk2 = nullptr;
    map_block[0] = map_block[1] = nullptr;
}

// Every pass reads one map and writes the other at the same index. Two heap
// blocks of equal size tend to lie a multiple of 4 KiB plus a few bytes
// apart, and then each load waits on an unrelated store to the same page
// offset; half a page between the maps keeps them clear of each other.
constexpr std::size_t page = 4096;
std::uint16_t* place_merk2(void* block) {
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(merk) + page / 2;
    return static_cast<std::uint16_t*>(block) + ((want - from) % page) / sizeof(std::uint16_t);
}

void setup(int width, int height, pixel* target) {
    release();
    zeig = target;
    pick_paths();
    xm = rfsh = width;
    ym = height;
    rand_pix = static_cast<int>(std::lrint(width * 0.04));
    build_fire_pal();
    // Below 2 x 2 the seed row and the seed columns do not exist: such a
    // region gets no maps and stays untouched.
    if (width < 2 || height < 2) return;
    const std::size_t bytes = sizeof(std::uint16_t) * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    merk = static_cast<std::uint16_t*>(map_block[0] = lumova_alloc(bytes, alloc_site::fire_maps));
    map_block[1] = merk ? lumova_alloc(bytes + page, alloc_site::fire_maps) : nullptr;
    if (!merk || !map_block[1]) {
        std::fputs("Fire: Low Memory!", stderr);
        std::exit(1);
    }
    merk2 = place_merk2(map_block[1]);
    std::memset(merk, 0, bytes);
    std::memset(merk2, 0, bytes);
}

}  // namespace

void fire_step(int mode, int width, int height, pixel* target) {
    if (mode == 1) {
        setup(width, height, target);
        return;
    }
    frame();
    if (mode == -1) release();
}

namespace {
// The lanes, x86-64 only: in WebAssembly the same 128-bit lanes measured
// slower than each plain loop above, so the page keeps those.
#if defined(LUMOVA_LANES_X86)

// move_row_plain without its chain of multiplies from one hot cell's draws to
// the next, in vector lanes: sixteen on AVX-512, eight on AVX2, four on SSE2.
// Columns go in batches: a register of cells' heat is compared at once and
// the hot ones' columns packed in order; each hot cell's two draws come
// straight from the batch's starting state by jump constants (k steps from s
// give a[k] * s + c[k]), a register of cells side by side; then the cells are
// written one by one in order, since two of them may write one cell of the
// row above and the later must win.
constexpr int batch = 64;  // columns, so at most this many hot cells
struct jump_table {
    std::uint32_t a[2 * batch + 1], c[2 * batch + 1];  // by steps
    alignas(64) std::uint32_t a1[batch], c1[batch];   // hot cell k's first draw: step 2k + 1
    alignas(64) std::uint32_t a2[batch], c2[batch];   // and its second: step 2k + 2
};
constexpr jump_table make_jumps() {
    jump_table t{};
    t.a[0] = 1;
    t.c[0] = 0;
    for (int k = 1; k <= 2 * batch; ++k) {
        t.a[k] = t.a[k - 1] * lcg_a;
        t.c[k] = t.c[k - 1] * lcg_a + lcg_c;
    }
    for (int k = 0; k < batch; ++k) {
        t.a1[k] = t.a[2 * k + 1];
        t.c1[k] = t.c[2 * k + 1];
        t.a2[k] = t.a[2 * k + 2];
        t.c2[k] = t.c[2 * k + 2];
    }
    return t;
}
constexpr jump_table jumps = make_jumps();

// A register's worth of heat from at, or, where fewer than N cells are left,
// a copy of them in tail, zeros behind: the map may end right behind them.
template <int N>
inline const std::uint16_t* lanes_of(const std::uint16_t* at, int left, std::uint16_t* tail) {
    if (left >= N) return at;
    for (int k = 0; k < left; ++k) tail[k] = at[k];
    return tail;
}

// The side a cell's heat goes up to, from the second draw's residue r mod 9:
// jitter[r] is -1 below 2, +1 above 6, 0 between; the lanes compare instead
// of looking it up.
constexpr bool jitter_by_compares() {
    for (int r = 0; r < 9; ++r)
        if (jitter[r] != (r < 2 ? -1 : r > 6 ? 1 : 0)) return false;
    return true;
}
static_assert(jitter_by_compares());

// A batch's packed hot cells, in order, with room behind the last for a
// whole register of lanes (on AVX2 each lane past the last is zeroed before
// the draws read it), and what the draws make of them.
struct packed_cells {
    alignas(32) std::int32_t col[batch + 8], h0[batch + 8];
    alignas(32) std::int32_t h[batch], dst[batch], mv[batch];
};

// x mod d for 31-bit lanes in 128-bit registers: the quotient by
// multiply-high, (x * magic) >> shift, times d by a shift and an add.
template <int d>
inline __m128i mod_const_baseline(__m128i x, std::uint32_t magic, int shift) {
    static_assert(d == 5 || d == 9);
    const __m128i m = _mm_set1_epi32(static_cast<int>(magic));
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(x, m), shift);
    const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), m), shift);
    const __m128i q = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
    return _mm_sub_epi32(_mm_sub_epi32(x, q), _mm_slli_epi32(q, d == 5 ? 2 : 3));
}

// k steps from s, four lanes' k from a and c. SSE2 multiplies two lanes at a
// time into 64 bits.
inline __m128i jump_baseline(const std::uint32_t* a, const std::uint32_t* c, __m128i s) {
    const __m128i ak = _mm_load_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i even = _mm_mul_epu32(ak, s), odd = _mm_mul_epu32(_mm_srli_epi64(ak, 32), s);
    const __m128i as = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                          _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
    return _mm_add_epi32(as, _mm_load_si128(reinterpret_cast<const __m128i*>(c)));
}

// For each comparison mask of four lanes, the hot lanes' indices first, in
// order, and how many there are: the baseline has no lane permutation by a
// register, but a batch's columns are i plus these.
struct pack4_table {
    alignas(16) std::int32_t lane[16][4];
    std::int8_t hot[16];
};
constexpr pack4_table make_pack4_table() {
    pack4_table t{};
    for (int m = 0; m < 16; ++m) {
        int n = 0;
        for (int l = 0; l < 4; ++l)
            if (m >> l & 1) t.lane[m][n++] = l;
        t.hot[m] = static_cast<std::int8_t>(n);
    }
    return t;
}
constexpr pack4_table packing4 = make_pack4_table();

// The cells in order from their packed columns and their draws' loss and
// side, the heat read again from the map.
template <bool Band>
inline void store_drawn(const packed_cells& p, int n, const std::uint16_t* heat, std::uint16_t* row,
                        std::uint16_t* above, int band_lo, int band_hi) {
    for (int k = 0; k < n; ++k) {
        const int c = p.col[k];
        const int h = heat[c] - p.h[k];
        above[c + p.dst[k]] = static_cast<std::uint16_t>(h);
        if constexpr (Band) row[c] = (c <= band_lo || c >= band_hi) ? moved<true>(h) : moved<false>(h);
        else row[c] = static_cast<std::uint16_t>(h);
    }
}

// The lanes at the baseline's width, four cells' draws side by side in SSE2.
// Only the columns are packed; the draws need no heat, and the cells take
// theirs as they are written.
std::uint32_t move_row_baseline(const std::uint16_t* heat, std::uint16_t* row, std::uint16_t* above, int from,
                                int to, int band_lo, int band_hi, std::uint32_t s) {
    packed_cells p;
    const __m128i low31 = _mm_set1_epi32(0x7fffffff);
    for (int i = from; i <= to;) {
        const int start = i, end = to + 1 - i < batch ? to + 1 : i + batch;
        int n = 0;
        for (; i + 4 <= end; i += 4) {
            const __m128i v = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(heat + i)),
                                                 _mm_setzero_si128());
            const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, _mm_set1_epi32(3))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p.col + n),
                             _mm_add_epi32(_mm_set1_epi32(i), _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                                  packing4.lane[mask]))));
            n += packing4.hot[mask];
        }
        for (; i < end; ++i) {
            p.col[n] = i;
            n += heat[i] >= 4;
        }
        const __m128i vs = _mm_set1_epi32(static_cast<int>(s));
        for (int k = 0; k < n; k += 4) {
            const __m128i s1 = jump_baseline(jumps.a1 + k, jumps.c1 + k, vs);
            const __m128i s2 = jump_baseline(jumps.a2 + k, jumps.c2 + k, vs);
            const __m128i loss = mod_const_baseline<5>(_mm_and_si128(s1, low31), 0xCCCCCCCDu, 34);
            const __m128i r = mod_const_baseline<9>(_mm_and_si128(s2, low31), 0x38E38E39u, 33);
            _mm_store_si128(reinterpret_cast<__m128i*>(p.h + k), loss);
            const __m128i side =
                _mm_sub_epi32(_mm_cmpgt_epi32(_mm_set1_epi32(2), r), _mm_cmpgt_epi32(r, _mm_set1_epi32(6)));
            _mm_store_si128(reinterpret_cast<__m128i*>(p.dst + k), side);
        }
        if (start > band_lo && end <= band_hi) store_drawn<false>(p, n, heat, row, above, band_lo, band_hi);
        else store_drawn<true>(p, n, heat, row, above, band_lo, band_hi);
        s = jumps.a[2 * n] * s + jumps.c[2 * n];
    }
    return s;
}

// x mod d for 31-bit lanes, the quotient by multiply-high: (x * magic) >> shift.
// (The masked forms of the intrinsics, all lanes on, keep g++ 12's own
// headers from warning of an uninitialised register.)
[[gnu::target("avx512f")]] inline __m512i mod_const(__m512i x, int d, std::uint32_t magic, int shift) {
    const __m512i m = _mm512_set1_epi32(static_cast<int>(magic));
    const __mmask8 all = 0xFF;
    const __m512i even = _mm512_maskz_srli_epi64(all, _mm512_maskz_mul_epu32(all, x, m), shift);
    const __m512i odd =
        _mm512_maskz_srli_epi64(all, _mm512_maskz_mul_epu32(all, _mm512_maskz_srli_epi64(all, x, 32), m), shift);
    const __m512i q = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_maskz_slli_epi64(all, odd, 32));
    return _mm512_sub_epi32(x, _mm512_mullo_epi32(q, _mm512_set1_epi32(d)));
}

// All of a row's runs in one: columns up to band_lo and from band_hi on lie
// in the edge bands.
[[gnu::target("avx512f")]] std::uint32_t move_row_wider(const std::uint16_t* heat, std::uint16_t* row,
                                                        std::uint16_t* above, int from, int to, int band_lo,
                                                        int band_hi, std::uint32_t s) {
    // Room behind the last hot cell for a whole register of packed ones; the
    // lanes past it in the last register of draws read zeros.
    alignas(64) std::int32_t col[batch + 16] = {}, h0[batch + 16] = {};
    alignas(64) std::int32_t h[batch], dst[batch], mv[batch];
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i sides = _mm512_setr_epi32(jitter[0], jitter[1], jitter[2], jitter[3], jitter[4], jitter[5],
                                            jitter[6], jitter[7], jitter[8], 0, 0, 0, 0, 0, 0, 0);
    const __m512i low31 = _mm512_set1_epi32(0x7fffffff);
    const __m512i lo = _mm512_set1_epi32(band_lo), hi = _mm512_set1_epi32(band_hi);
    for (int i = from; i <= to;) {
        const int end = to + 1 - i < batch ? to + 1 : i + batch;
        int n = 0;
        for (; i < end; i += 16) {
            alignas(32) std::uint16_t tail[16] = {};
            const int left = end - i;
            const std::uint16_t* at = lanes_of<16>(heat + i, left, tail);
            const __m512i v =
                _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
            const __mmask16 valid = left < 16 ? static_cast<__mmask16>((1u << left) - 1) : 0xFFFF;
            const __mmask16 hot = _mm512_mask_cmpge_epi32_mask(valid, v, _mm512_set1_epi32(4));
            // Packed in the register and stored whole: a packing store to
            // memory is microcode on some processors.
            _mm512_storeu_si512(col + n, _mm512_maskz_compress_epi32(hot, _mm512_add_epi32(_mm512_set1_epi32(i), lane)));
            _mm512_storeu_si512(h0 + n, _mm512_maskz_compress_epi32(hot, v));
            n += __builtin_popcount(hot);
        }
        const __m512i vs = _mm512_set1_epi32(static_cast<int>(s));
        for (int k = 0; k < n; k += 16) {
            const __m512i s1 = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_load_si512(jumps.a1 + k), vs),
                                                _mm512_load_si512(jumps.c1 + k));
            const __m512i s2 = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_load_si512(jumps.a2 + k), vs),
                                                _mm512_load_si512(jumps.c2 + k));
            const __m512i loss = mod_const(_mm512_and_si512(s1, low31), 5, 0xCCCCCCCDu, 34);
            const __m512i side =
                _mm512_maskz_permutexvar_epi32(0xFFFF, mod_const(_mm512_and_si512(s2, low31), 9, 0x38E38E39u, 33), sides);
            const __m512i hk = _mm512_sub_epi32(_mm512_load_si512(h0 + k), loss);
            const __m512i c = _mm512_load_si512(col + k);
            _mm512_store_si512(h + k, hk);
            _mm512_store_si512(dst + k, _mm512_add_epi32(c, side));
            const __mmask16 band = _mm512_cmple_epi32_mask(c, lo) | _mm512_cmpge_epi32_mask(c, hi);
            const __mmask16 loses = _mm512_mask_cmpgt_epi32_mask(band, hk, _mm512_set1_epi32(7));
            _mm512_store_si512(mv + k, _mm512_mask_sub_epi32(hk, loses, hk, _mm512_set1_epi32(8)));
        }
        for (int k = 0; k < n; ++k) {
            above[dst[k]] = static_cast<std::uint16_t>(h[k]);
            row[col[k]] = static_cast<std::uint16_t>(mv[k]);
        }
        s = jumps.a[2 * n] * s + jumps.c[2 * n];
    }
    return s;
}

// The cells written one by one in order, since two of them may write one
// cell of the row above and the later must win.
inline void store_in_order(const packed_cells& p, int n, std::uint16_t* row, std::uint16_t* above) {
    for (int k = 0; k < n; ++k) {
        above[p.dst[k]] = static_cast<std::uint16_t>(p.h[k]);
        row[p.col[k]] = static_cast<std::uint16_t>(p.mv[k]);
    }
}

// For each comparison mask of eight lanes, the hot lanes' indices first, in
// order: one lane permutation packs them, with no compress instruction.
struct pack_table {
    alignas(8) std::uint8_t lane[256][8];
};
constexpr pack_table make_pack_table() {
    pack_table t{};
    for (int m = 0; m < 256; ++m) {
        int n = 0;
        for (int l = 0; l < 8; ++l)
            if (m >> l & 1) t.lane[m][n++] = static_cast<std::uint8_t>(l);
    }
    return t;
}
constexpr pack_table packing = make_pack_table();

// mod_const in AVX2 lanes.
[[gnu::target("avx2")]] inline __m256i mod_const_wide(__m256i x, int d, std::uint32_t magic, int shift) {
    const __m256i m = _mm256_set1_epi32(static_cast<int>(magic));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, m), shift);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), m), shift);
    const __m256i q = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    return _mm256_sub_epi32(x, _mm256_mullo_epi32(q, _mm256_set1_epi32(d)));
}

// k steps from s, eight lanes' k from a and c.
[[gnu::target("avx2")]] inline __m256i jump_wide(const std::uint32_t* a, const std::uint32_t* c, __m256i s) {
    return _mm256_add_epi32(_mm256_mullo_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(a)), s),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(c)));
}

// move_row_wider in AVX2 lanes: eight cells compared at once, their hot
// cells packed by a permutation from the table, eight cells' draws side by
// side.
[[gnu::target("avx2")]] std::uint32_t move_row_wide(const std::uint16_t* heat, std::uint16_t* row,
                                                    std::uint16_t* above, int from, int to, int band_lo,
                                                    int band_hi, std::uint32_t s) {
    packed_cells p;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i low31 = _mm256_set1_epi32(0x7fffffff);
    const __m256i lo = _mm256_set1_epi32(band_lo + 1), hi = _mm256_set1_epi32(band_hi - 1);
    for (int i = from; i <= to;) {
        const int end = to + 1 - i < batch ? to + 1 : i + batch;
        int n = 0;
        for (; i < end; i += 8) {
            alignas(16) std::uint16_t tail[8] = {};
            const int left = end - i;
            const std::uint16_t* at = lanes_of<8>(heat + i, left, tail);
            const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
            // Tail lanes hold 0 and are never hot.
            const __m256i hot = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(3));
            const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(hot));
            const __m256i order =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packing.lane[mask])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.col + n),
                                _mm256_permutevar8x32_epi32(_mm256_add_epi32(_mm256_set1_epi32(i), lane), order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.h0 + n), _mm256_permutevar8x32_epi32(v, order));
            n += __builtin_popcount(static_cast<unsigned>(mask));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.col + n), _mm256_setzero_si256());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.h0 + n), _mm256_setzero_si256());
        const __m256i vs = _mm256_set1_epi32(static_cast<int>(s));
        for (int k = 0; k < n; k += 8) {
            const __m256i s1 = jump_wide(jumps.a1 + k, jumps.c1 + k, vs);
            const __m256i s2 = jump_wide(jumps.a2 + k, jumps.c2 + k, vs);
            const __m256i loss = mod_const_wide(_mm256_and_si256(s1, low31), 5, 0xCCCCCCCDu, 34);
            const __m256i r = mod_const_wide(_mm256_and_si256(s2, low31), 9, 0x38E38E39u, 33);
            const __m256i side = _mm256_sub_epi32(_mm256_cmpgt_epi32(_mm256_set1_epi32(2), r),
                                                  _mm256_cmpgt_epi32(r, _mm256_set1_epi32(6)));
            const __m256i hk = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(p.h0 + k)), loss);
            const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(p.col + k));
            const __m256i band = _mm256_or_si256(_mm256_cmpgt_epi32(lo, c), _mm256_cmpgt_epi32(c, hi));
            const __m256i loses = _mm256_and_si256(band, _mm256_cmpgt_epi32(hk, _mm256_set1_epi32(7)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(p.h + k), hk);
            _mm256_store_si256(reinterpret_cast<__m256i*>(p.dst + k), _mm256_add_epi32(c, side));
            _mm256_store_si256(reinterpret_cast<__m256i*>(p.mv + k),
                               _mm256_sub_epi32(hk, _mm256_and_si256(loses, _mm256_set1_epi32(8))));
        }
        store_in_order(p, n, row, above);
        s = jumps.a[2 * n] * s + jumps.c[2 * n];
    }
    return s;
}

// smooth_loop again, which the compiler vectorises, on AVX2's registers.
[[gnu::target("avx2")]] void smooth_wide(const std::uint16_t* in, std::uint16_t* out) { smooth_loop(in, out); }

// Four palette entries to one store, for the reason below.
void paint_baseline(const std::uint16_t* heat) {
    const int W = xm, H = ym;
    pixel* row = zeig;
    for (int r = 0; r < H; ++r, heat += W, row += pitch) {
        int i = 0;
        for (; i + 4 <= W; i += 4) {
            const auto at = [&](int k) { return static_cast<int>(fire_pal[(heat[i + k] >> 2) & 255]); };
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_setr_epi32(at(0), at(1), at(2), at(3)));
        }
        for (; i < W; ++i) row[i] = fire_pal[(heat[i] >> 2) & 255];
    }
}

// Eight palette entries to one store. In the atlas the tile's rows lie 2 KiB
// apart and keep missing the first-level cache; a pixel a store filled the
// store queue with misses, eight a store keep more lines in flight.
[[gnu::target("avx2")]] void paint_wide(const std::uint16_t* heat) {
    const int W = xm, H = ym;
    pixel* row = zeig;
    for (int r = 0; r < H; ++r, heat += W, row += pitch) {
        int i = 0;
        for (; i + 8 <= W; i += 8) {
            const auto at = [&](int k) { return static_cast<int>(fire_pal[(heat[i + k] >> 2) & 255]); };
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i),
                                _mm256_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)));
        }
        for (; i < W; ++i) row[i] = fire_pal[(heat[i] >> 2) & 255];
    }
}
#endif  // LUMOVA_LANES_X86

constexpr vector_paths<move_fn> move_paths = {move_row_plain,
#if defined(LUMOVA_LANES_X86)
                                              move_row_baseline, move_row_wide, move_row_wider
#endif
};
constexpr vector_paths<smooth_fn> smooth_paths = {smooth_plain,
#if defined(LUMOVA_LANES_X86)
                                                  nullptr, smooth_wide
#endif
};
constexpr vector_paths<paint_fn> paint_paths = {paint_plain,
#if defined(LUMOVA_LANES_X86)
                                                paint_baseline, paint_wide
#endif
};

void pick_paths() {
    move_row = move_paths.pick();
    smooth = smooth_paths.pick();
    paint = paint_paths.pick();
}
}  // namespace
