#pragma once
#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target (allocates the distance
// table); 0 paints the next frame, advancing by p; -1 frees the table; other
// modes do nothing. Paints 2*((w-1)/2) x 2*((h-1)/2) pixels of the region,
// nothing when that is below 3 cells either way. Allocates only at set-up.
void inter_step(int mode, int width, int height, pixel* target, float p);
