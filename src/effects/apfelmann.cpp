#include "effects/apfelmann.hpp"

#include <cmath>
#include <cstdint>

namespace {
std::int32_t XMax = 0;  // cell columns; a cell is a 2 x 2 pixel block
std::int32_t YMax = 0;  // cell rows
pixel* ziel = nullptr;
double ReMitte = 0.0;
double ImMitte = 0.0;
pixel apfelpal[85];

void build_apfelpal() {
    for (int n = 0; n < 84; ++n) {
        const auto t = static_cast<std::uint32_t>(std::lrint(n * 255.0 / 84.0));
        apfelpal[n] = t << 16 | t << 8 | (255u - t);
    }
    apfelpal[84] = 0x542A2A;
}

pixel* cell(std::int32_t k, std::int32_t j) { return ziel + 2 * j * pitch + 2 * k; }

void paint(std::int32_t k, std::int32_t j, pixel c) {
    pixel* p = cell(k, j);
    p[0] = c;
    p[1] = c;
    p[pitch] = c;
    p[pitch + 1] = c;
}

pixel compute(std::int32_t k, std::int32_t j, double x0, double y0, double dx, double dy) {
    const pixel c = apfelpal[punkt_finden(x0 + k * dx, y0 + j * dy)];
    paint(k, j, c);
    return c;
}

void frame(float param) {
    // Cell 0 of every even row is drawn whatever the width, so a region
    // narrower than one cell gets nothing rather than a write beside it.
    if (YMax <= 0 || XMax <= 0 || !ziel) return;
    const double r = param;
    const double x0 = ReMitte - r, y0 = ImMitte - r;
    const double dx = 2.0 * r / (XMax + 1), dy = 2.0 * r / (YMax + 1);

    // Even rows: every other cell iterated, the one between taken from its
    // neighbours when they agree.
    for (std::int32_t j = 0; j < YMax; j += 2) {
        pixel left = compute(0, j, x0, y0, dx, dy);
        std::int32_t last = 0;
        if (XMax > 2) {
            const std::int32_t K = (XMax - 3) >> 1;
            for (std::int32_t k = 2; k <= 2 * K + 2; k += 2) {
                const pixel right = compute(k, j, x0, y0, dx, dy);
                if (left == right) paint(k - 1, j, right);
                else compute(k - 1, j, x0, y0, dx, dy);
                left = right;
            }
            last = 2 * K + 2;
        }
        if (last == XMax - 2) compute(XMax - 1, j, x0, y0, dx, dy);
    }

    // Odd rows: taken from the cells above and below where those agree, read
    // back from the region rather than kept in a table.
    for (std::int32_t j = 1; j < YMax; j += 2) {
        if (j < YMax - 1) {
            for (std::int32_t k = 0; k < XMax; ++k) {
                const pixel above = cell(k, j - 1)[0], below = cell(k, j + 1)[0];
                if (above == below) paint(k, j, above);
                else compute(k, j, x0, y0, dx, dy);
            }
        } else {
            for (std::int32_t k = 0; k < XMax; ++k) compute(k, j, x0, y0, dx, dy);
        }
    }
}

void setup(int width, int height, pixel* target, float p) {
    XMax = width >> 1;
    YMax = height >> 1;
    ziel = target;
    const double q = p;
    if (q > 41.9) {
        ReMitte = -0.101096365;
        ImMitte = 0.95628651;
    } else if (q > 0.0) {
        ReMitte = 0.0;
        ImMitte = 1.0;
    } else if (q >= -41.9) {
        ReMitte = -1.48469562;
        ImMitte = 0.0;
    } else {
        ReMitte = -0.754571;
        ImMitte = 0.0;
    }
    build_apfelpal();
    frame(p);
}
}  // namespace

int punkt_finden(double re, double im) {
    double x = 0.0, y = 0.0;
    for (int n = 0; n < 85; ++n) {
        const double xn = x * x - y * y + re;
        const double yn = 2.0 * x * y + im;
        if (!(xn * xn + yn * yn < 4.0)) return n;
        x = xn;
        y = yn;
    }
    return 84;
}

void apfel_step(int mode, int width, int height, pixel* target, float r) {
    if (mode == 1) setup(width, height, target, r);
    else if (mode == -1) return;
    else frame(r);
}
