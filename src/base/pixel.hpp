#pragma once
#include <cstdint>

// One pixel is 0x00RRGGBB. Every buffer the effects draw into has rows
// 512 pixels apart, so a region is just its top-left pixel plus a size.
using pixel = std::uint32_t;
constexpr int pitch = 512;
constexpr int screen_w = 512;
constexpr int screen_h = 256;
