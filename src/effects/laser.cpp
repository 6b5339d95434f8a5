#include "effects/laser.hpp"

void laser_step(int, int, int, pixel*) {}
