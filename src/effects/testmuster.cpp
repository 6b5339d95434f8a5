#include "effects/testmuster.hpp"

void testmuster(int, int, int, pixel*, float) {}
