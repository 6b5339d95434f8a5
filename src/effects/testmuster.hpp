#pragma once
#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target (allocates the red table) and
// draws a frame; -1 frees the table; any other mode draws the next frame with
// q. Writes only the region's top min(width, height) rows.
void testmuster(int mode, int width, int height, pixel* target, float q);
