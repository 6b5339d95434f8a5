#pragma once

// Holds every scene to 20 frames a second with a one-shot 50 ms SIGALRM slot.
void init_fps();                   // starts a scene's measurement and slot 1
void next_fps();                   // waits out the slot, draws the load bar, arms the next
void show_fps(const char* label);  // waits for the running slot, prints the rate report

// What every pacer shows, whatever clock it runs on (common.cpp).
// Green pixels of the load bar for rem microseconds left in the slot.
int load_bar_green(long rem_us);
// Row 0 of the frame buffer: green pixels 0 .. green - 1, red the rest.
void draw_load_bar(int green);
// The scene's rate report for loops frames over us microseconds, and the
// tick line.
void print_rate_report(const char* label, int loops, unsigned us);
