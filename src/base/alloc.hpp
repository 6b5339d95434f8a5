#pragma once
#include <cstddef>

// Every allocation whose failure the program reports goes through here, so a
// test can make exactly that one fail. Blocks are zero-filled and released
// with std::free (the window's image frees the frame buffer that way).
enum class alloc_site {
    none,
    framebuffer,
    atlas,
    testmuster_red,
    inter_distances,
    plasma_field,
    fire_maps,
};

void* lumova_alloc(std::size_t bytes, alloc_site site);

// The site that fails next and every time after; none by default, or the
// name given in LUMOVA_FAIL_ALLOC (e.g. "atlas") for whole-program tests.
void set_failing_alloc(alloc_site site);
