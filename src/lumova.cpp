/*
 * Prepares the standard streams, then exits with the status of lumova_main.
 */
#include <cstdlib>

#include "base/streams.hpp"
#include "driver/main.hpp"

int main() {
    open_std_streams();
    guard_stdout("lumova", 1);
    std::exit(lumova_main());
}
