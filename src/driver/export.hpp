#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "effects/pixel.hpp"

// The headless renderer: pictures, hashes and the tune of the scene sequence
// written to files. Files appear complete or not at all (temp + rename).

constexpr std::uint64_t fnv_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;
std::uint64_t fnv1a64(const void* data, std::size_t len, std::uint64_t h = fnv_basis);

// A shown frame's hash, each pixel as four little-endian bytes: rows 1 to
// 255 in scenes 1 to 8 (row 0 carries the window's load bar), all rows in 9.
std::uint64_t frame_hash(int scene, const pixel* frame);

// Frames scene 1..9 shows when no key is pressed.
int scene_frames(int scene);

// Writes w x h pixels, rows stride pixels apart, as an 8-bit RGB PNG.
// False with a message in err when it cannot; then path is untouched.
bool write_png(const std::string& path, const pixel* px, int w, int h, int stride, std::string& err);

// Text in the renderer's own 5 x 7 font (descenders below), each font pixel
// a scale x scale block; (x, y) is the top-left of the first cell.
// Returns the width drawn. Pixels outside w x h are clipped.
int draw_text(pixel* dst, int w, int h, int stride, int x, int y, const char* text, pixel colour, int scale);

// lumova-render's whole command line; returns the exit status.
int render_main(int argc, char** argv);
