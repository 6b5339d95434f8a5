#pragma once

// The page's pacer, its arithmetic alone (web.cpp's next_fps around it): at
// `now` on the page's clock, with the running slot ending at `slot_end`,
// what the frame does. A slot that ended on time starts the next one at its
// deadline, not at the moment the browser's timer got round to waking the
// loop: 20 frames a second on average, however late each timer fires.
constexpr double slot_ms = 50.0;

struct slot_step {
    bool wait;        // sleep until slot_end first
    bool bar;         // draw the load bar, from rem_us
    long rem_us;      // what was left of the slot, in microseconds
    double next_end;  // the next slot's deadline
};

constexpr slot_step next_slot(double now, double slot_end, bool pending) {
    if (!pending || now >= slot_end) return {false, false, 0, now + slot_ms};  // ran over: no bar
    const long rem = static_cast<long>((slot_end - now) * 1000.0);
    return {rem != 0, true, rem, slot_end + slot_ms};
}
