#pragma once
#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target and fills it dark grey; 0 draws
// the next 96 trail points; -1 erases the trail; other modes do nothing.
// Writes only inside the region. Allocates nothing.
void laser_step(int mode, int width, int height, pixel* target);
