/*
 * Counts pixels by comparing each with the sentinel or a given value, so a test can draw first and
 * check afterwards.
 */
#include "support/frames.hpp"

sentinel_buffer::sentinel_buffer() : px(pitch * screen_h, sentinel) {}

int sentinel_buffer::changed_outside(int x, int y, int w, int h) const {
    int n = 0;
    for (int r = 0; r < screen_h; ++r)
        for (int c = 0; c < pitch; ++c) {
            // Right and bottom edges are exclusive: x = 10 and w = 4 cover columns 10 to 13.
            const bool inside = c >= x && c < x + w && r >= y && r < y + h;
            if (!inside && px[r * pitch + c] != sentinel) ++n;
        }
    return n;
}

int sentinel_buffer::written_inside(int x, int y, int w, int h) const {
    int n = 0;
    // Nothing is clipped here, so the rectangle must lie within the buffer.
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
