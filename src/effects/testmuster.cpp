/*
 * Paints a test pattern from three gradients: red brightens towards the centre, green fades
 * inwards from the left and right edges, and blue fades inwards from the top and bottom. One
 * quadrant is computed and mirrored into the other three. Set-up stores the geometry, tabulates
 * red, which does not depend on q, and draws the first picture. Later calls redraw with a new q
 * until release clears the target pointer.
 */
#include "effects/testmuster.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/alloc.hpp"

namespace {
pixel* ziel = nullptr;
int ww = 0;
int hh_ar = 0;
int wwdiv2 = 0;
int hh_ardiv2 = 0;
float inv2ww = 0.0f;
float inv2hh_ar = 0.0f;
std::uint32_t* rotius = nullptr;
// Green per column, the same for each row of a frame. The 512 limit on ww in frame() keeps the
// index at 255 or below.
std::uint32_t gruenius[260];

std::uint32_t clamp255(double v) {
    const double r = std::nearbyint(v);
    if (!(r >= 0.0)) return 0;  // NaN too
    if (r > 255.0) return 255;
    return static_cast<std::uint32_t>(r);
}

// Row r's pixels go to the quadrant's row and to its mirror below; column j
// to j and W - 1 - j. The mirrors are stores only, never recomputed.
void put4(pixel* top, pixel* bottom, int j, pixel v) {
    top[j] = v;
    top[ww - 1 - j] = v;
    bottom[j] = v;
    bottom[ww - 1 - j] = v;
}

// x and y run from 1 at the outer edge towards 0 at the centre. A corner gives 1 - sqrt((1 + 1) /
// 2) = 0, the middle of an edge about 75.
void fill_red() {
    const int m = wwdiv2, n = hh_ardiv2;
    for (int i = 0; i < n; ++i) {
        const double y = (n - i) * static_cast<double>(inv2hh_ar);
        const float yy = static_cast<float>(y * y);
        double x = 1.0;
        std::uint32_t* row = rotius + i * m;
        for (int j = 0; j < m; ++j) {
            const double v = (1.0 - std::sqrt((x * x + yy) * 0.5)) * 255.0;
            row[j] = clamp255(v) << 16;
            x -= inv2ww;
        }
    }
}

// A larger q strengthens green and weakens blue. With q = 2 and m = 100, green starts at 510 and
// drops 5.1 a column, so it stays at 255 for about half the quadrant, while blue starts at 128.
void table_frame(float q, float step) {
    const int m = wwdiv2, n = hh_ardiv2;
    // Accumulated, not recomputed from j: the rounding follows the sum.
    double g = 255.0 * q;
    for (int j = 0; j < m; ++j) {
        gruenius[j] = clamp255(g) << 8;
        g -= step;
    }
    for (int r = 0; r < n; ++r) {
        const float b = static_cast<float>((n - r) * (255.0 / n));
        const std::uint32_t blue = clamp255(static_cast<double>(b) / q);
        const std::uint32_t* red = rotius + r * m;
        pixel* top = ziel + r * pitch;
        pixel* bottom = ziel + (hh_ar - 1 - r) * pitch;
        for (int j = 0; j < m; ++j) put4(top, bottom, j, gruenius[j] | red[j] | blue);
    }
}

// Without the table red is computed per pixel and lacks the table's halving
// under the root, so it reaches 0 already at the middle of each edge.
void direct_frame(float q, float step) {
    const int m = wwdiv2, n = hh_ardiv2;
    for (int r = 0; r < n; ++r) {
        const int k = n - r;
        const float y = static_cast<float>(k * static_cast<double>(inv2hh_ar));
        const float yy = static_cast<float>(static_cast<double>(y) * y);
        const float b = static_cast<float>((255.0 / n) * k);
        const std::uint32_t blue = clamp255(static_cast<double>(b) / q);
        float g = static_cast<float>(255.0 * q);
        double x = 1.0;
        pixel* top = ziel + r * pitch;
        pixel* bottom = ziel + (hh_ar - 1 - r) * pitch;
        for (int j = 0; j < m; ++j) {
            const std::uint32_t red = clamp255((1.0 - std::sqrt(x * x + yy)) * 255.0);
            const std::uint32_t green = clamp255(g);
            put4(top, bottom, j, red << 16 | green << 8 | blue);
            x -= inv2ww;
            // Narrowed to float at each step, whereas table_frame sums in double, so the two paths
            // may round differently.
            g = static_cast<float>(g - static_cast<double>(step));
        }
    }
}

void frame(float q) {
    // Also keeps the division by wwdiv2 below from meeting zero.
    if (!ziel || wwdiv2 <= 0 || hh_ardiv2 <= 0) return;
    double c;
    if (q < 0.1f) {
        q = 0.1f;
        c = 255.0 * static_cast<double>(q);
    } else if (q > 10.0f) {
        q = 10.0f;
        c = 2550.0;
    } else {
        c = 255.0 * static_cast<double>(q);
    }
    const float step = static_cast<float>(c / wwdiv2);
    if (rotius && ww <= 512) table_frame(q, step);
    else direct_frame(q, step);
}

void release() {
    std::free(rotius);
    rotius = nullptr;
    ziel = nullptr;
}

void setup(int width, int height, pixel* target, float q) {
    release();
    ww = width;
    hh_ar = width < height ? width : height;
    // Halving rounds down, so an odd side leaves its middle line unpainted: width 5 writes columns
    // 0, 1, 3 and 4.
    wwdiv2 = ww >> 1;
    hh_ardiv2 = hh_ar >> 1;
    ziel = target;
    inv2hh_ar = static_cast<float>(2.0 / hh_ar);
    inv2ww = static_cast<float>(2.0 / ww);
    const std::size_t m = wwdiv2 > 0 ? wwdiv2 : 0, n = hh_ardiv2 > 0 ? hh_ardiv2 : 0;
    // The extra element keeps the request above zero bytes for an empty region.
    rotius = static_cast<std::uint32_t*>(lumova_alloc(sizeof(std::uint32_t) * (n * m + 1), alloc_site::testmuster_red));
    if (rotius) fill_red();
    frame(q);
}
}  // namespace

void testmuster(int mode, int width, int height, pixel* target, float q) {
    if (mode == 1) setup(width, height, target, q);
    else if (mode == -1) release();
    else frame(q);
}
