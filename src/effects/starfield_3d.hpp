#pragma once
#include "effects/pixel.hpp"

// Mode 1 sets up for width x height at target and clears it; 0 moves and
// redraws the stars; -1 erases them; other modes do nothing. Allocates
// nothing; stars stay inside (width-1) x (height-1).
void star_step(int mode, int width, int height, pixel* target);
