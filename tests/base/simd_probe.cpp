// Prints the vector width the program runs with, as the shipped programs
// choose it.
#include <cstdio>

#include "base/cpu.hpp"

int main() {
    std::puts(simd_name(simd_level()));
}
