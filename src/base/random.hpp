#pragma once
#include <cstdint>

// The generator every source of random numbers steps (fire, plasma,
// starfield, music), each with its own state: one step is s * a + c modulo
// 2^32, and a draw is the new state with its top bit cleared.
constexpr std::uint32_t lcg_a = 1103515245u, lcg_c = 12345u;

constexpr std::uint32_t lcg_next(std::uint32_t s) { return s * lcg_a + lcg_c; }

constexpr std::uint32_t lcg_draw(std::uint32_t s) { return s & 0x7fffffffu; }
