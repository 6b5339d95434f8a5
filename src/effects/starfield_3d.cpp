#include "effects/starfield_3d.hpp"

#include <cmath>
#include <cstdint>

#include "base/random.hpp"

namespace {
constexpr int stars = 123;
constexpr int far = 100;   // depth of a new star
constexpr int big = 32;    // from here on a star is 2 x 2
constexpr int bright = 65; // from here on a star shines doubled

int xbuf[stars];
int ybuf[stars];
int zbuf[stars];  // 0: throw back next frame
pixel colbuf[stars];
pixel starpal[24];         // carries over: the next set-up's stars wear it
std::uint32_t seed = 42;   // one stream for the whole run
pixel* st_dest = nullptr;
int xhalf = 0, yhalf = 0;
int xmax = 0, ymax = 0;  // exclusive bounds of a star's top-left pixel
pixel bgcolor = 0;
pixel color_msb = 0x808080;
bool ready = false;

// The generator's next state, all 32 bits of it.
std::uint32_t next_seed() {
    seed = lcg_next(seed);
    return seed;
}

// The next state with its top bit cleared, for reducing to a range.
std::int64_t random31() { return lcg_draw(next_seed()); }

void place(int i) {
    const std::int64_t mx = 128 * static_cast<std::int64_t>(xhalf);
    const std::int64_t my = 128 * static_cast<std::int64_t>(yhalf);
    colbuf[i] = starpal[random31() % 24];
    xbuf[i] = static_cast<int>(random31() % (2 * mx + 1) - mx);
    ybuf[i] = static_cast<int>(random31() % (2 * my + 1) - my);
}

// The single-precision reciprocal decides the ties (x = 150 at depth 100
// lands one column right); the product with it is exact in double.
bool project(int i, int z, int& sx, int& sy) {
    const double q = 1.0f / static_cast<float>(z);
    sx = xhalf + static_cast<int>(std::nearbyint(xbuf[i] * q));
    sy = yhalf + static_cast<int>(std::nearbyint(ybuf[i] * q));
    return sx >= 0 && sx < xmax && sy >= 0 && sy < ymax;
}

void plot(int sx, int sy, int z, pixel v) {
    pixel* p = st_dest + sy * pitch + sx;
    p[0] = v;
    if (z <= big) {
        p[1] = v;
        p[pitch] = v;
        p[pitch + 1] = v;
    }
}

void throw_back(int i) {
    zbuf[i] = far;
    place(i);
    if (xbuf[i] == 0 || ybuf[i] == 0) zbuf[i] = 0;
}

// Each star is erased and redrawn before the next one moves, so an erase
// may wipe a star drawn just before it; that pixel stays dark one frame.
void frame() {
    if (!ready) return;
    for (int i = 0; i < stars; ++i) {
        int z = zbuf[i];
        if (z <= 0) {
            throw_back(i);
            continue;
        }
        int sx, sy;
        if (project(i, z, sx, sy)) plot(sx, sy, z, bgcolor);
        zbuf[i] = --z;
        if (z == 0 || !project(i, z, sx, sy)) {
            throw_back(i);
            continue;
        }
        if (z <= bright && (colbuf[i] & color_msb) == 0) colbuf[i] = 2 * colbuf[i];
        plot(sx, sy, z, colbuf[i]);
    }
}

void release() {
    if (!ready) return;
    for (int i = 0; i < stars; ++i) {
        int sx, sy;
        if (zbuf[i] > 0 && project(i, zbuf[i], sx, sy)) plot(sx, sy, zbuf[i], bgcolor);
    }
    ready = false;
}

void setup(int width, int height, pixel* target) {
    xmax = width - 2;
    xhalf = width >> 1;
    yhalf = height >> 1;
    ymax = height - 2;
    // Placed before the palette is rebuilt: the first field of the run is black.
    for (int i = 0; i < stars; ++i) {
        place(i);
        zbuf[i] = static_cast<int>(random31() % far) + 1;
    }
    bgcolor = 0;
    color_msb = 0x808080;
    for (int g = 0; g < 6; ++g) {
        const pixel v = (next_seed() & 63) + 64;
        starpal[4 * g] = v * 0x010101;
        starpal[4 * g + 1] = v * 0x010100;
        starpal[4 * g + 2] = v << 16 | (v >> 1) << 8 | (v >> 1);
    }
    st_dest = target;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) st_dest[y * pitch + x] = 0;
    ready = true;
}
}  // namespace

void star_step(int mode, int width, int height, pixel* target) {
    if (mode == 1) setup(width, height, target);
    else if (mode == 0) frame();
    else if (mode == -1) release();
}

star_state star_peek() { return {seed, xbuf, ybuf, zbuf, colbuf, starpal}; }
