#include "support/sentinel.hpp"

sentinel_buffer::sentinel_buffer() : px(pitch * screen_h, sentinel) {}

int sentinel_buffer::changed_outside(int x, int y, int w, int h) const {
    int n = 0;
    for (int r = 0; r < screen_h; ++r)
        for (int c = 0; c < pitch; ++c) {
            const bool inside = c >= x && c < x + w && r >= y && r < y + h;
            if (!inside && px[r * pitch + c] != sentinel) ++n;
        }
    return n;
}

int sentinel_buffer::written_inside(int x, int y, int w, int h) const {
    int n = 0;
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c)
            if (px[r * pitch + c] != sentinel) ++n;
    return n;
}

int sentinel_buffer::count_inside(int x, int y, int w, int h, pixel v) const {
    int n = 0;
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c) n += px[r * pitch + c] == v;
    return n;
}

// FNV-1a of 64 bits over each pixel's four bytes, low byte first, as the
// frame hashes take them; written out here, since the headless library that
// has it would drag the whole sequence into every effect's test.
std::uint64_t sentinel_buffer::hash_inside(int x, int y, int w, int h) const {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c)
            for (int b = 0; b < 4; ++b) hash = (hash ^ (px[r * pitch + c] >> (8 * b) & 0xFF)) * 0x100000001b3ull;
    return hash;
}
