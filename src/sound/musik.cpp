#include "sound/musik.hpp"

void musikfueller() {}
