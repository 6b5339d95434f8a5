#pragma once
#include <cstdint>

#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target with roughness p (allocates the
// height field, draws nothing); 0 draws with palette offset p; -1 frees the
// field. Writes only a square at the region's top left, whose side is the
// largest power of two not above min(width, height) nor any earlier set-up's
// side (512 at most; 1 for a zero side).
void plasma_step(int mode, int width, int height, pixel* target, std::int32_t p);
