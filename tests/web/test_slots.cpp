// The page's pacer without a browser: what a frame does at each moment of
// its slot, and the deadlines over a run of late timers.
#include <gtest/gtest.h>

#include "web/slots.hpp"

namespace {

struct slot_case {
    const char* what;
    double now, slot_end;
    bool pending;
    slot_step want;
};

const slot_case cases[] = {
    {"on time: waits out the slot, bar from what was left", 1010.0, 1050.0, true, {true, true, 40000, 1100.0}},
    {"a quarter of a millisecond before the deadline: waits", 1049.75, 1050.0, true, {true, true, 250, 1100.0}},
    {"less than a microsecond left: no wait, a bar with no green", 1049.9999995, 1050.0, true,
     {false, true, 0, 1100.0}},
    {"at the deadline: ran over, no bar, the next slot from now", 1050.0, 1050.0, true, {false, false, 0, 1100.0}},
    {"late: no bar, the next slot from now", 1080.0, 1050.0, true, {false, false, 0, 1130.0}},
    {"no slot running (after a report): none to wait for", 1010.0, 1050.0, false, {false, false, 0, 1060.0}},
};

TEST(page_slots, each_moment_of_a_slot) {
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.what);
        const slot_step got = next_slot(c.now, c.slot_end, c.pending);
        EXPECT_EQ(got.wait, c.want.wait);
        EXPECT_EQ(got.bar, c.want.bar);
        EXPECT_EQ(got.rem_us, c.want.rem_us);
        EXPECT_DOUBLE_EQ(got.next_end, c.want.next_end);
    }
}

// A timer that wakes the loop 7 ms late, every time, and 3 ms of work per
// frame: the deadlines stay on the 50 ms grid, so 100 frames take 5 s.
TEST(page_slots, late_timers_do_not_slow_the_demo) {
    const double start = 0.0;
    double end = start + slot_ms, now = start;
    for (int k = 0; k < 100; ++k) {
        now += 3.0;  // the frame's effects
        const slot_step s = next_slot(now, end, true);
        ASSERT_TRUE(s.wait) << "frame " << k;
        now = end + 7.0;  // the wake
        end = s.next_end;
    }
    EXPECT_DOUBLE_EQ(end, start + 101 * slot_ms);
}

// A frame that runs over once starts the grid afresh from where it ended,
// and no bar claims time it did not have.
TEST(page_slots, a_frame_that_runs_over_moves_the_grid) {
    const slot_step over = next_slot(1234.0, 1200.0, true);
    EXPECT_FALSE(over.bar);
    const slot_step next = next_slot(1250.0, over.next_end, true);
    EXPECT_TRUE(next.wait);
    EXPECT_EQ(next.rem_us, 34000);
    EXPECT_DOUBLE_EQ(next.next_end, 1334.0);
}

}  // namespace
