#include <gtest/gtest.h>

#include "driver/shared.hpp"

namespace {

// Green pixels for the microseconds left in a 50 ms slot: none at 1 ms or
// less, 510 at the most, rounded to nearest.
TEST(load_bar, green_length) {
    struct { long rem; int green; } cases[] = {
        {0, 0}, {1000, 0}, {1001, 10}, {2500, 26}, {7500, 76}, {25000, 255}, {49999, 510}, {50000, 510},
    };
    for (const auto& c : cases) EXPECT_EQ(load_bar_green(c.rem), c.green) << c.rem;
}

}  // namespace
