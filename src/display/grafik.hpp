#pragma once
#include "base/pixel.hpp"

// The frame buffer: 512 x 256 pixels, the pixel data of the window's image,
// valid from init_x to close_x. What is written here is what show_x shows.
extern pixel* buffer;

// Opens the default display and the 512 x 256 window; exits with status 1
// (message on stderr, nothing on stdout) when that is impossible.
void init_x();
// Pushes the whole frame; does not flush or wait.
int show_x();
// 1 while no key press is queued; 0 after taking one.
int event_x();
void close_x();

// A frame buffer in plain memory, for a platform without an X image (freed
// with std::free); exits with status 1 and init_x's message when there is
// no memory for it.
pixel* memory_frame_buffer();
