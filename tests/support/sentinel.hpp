#pragma once
#include <cstdint>
#include <vector>

#include "base/pixel.hpp"

// A rectangle of a 512 x 256 buffer.
struct region {
    int x, y, w, h;
};

// A 512 x 256 buffer filled with a sentinel, for checking that an effect
// writes nothing outside its region.
struct sentinel_buffer {
    static constexpr pixel sentinel = 0xDEADBEEF;  // top byte set: no effect writes it
    std::vector<pixel> px;

    sentinel_buffer();
    pixel* at(int x, int y) { return px.data() + y * pitch + x; }
    pixel get(int x, int y) const { return px[y * pitch + x]; }
    // Pixels outside the w x h rectangle at (x, y) that lost the sentinel.
    int changed_outside(int x, int y, int w, int h) const;
    // Pixels inside it that were written (no longer the sentinel).
    int written_inside(int x, int y, int w, int h) const;
    // Pixels inside it that hold v.
    int count_inside(int x, int y, int w, int h, pixel v) const;
    // A hash of the pixels inside it, row by row: a picture stated as one
    // number.
    std::uint64_t hash_inside(int x, int y, int w, int h) const;
};
