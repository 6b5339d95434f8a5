#pragma once
#include <cstddef>

#include "base/alloc.hpp"

// The test builds' allocator: zero-filled blocks as in the program, except
// at one site that then fails every time. None by default, or the site named
// in LUMOVA_FAIL_ALLOC (e.g. "atlas") for the whole-program failure tests.
void set_failing_alloc(alloc_site site);

// Bytes the process's heap holds for the program now, whichever allocator
// serves it (the C library's, or the sanitizer's): a release shows here.
std::size_t heap_bytes();
