#pragma once
#include <cstdint>

#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target with roughness p (allocates the
// height field, draws nothing); 0 draws with palette offset p; -1 frees the
// field. Writes only the square of side min(width, height) at the region's
// top left.
void plasma_step(int mode, int width, int height, pixel* target, std::int32_t p);
