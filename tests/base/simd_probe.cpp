// Prints the vector width the program runs with, as the shipped programs
// choose it.
#include <cstdio>

#include "base/cpu.hpp"

int main() {
    const simd s = simd_level();
    std::puts(s == simd::plain ? "plain" : s == simd::baseline ? "baseline" : "wide");
}
