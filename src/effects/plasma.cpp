#include "effects/plasma.hpp"

void plasma_step(int, int, int, pixel*, std::int32_t) {}
