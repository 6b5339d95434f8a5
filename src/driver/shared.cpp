/*
 * Works out and draws the time-left bar in row 0, prints a scene's rate report and allocates a
 * frame buffer in plain memory.
 */
#include "driver/shared.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/alloc.hpp"
#include "platform.hpp"

// 50000 us, a whole slot at 20 fps, gives 100 * 0.01 * 510 = 510 of the 512 pixels.
int load_bar_green(long rem_us) {
    if (rem_us <= 1000) return 0;
    return static_cast<int>(std::lrint(rem_us / 500.0 * 0.01 * 510));
}

// green must lie in 0 .. screen_w, as neither loop clips it.
void draw_load_bar(int green) {
    constexpr pixel g = 0x00FF00, r = 0xFF0000;
    pixel* row = buffer;
    for (int x = 0; x < green; ++x) row[x] = g;
    for (int x = green; x < screen_w; ++x) row[x] = r;
}

void print_rate_report(const char* label, int loops, unsigned us) {
    // A time of 0 counts as 1 us to avoid dividing by zero.
    const double rate = static_cast<unsigned>(loops) * 1000000.0 / (us ? us : 1);
    std::printf("%s->%s [%dx%d]: %g of %g fps\n", "Lumova", label, screen_w, screen_h, rate, 20.0);
    std::printf("Zur Zeit haben wir OSS Tick Nummer %i (Frequenz %g)\n", gettime(), 100.0);
}

pixel* memory_frame_buffer() {
    auto* p = static_cast<pixel*>(lumova_alloc(sizeof(pixel) * pitch * screen_h, alloc_site::framebuffer));
    if (!p) {
        std::fputs("Fehler: No RAM for X-Buffers!\n", stderr);
        std::exit(1);
    }
    return p;
}
