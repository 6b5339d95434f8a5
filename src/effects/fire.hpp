#pragma once
#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target (allocates the heat maps);
// any other mode draws the next frame; -1 draws it and then frees the maps.
// A region under 2 x 2 gets no maps and is never drawn.
void fire_step(int mode, int width, int height, pixel* target);
