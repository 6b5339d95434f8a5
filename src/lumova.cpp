#include <cstdlib>

#include "driver/main.hpp"

int main() { std::exit(lumova_main()); }
