#pragma once
#include <cstddef>

// Every allocation whose failure the program reports goes through here, so a
// test build can link an allocator that fails exactly that one. Blocks are
// zero-filled and released with std::free (the window's image frees the
// frame buffer that way).
enum class alloc_site {
    none,
    framebuffer,
    atlas,
    testmuster_red,
    inter_distances,
    plasma_field,
    fire_maps,
    sheet,  // lumova-render's contact sheet
};

void* lumova_alloc(std::size_t bytes, alloc_site site);
