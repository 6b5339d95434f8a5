#include "cube/warper.hpp"

#include <cstdlib>
#include <cstring>

#include "cube/textur.hpp"
#include "display/grafik.hpp"
#include "driver/alloc.hpp"

pixel* warpinbuf = nullptr;

namespace {
constexpr int star_w = 256;
constexpr int star_h = 128;
constexpr int thumb_w = 64;
constexpr int thumb_h = 32;

// Each source row becomes two screen rows: the first is built pixel by
// pixel, the second is a copy of it, one screen half at a time.
void background(const pixel* src, pixel* dst) {
    for (int y = 0; y < star_h; ++y) {
        const pixel* s = src + y * pitch;
        pixel* d = dst + 2 * y * pitch;
        for (int half = 0; half < 2; ++half) {
            const pixel* sh = s + half * (star_w / 2);
            pixel* dh = d + half * star_w;
            for (int x = 0; x < star_w / 2; ++x) {
                dh[2 * x] = sh[x];
                dh[2 * x + 1] = sh[x];
            }
            std::memcpy(dh + pitch, dh, sizeof(pixel) * star_w);
        }
    }
}

void thumbnail(const pixel* src, pixel* dst) {
    for (int r = 0; r < thumb_h; ++r) {
        const pixel* s = src + 8 * r * pitch;
        pixel* d = dst + (screen_h - thumb_h + r) * pitch + (screen_w - thumb_w);
        for (int c = 0; c < thumb_w; ++c) d[c] = s[8 * c];
    }
}
}  // namespace

void init_warper() {
    warpinbuf = static_cast<pixel*>(lumova_alloc(sizeof(pixel) * pitch * screen_h, alloc_site::atlas));
}

void do_warper(int a, int b) {
    background(warpinbuf, buffer);
    thumbnail(warpinbuf, buffer);
    cube(a, b, warpinbuf, buffer);
}

void close_warper() { std::free(warpinbuf); }
