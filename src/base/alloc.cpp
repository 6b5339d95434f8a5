#include "base/alloc.hpp"

#include <cstdlib>

// The only symbol of this file: a test build that defines its own
// lumova_alloc leaves this one out of the link.
void* lumova_alloc(std::size_t bytes, alloc_site) { return std::calloc(bytes ? bytes : 1, 1); }
