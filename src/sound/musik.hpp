#pragma once

// The player's fill function: the first call builds the tables, every later
// call renders one bar (88192 bytes) and sends it with oss_send.
void musikfueller();
