#pragma once
#include "base/pixel.hpp"

// Integer power by square-and-multiply; a negative n takes 1/x to -n.
double POWi(double x, int n);

// Scene 5's zoom exponent, walking -42 .. 50 .. -21 .. and back.
struct zoom_walk {
    int e = -42;
    int d = 1;
};
float zoom5_size(const zoom_walk& w);
void zoom5_advance(zoom_walk& w);

// The per-frame parameters of the mosaic and the cube scene.
struct mosaic_params {
    int e = -42;    // zoom exponent
    int d = 1;      // its direction, also the interference parameter
    int p = 0;      // plasma palette offset
    float f = 0.0f; // test pattern phase, 0..2pi
};
float mosaic_pattern(const mosaic_params& m);  // test pattern q
float mosaic_zoom(const mosaic_params& m);     // Mandelbrot view size
void mosaic_advance(mosaic_params& m);

// The cube's angles in degrees; cube_advance steps them and says whether the
// scene ends after the frame just composed (p being the advanced offset).
struct cube_angles {
    int a = 0;
    int b = 0;
};
bool cube_advance(cube_angles& c, int p);

// The seven tiles of the mosaic and of the cube scene's atlas, on a buffer
// with rows 512 pixels apart: set-up, one frame with m's parameters, release.
void tiles_setup(pixel* base);
void tiles_frame(const mosaic_params& m);
void tiles_release();

struct scene_info {
    const char* label;  // 21 characters, for the rate report
    int frame_limit;    // -1: the scene ends by its own test
};
constexpr int scene_count = 9;
extern const scene_info scene_table[scene_count];
extern const char banner[];

// Scenes 1 to 9 with the sound start, then the shut-down up to close_x.
// Returns 0; exits with 1 itself when the atlas cannot be allocated.
int play_scenes();
// The whole program: handlers, window, sound device, banner, play_scenes.
int lumova_main();
