#pragma once
#include "base/pixel.hpp"

// The atlas the seven effects draw their tiles into during the cube scene.
extern pixel* warpinbuf;

// Allocates the atlas, zero-filled; leaves warpinbuf null when memory is short.
void init_warper();
// Overwrites all of buffer: the starfield tile doubled, the atlas thumbnail
// in the bottom-right corner, and the cube at angles a, b (degrees).
void do_warper(int a, int b);
void close_warper();
