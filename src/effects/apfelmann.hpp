#pragma once
#include "base/pixel.hpp"

// Mode 1 sets up for width x height at target, choosing the centre by r, and
// draws a frame of view size r; -1 does nothing; any other mode draws a frame
// of view size r. Allocates nothing; reads back its own region's pixels.
// Paints 2 x 2 cells only: an odd last column or row, or a region under
// 2 x 2, stays untouched.
void apfel_step(int mode, int width, int height, pixel* target, float r);

// Escape count 0..84 of c = re + i*im.
int punkt_finden(double re, double im);
