#pragma once
#include <string>

#include "base/pixel.hpp"

// Writes w x h pixels, rows stride pixels apart, as an 8-bit RGB PNG.
// False with a message in err when it cannot; then path is untouched.
bool write_png(const std::string& path, const pixel* px, int w, int h, int stride, std::string& err);
