#include "effects/apfelmann.hpp"

void apfel_step(int, int, int, pixel*, float) {}
int punkt_finden(double, double) { return 0; }
