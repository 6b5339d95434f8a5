#include "effects/interferenz.hpp"

void inter_step(int, int, int, pixel*, float) {}
