/*
 * Draws one lane_row in a child process at a chosen level and takes the kept pixels back as the
 * bytes the child wrote to its stdout. The comparison does this twice, once for the plain loops,
 * and looks for the first differing byte. Since the level is pinned in the child, the test's own
 * process keeps its level.
 */
#include "support/simd.hpp"

#include <unistd.h>

#include <cstdio>

#include "support/child.hpp"
#include "support/proc.hpp"

std::string lanes_drawn_at(simd s, const lane_row& row) {
    const child_outcome c = in_child([&] {
        pin_simd_level(s);
        sentinel_buffer b;
        std::string out;
        row.draw(row, b, out);
        // Everything the region lost outside it would be a fault too.
        if (b.changed_outside(row.r.x, row.r.y, row.r.w, row.r.h) != 0) _exit(3);
        std::fwrite(out.data(), 1, out.size(), stdout);
        // _exit flushes no stdio buffers, so without this the pixels would be lost.
        std::fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(exit_code(c.status), 0) << simd_name(s) << ": wrote outside the region, or failed: " << c.err;
    return c.out;
}

void keep_region(const sentinel_buffer& b, const region& r, std::string& out) {
    for (int y = 0; y < r.h; ++y)
        out.append(reinterpret_cast<const char*>(b.px.data() + (r.y + y) * pitch + r.x), sizeof(pixel) * r.w);
}

void expect_lanes_paint_the_plain_loops(const lane_row& row, simd s) {
    const std::string want = lanes_drawn_at(simd::plain, row), got = lanes_drawn_at(s, row);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    const std::size_t at = got == want ? want.size() : [&] {
        // Needs no bound: the sizes are equal and the strings differ.
        std::size_t i = 0;
        while (got[i] == want[i]) ++i;
        return i;
    }();
    // In a 10 x 4 region, byte 172 is pixel 43: kept frame 1, pixel (3, 0).
    const std::size_t px = at / sizeof(pixel), per_frame = static_cast<std::size_t>(row.r.w) * row.r.h;
    EXPECT_EQ(at, want.size()) << row.effect << " " << row.r.w << "x" << row.r.h << " at " << simd_name(s)
                               << ": kept frame " << px / per_frame << ", pixel (" << px % per_frame % row.r.w
                               << ", " << px % per_frame / row.r.w << ") differs";
}
