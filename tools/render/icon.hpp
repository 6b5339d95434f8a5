#pragma once
#include "base/pixel.hpp"

constexpr int icon_square = screen_h;  // the side of the frame's square an icon shows
constexpr int icon_min = 16, icon_max = icon_square;

// Scales the icon_square x icon_square square of frame (rows pitch apart)
// that starts at column left down to size x size pixels into icon: each
// pixel is the mean of the square's pixels it covers, each weighted by the
// share it covers, rounded half up. left from 0 to screen_w - icon_square,
// size from icon_min to icon_max.
void square_icon(const pixel* frame, int left, int size, pixel* icon);
