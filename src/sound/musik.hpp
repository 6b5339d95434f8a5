#pragma once

#include <cstdint>

// The bytes of one bar: just under a second of 16-bit stereo at 22050 Hz.
constexpr int musik_bar_bytes = 88192;

// The player's fill function: the first call builds the tables, every later
// call renders one bar (musik_bar_bytes) and sends it with oss_send.
void musikfueller();

// The melody shuffle's own random numbers: the sequence the C library's
// generator gives unseeded on glibc (additive feedback, x[i] = x[i-3] +
// x[i-31], seeded with 1), the numbers the tune was first played with. Kept
// here rather than in the C library, whose one generator any library loaded
// into the process may draw from (a sound server's client does, before the
// player is forked).
class musik_zufall {
public:
    musik_zufall();
    // The next number, 0 to 2^31 - 1.
    int next();

private:
    std::uint32_t r[31];
    int front = 3, rear = 0;
};
