#include "driver/main.hpp"

// The page starts this on the visitor's first key press, click or tap.
int main() { return lumova_main(); }
