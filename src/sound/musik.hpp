#pragma once

// The bytes of one bar: just under a second of 16-bit stereo at 22050 Hz.
constexpr int musik_bar_bytes = 88192;

// The player's fill function: the first call builds the tables, every later
// call renders one bar (musik_bar_bytes) and sends it with oss_send.
void musikfueller();
