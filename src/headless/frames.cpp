#include "headless/frames.hpp"

#include "driver/main.hpp"

std::uint64_t fnv1a64(const void* data, std::size_t len, std::uint64_t h) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= fnv_prime;
    }
    return h;
}

std::uint64_t frame_hash(int scene, const pixel* frame) {
    std::uint64_t h = fnv_basis;
    const pixel* p = frame + (scene == scene_count ? 0 : pitch);
    const pixel* end = frame + pitch * screen_h;
    for (; p < end; ++p) {
        const pixel v = *p;
        // Byte by byte, lowest first, whatever the host's byte order.
        h = (h ^ (v & 0xFF)) * fnv_prime;
        h = (h ^ (v >> 8 & 0xFF)) * fnv_prime;
        h = (h ^ (v >> 16 & 0xFF)) * fnv_prime;
        h = (h ^ (v >> 24)) * fnv_prime;
    }
    return h;
}

int scene_frames(int scene) {
    if (scene < 1 || scene > scene_count) return 0;
    const int limit = scene_table[scene - 1].frame_limit;
    if (limit >= 0) return limit;
    // A scene that ends by its own test: walk its state as the sequence
    // does, without drawing; the frame that meets the test is not shown.
    const scene_info& sc = scene_table[scene - 1];
    scene_state s;
    for (int shown = 0;; ++shown) {
        sc.advance(s);
        if (sc.ends(s)) return shown;
    }
}
