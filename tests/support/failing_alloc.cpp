/*
 * Hands out zero-filled blocks and can make one chosen allocation site fail. Each request naming a
 * site is compared with the current choice, which comes from the environment on first need or from
 * an earlier call of the setter. A separate count of live heap bytes lets a test see releases.
 */
#include "support/failing_alloc.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's own count (sanitizer/allocator_interface.h, which
// not every compiler package ships).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {
bool from_env_read = false;
alloc_site failing = alloc_site::none;

alloc_site site_named(const char* name) {
    struct entry { const char* name; alloc_site site; };
    static const entry names[] = {
        {"framebuffer", alloc_site::framebuffer},
        {"atlas", alloc_site::atlas},
        {"testmuster_red", alloc_site::testmuster_red},
        {"inter_distances", alloc_site::inter_distances},
        {"plasma_field", alloc_site::plasma_field},
        {"fire_maps", alloc_site::fire_maps},
        {"sheet", alloc_site::sheet},
    };
    for (const entry& e : names)
        if (std::strcmp(e.name, name) == 0) return e.site;
    // An unknown name, matched exactly and by case, makes no site fail.
    return alloc_site::none;
}

alloc_site current() {
    if (!from_env_read) {
        from_env_read = true;
        if (const char* env = std::getenv("LUMOVA_FAIL_ALLOC")) failing = site_named(env);
    }
    return failing;
}
}  // namespace

void set_failing_alloc(alloc_site site) {
    // Marks the environment as read, or the first allocation would overwrite this choice with the
    // variable's site.
    from_env_read = true;
    failing = site;
}

void* lumova_alloc(std::size_t bytes, alloc_site site) {
    if (site != alloc_site::none && site == current()) return nullptr;
    // A request for zero bytes still gets a block, so null means failure alone.
    return std::calloc(bytes ? bytes : 1, 1);
}

std::size_t heap_bytes() {
#ifdef __SANITIZE_ADDRESS__
    return __sanitizer_get_current_allocated_bytes();
#else
    // Blocks in the arenas plus those mapped on their own; large ones appear only in the second.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}
