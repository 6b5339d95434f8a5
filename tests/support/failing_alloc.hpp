#pragma once
#include "base/alloc.hpp"

// The test builds' allocator: zero-filled blocks as in the program, except
// at one site that then fails every time. None by default, or the site named
// in LUMOVA_FAIL_ALLOC (e.g. "atlas") for the whole-program failure tests.
void set_failing_alloc(alloc_site site);
