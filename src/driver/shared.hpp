#pragma once
#include "base/pixel.hpp"

// What every platform shares and the engine owns: the load bar and the rate
// report, whatever clock paces the frames, and a frame buffer in plain memory
// for a platform without an image of its own.

// Green pixels of the load bar for rem microseconds left in the slot.
int load_bar_green(long rem_us);
// Row 0 of the frame buffer: green pixels 0 .. green - 1, red the rest.
void draw_load_bar(int green);
// The scene's rate report for loops frames over us microseconds, and the
// tick line, on standard output.
void print_rate_report(const char* label, int loops, unsigned us);
// A frame buffer in plain memory (zero-filled, freed with std::free); exits
// with status 1 and the window's message when there is no memory for it.
pixel* memory_frame_buffer();
