#include "effects/starfield_3d.hpp"

void star_step(int, int, int, pixel*) {}
