#pragma once
#include <cstddef>
#include <cstdint>

#include "base/pixel.hpp"

// What identifies a shown frame, and how many each scene shows.

constexpr std::uint64_t fnv_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;
std::uint64_t fnv1a64(const void* data, std::size_t len, std::uint64_t h = fnv_basis);

// A shown frame's hash, each pixel as four little-endian bytes: rows 1 to
// 255 in scenes 1 to 8 (row 0 carries the window's load bar), all rows in 9.
std::uint64_t frame_hash(int scene, const pixel* frame);

// Frames scene 1..9 shows when no key is pressed.
int scene_frames(int scene);
