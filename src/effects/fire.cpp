#include "effects/fire.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.hpp"

namespace {
pixel fire_pal[256];
std::uint16_t* merk = nullptr;   // heat being built this frame, then painted
std::uint16_t* merk2 = nullptr;  // heat carried to the next frame
void* merk2_block = nullptr;     // merk2 lies inside, see place_merk2
pixel* zeig = nullptr;
int xm = 0, ym = 0;
int rfsh = 0;      // hot spots per frame
int rand_pix = 0;  // side margin where heat dies
std::uint32_t seed = 42;  // one stream for the whole run

constexpr int jitter[9] = {-1, -1, 0, 0, 0, 0, 0, 1, 1};
constexpr std::uint32_t lcg_a = 1103515245u, lcg_c = 12345u;  // the generator's step

// A random number 0..n-1 from the next step of the generator.
int random_below(int n) {
    seed = seed * lcg_a + lcg_c;
    return static_cast<int>((seed & 0x7fffffffu) % static_cast<std::uint32_t>(n));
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

// Columns from..to of one row; returns the generator state.
template <bool Band>
std::uint32_t move_run(const std::uint16_t* heat, std::uint16_t* row, std::uint16_t* above, int from, int to,
                       std::uint32_t s) {
    for (int i = from; i <= to; ++i) {
        const int h0 = heat[i];
        if (h0 < 4) continue;
        const std::uint32_t s1 = s * lcg_a + lcg_c, s2 = s * lcg_a2 + lcg_c2;
        s = s2;
        const int h = h0 - static_cast<int>((s1 & 0x7fffffffu) % 5u);
        above[i + jitter[(s2 & 0x7fffffffu) % 9u]] = static_cast<std::uint16_t>(h);
        row[i] = moved<Band>(h);
    }
    return s;
}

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
        const std::uint16_t* heat = merk2 + y * W;
        // Cold cells end at 0; a hot cell overwrites its own below.
        for (int i = 1; i <= W - 3; ++i) row[i] = 0;
        s = move_run<true>(heat, row, row - W, first, band_lo, s);
        s = move_run<false>(heat, row, row - W, band_lo + 1, band_hi - 1 < last ? band_hi - 1 : last, s);
        s = move_run<true>(heat, row, row - W, band_hi, last, s);
    }
    seed = s;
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

// Neighbours by index: a row's ends borrow from the rows beside them.
void smooth() {
    const int W = xm, last = (ym - 1) * W - 2;
    std::uint16_t* __restrict out = merk;
    const std::uint16_t* __restrict in = merk2;
    for (int i = 1; i <= last; ++i)
        out[i] = static_cast<std::uint16_t>((in[i - 1] + in[i] + in[i + 1] + in[i + W]) >> 2);
}

// Pixel stores may alias the int globals, so the loop runs on locals.
void paint() {
    const int W = xm, H = ym;
    const std::uint16_t* heat = merk;
    pixel* row = zeig;
    for (int r = 0; r < H; ++r, heat += W, row += pitch)
        for (int i = 0; i < W; ++i) row[i] = fire_pal[(heat[i] >> 2) & 255];
}

void frame() {
    if (!merk) return;
    move_up();
    seed_row();
    std::memcpy(merk2, merk, sizeof(std::uint16_t) * static_cast<std::size_t>(xm) * static_cast<std::size_t>(ym));
    smooth();
    paint();
}

void release() {
    std::free(merk);
    std::free(merk2_block);
    merk = nullptr;
    merk2 = nullptr;
    merk2_block = nullptr;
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
    xm = rfsh = width;
    ym = height;
    rand_pix = static_cast<int>(std::lrint(width * 0.04));
    build_fire_pal();
    // Below 2 x 2 the seed row and the seed columns do not exist: such a
    // region gets no maps and stays untouched.
    if (width < 2 || height < 2) return;
    const std::size_t bytes = sizeof(std::uint16_t) * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    merk = static_cast<std::uint16_t*>(lumova_alloc(bytes, alloc_site::fire_maps));
    merk2_block = merk ? lumova_alloc(bytes + page, alloc_site::fire_maps) : nullptr;
    if (!merk || !merk2_block) {
        std::fputs("Fire: Low Memory!", stderr);
        std::exit(1);
    }
    merk2 = place_merk2(merk2_block);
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
