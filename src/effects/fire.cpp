#include "effects/fire.hpp"

void fire_step(int, int, int, pixel*) {}
