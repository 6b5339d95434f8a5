#include "driver/export.hpp"
