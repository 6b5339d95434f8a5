#pragma once

// Holds every scene to 20 frames a second with a one-shot 50 ms SIGALRM slot.
void init_fps();                   // starts a scene's measurement and slot 1
void next_fps();                   // waits out the slot, draws the load bar, arms the next
void show_fps(const char* label);  // waits for the running slot, prints the rate report

// Green pixels of the load bar for rem microseconds left in the slot.
int load_bar_green(long rem_us);
