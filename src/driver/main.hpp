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

// What a scene's frames read and step.
struct scene_state {
    int k = 0;             // frames drawn so far
    zoom_walk zoom;        // scene 5
    mosaic_params mosaic;  // scenes 8 and 9
    cube_angles angles;    // scene 9
};

// A rectangle of the buffer a scene draws into, rows 512 pixels apart.
struct part_region {
    int x, y, w, h;
};

// One effect's share of a scene: its region and its calls.
struct effect_part {
    const char* effect;  // the effect's entry point, e.g. "plasma_step"
    part_region region;
    void (*setup)(pixel* origin, int w, int h);  // set-up for a region at origin
    void (*frame)(const scene_state& s);         // one frame with s's parameters
    void (*release)();
};

struct scene_info {
    const char* label;  // 21 characters, for the rate report
    int frame_limit;    // -1: the scene ends by its own test
    const effect_part* parts;
    int part_count;
    bool atlas;                             // the parts draw into the atlas, not the frame
    void (*advance)(scene_state& s);        // steps s after the parts' frames
    void (*compose)(const scene_state& s);  // after the pacer, or null: the frame from the atlas
    bool (*ends)(scene_state& s);           // after compose, or null: steps s, true when the
                                            // scene ends with this frame unshown
};
constexpr int scene_count = 9;
extern const scene_info scene_table[scene_count];

// A scene's calls, the same for the sequence and the benchmarks: every part
// set up for its region of base, every part's frame and then the advance,
// every part released.
void scene_setup(const scene_info& sc, pixel* base);
void scene_frame(const scene_info& sc, scene_state& s);
void scene_release(const scene_info& sc);

extern const char banner[];

// Scenes 1 to 9 with the sound start, then the shut-down up to close_x; a
// close request (event_x -1) skips the scenes after the current one.
// Returns 0; exits with 1 itself when the atlas cannot be allocated.
int play_scenes();
// The whole program: handlers, window, sound device, banner, play_scenes.
int lumova_main();
