#include "effects/fire.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/alloc.hpp"

namespace {
pixel fire_pal[256];
std::uint16_t* merk = nullptr;   // heat being built this frame, then painted
std::uint16_t* merk2 = nullptr;  // heat carried to the next frame
pixel* zeig = nullptr;
int xm = 0, ym = 0;
int rfsh = 0;      // hot spots per frame
int rand_pix = 0;  // side margin where heat dies
std::uint32_t seed = 42;  // one stream for the whole run
int x = 0, y = 0, xy_pos = 0, xy_2 = 0, sum = 0;

constexpr int jitter[9] = {-1, -1, 0, 0, 0, 0, 0, 1, 1};

int draw(int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed & 0x7fffffffu) % static_cast<std::uint32_t>(n));
}

void build_fire_pal() {
    for (int i = 0; i < 32; ++i) fire_pal[i] = static_cast<pixel>(7 * i) << 16;
    for (int i = 32; i < 64; ++i) fire_pal[i] = 0xFF0000u | static_cast<pixel>(7 * (i - 32)) << 8;
    for (int i = 64; i < 96; ++i) fire_pal[i] = 0xFFFF00u | static_cast<pixel>(7 * (i - 64));
    for (int i = 96; i < 255; ++i) fire_pal[i] = static_cast<pixel>(i) * 0x010101u;
    fire_pal[255] = 0;
}

// Rows run top to bottom, so the upward writes of row y + 1 land on what
// row y left in its own cells.
void move_up() {
    const int W = xm, H = ym, R = rand_pix;
    for (y = 1; y <= H - 2; ++y) {
        for (x = 1; x <= W - 3; ++x) {
            xy_pos = y * W + x;
            const int h = merk2[xy_pos];
            if (h < 4 || x < R || x > W - 1 - R) {
                merk[xy_pos] = 0;
                continue;
            }
            const int v = -draw(5);
            const int k = draw(9);
            sum = h + v;
            xy_2 = xy_pos - W + jitter[k];
            merk[xy_2] = static_cast<std::uint16_t>(sum);
            const bool edge = x <= R + 9 || x >= W - R - 10;
            merk[xy_pos] = static_cast<std::uint16_t>(sum > 7 && edge ? sum - 8 : sum);
        }
    }
}

void seed_row() {
    const int W = xm, R = rand_pix;
    std::uint16_t* row = merk + (ym - 2) * W;
    for (x = 0; x < W; ++x) row[x] = 0;
    for (int s = 0; s < rfsh; ++s) {
        x = R + 1 + draw(W - 1 - 2 * R);
        row[x] = static_cast<std::uint16_t>(63 + draw(238));
    }
}

// Neighbours by index: a row's ends borrow from the rows beside them.
void smooth() {
    const int W = xm, last = (ym - 1) * W - 2;
    for (xy_pos = 1; xy_pos <= last; ++xy_pos)
        merk[xy_pos] =
            static_cast<std::uint16_t>((merk2[xy_pos - 1] + merk2[xy_pos] + merk2[xy_pos + 1] + merk2[xy_pos + W]) >> 2);
}

void paint() {
    for (y = 0; y < ym; ++y) {
        const std::uint16_t* heat = merk + y * xm;
        pixel* row = zeig + y * pitch;
        for (x = 0; x < xm; ++x) row[x] = fire_pal[(heat[x] >> 2) & 255];
    }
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
    std::free(merk2);
    merk = nullptr;
    merk2 = nullptr;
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
    merk2 = merk ? static_cast<std::uint16_t*>(lumova_alloc(bytes, alloc_site::fire_maps)) : nullptr;
    if (!merk || !merk2) {
        std::fputs("Fire: Low Memory!", stderr);
        std::exit(1);
    }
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
