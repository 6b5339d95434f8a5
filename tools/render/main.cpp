/*
 * Readies the standard streams before render_main runs; its result is the exit status, and running
 * out of memory gives 2.
 */
#include <cstdio>
#include <new>

#include "base/streams.hpp"
#include "render/render.hpp"

int main(int argc, char** argv) {
    open_std_streams(true);
    guard_stdout("lumova-render", 2);
    try {
        return render_main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("lumova-render: out of memory\n", stderr);
        return 2;
    }
}
