#include "cube/warper.hpp"

#include <cstdlib>

#include "driver/alloc.hpp"

pixel* warpinbuf = nullptr;

void init_warper() {
    warpinbuf = static_cast<pixel*>(lumova_alloc(sizeof(pixel) * pitch * screen_h, alloc_site::atlas));
}

void do_warper(int, int) {}

void close_warper() { std::free(warpinbuf); }
