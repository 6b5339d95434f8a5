#pragma once
#include "base/pixel.hpp"

// The atlas the seven effects draw their tiles into during the cube scene.
extern pixel* warpinbuf;

// The pitch of the frame do_warper composes before copying it to buffer.
constexpr int compose_pitch = 528;

// Allocates the atlas, zero-filled; leaves warpinbuf null when memory is short.
void init_warper();
// Overwrites all of buffer: the starfield tile doubled, the atlas thumbnail
// in the bottom-right corner, and the cube at angles a, b (degrees), all
// composed in a frame of its own at compose_pitch.
void do_warper(int a, int b);
void close_warper();
