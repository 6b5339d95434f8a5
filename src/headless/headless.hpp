#pragma once
#include "base/pixel.hpp"

// The scene sequence without window, timer or sound device: the frame buffer
// lives in memory and every shown frame, key check and sound block goes to
// these hooks. Link lumova_headless in place of lumova_platform.
struct headless_sink {
    void* ctx = nullptr;
    // Every shown frame: scene 1..9, frame from 0 within the scene.
    void (*frame)(void* ctx, int scene, int frame, const pixel* buf) = nullptr;
    // Asked at every key check, before frame `frame` of `scene`; true takes
    // a key press there.
    bool (*key)(void* ctx, int scene, int frame) = nullptr;
    // Every block the music generator sends to the device.
    void (*sound)(void* ctx, const void* data, int len) = nullptr;
    // The lines the program would print about its sound; dropped when null.
    void (*notice)(void* ctx, const char* line) = nullptr;
};

// Routes the sequence's output to sink (also for direct musikfueller calls).
void headless_use(const headless_sink& sink);
// init_x, then the whole scene sequence; returns its exit status.
int run_headless(const headless_sink& sink);
