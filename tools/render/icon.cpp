#include "render/icon.hpp"

#include <algorithm>
#include <cstdint>

namespace {
// On one axis, in units of 1 / size source pixels: icon pixel i spans
// [i * square, (i + 1) * square), source pixel s spans [s * size,
// (s + 1) * size). A whole icon pixel weighs square on each axis, so the
// weights stay integers and the mean is exact before its one rounding.
int overlap(int i, int s, int size) {
    return std::min((i + 1) * icon_square, (s + 1) * size) - std::max(i * icon_square, s * size);
}
}  // namespace

void square_icon(const pixel* frame, int left, int size, pixel* icon) {
    constexpr std::uint32_t whole = icon_square * icon_square, half = whole / 2;
    for (int iy = 0; iy < size; ++iy) {
        const int sy0 = iy * icon_square / size, sy1 = ((iy + 1) * icon_square + size - 1) / size;
        for (int ix = 0; ix < size; ++ix) {
            const int sx0 = ix * icon_square / size, sx1 = ((ix + 1) * icon_square + size - 1) / size;
            std::uint32_t r = 0, g = 0, b = 0;
            for (int sy = sy0; sy < sy1; ++sy) {
                const pixel* row = frame + sy * pitch + left;
                const std::uint32_t wy = overlap(iy, sy, size);
                for (int sx = sx0; sx < sx1; ++sx) {
                    const std::uint32_t w = wy * overlap(ix, sx, size);
                    r += w * (row[sx] >> 16 & 0xFF);
                    g += w * (row[sx] >> 8 & 0xFF);
                    b += w * (row[sx] & 0xFF);
                }
            }
            icon[iy * size + ix] = (r + half) / whole << 16 | (g + half) / whole << 8 | (b + half) / whole;
        }
    }
}
