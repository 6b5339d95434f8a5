#pragma once
#include <cstdint>

#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target and clears it; 0 moves and
// redraws the stars; -1 erases them; other modes do nothing. Allocates
// nothing; stars stay inside (width-1) x (height-1).
void star_step(int mode, int width, int height, pixel* target);

// The field as it stands, for tests: 123 stars' positions, depths (0:
// thrown back next frame) and colours, the palette the next set-up's stars
// will wear, and the generator state.
struct star_state {
    std::uint32_t seed;
    const int* x;
    const int* y;
    const int* z;
    const pixel* colour;
    const pixel* palette;  // 24 entries
};
star_state star_peek();
