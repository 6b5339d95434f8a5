#pragma once
#include "base/pixel.hpp"

// Text in the renderer's own 5 x 7 font (descenders below), each font pixel
// a scale x scale block; (x, y) is the top-left of the first cell.
// Returns the width drawn. Pixels outside w x h are clipped.
int draw_text(pixel* dst, int w, int h, int stride, int x, int y, const char* text, pixel colour, int scale);
