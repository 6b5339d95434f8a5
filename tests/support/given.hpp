#pragma once

// The demo's numbers as they are given, written down once for every suite:
// tests hold the code against these and never take them from the code
// (its scene table or scene_frames) they check.
namespace given {

constexpr int scenes = 9;

// Frames each scene shows when no key is pressed: scenes 1 to 8 stop at
// their frame limit; the cube scene ends by its angles' test after
// composing 2519 frames, the last of which is never shown.
constexpr int shown_frames[scenes] = {50, 100, 100, 64, 168, 100, 100, 140, 2518};
constexpr int cube_composed_frames = 2519;
constexpr int all_shown_frames = 3340;

// The label each scene's rate report carries, 21 characters each.
constexpr const char* labels[scenes] = {
    "some simple pattern  ", "Interferenz von 2xSin", "Laser-Polar-Lissajous",
    "Plasma, Virt.Pal.Ani.", "Animierter Apfelmann ", "really nice FIRE fx  ",
    "3d-Starfield         ", "laser, stars and fire", "all, projected on 3d ",
};

// One bar of the tune, as one write to the device: eight notes of 5512
// 16-bit words, the first 4134 of each sounding and the rest 0x8000; the
// words are stereo frames of two, 22050 frames a second.
constexpr int bar_bytes = 88192;
constexpr int note_words = 5512;
constexpr int sounding_words = 4134;
constexpr int sound_rate = 22050;
constexpr int sound_bytes_per_second = 4 * sound_rate;

constexpr int sum_of_shown_frames() {
    int n = 0;
    for (const int f : shown_frames) n += f;
    return n;
}
static_assert(sum_of_shown_frames() == all_shown_frames);
static_assert(8 * note_words * 2 == bar_bytes);

}  // namespace given
