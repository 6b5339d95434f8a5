#include "base/cpu.hpp"

#if defined(LUMOVA_LANES_X86) && __has_include(<sys/platform/x86.h>)
// A C header: its _Bool is g++'s extension, and clang's C++ has only bool.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define LUMOVA_GLIBC_CPU_FEATURES 1
#endif

namespace {
simd processor_level() {
#if defined(LUMOVA_LANES_X86)
    // glibc's view of the processor, after the tunables and the kernel's
    // support for the wide registers: what its own string and maths code
    // goes by.
    // Each width needs every narrower one.
#if defined(LUMOVA_GLIBC_CPU_FEATURES)
    const bool avx2 = CPU_FEATURE_ACTIVE(AVX2), avx512 = CPU_FEATURE_ACTIVE(AVX512F);
#else
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
#endif
    if (!avx2) return simd::baseline;
    return avx512 ? simd::wider : simd::wide;
#elif defined(__aarch64__)
    return simd::baseline;
#elif defined(LUMOVA_LANES_PAGE)
    // A build for WebAssembly's 128-bit lanes runs only where they exist.
    return simd::baseline;
#else
    return simd::plain;
#endif
}

simd widest() {
    static const simd w = processor_level();
    return w;
}

bool pinned = false;
simd pinned_level = simd::plain;
}  // namespace

simd simd_level() { return pinned ? pinned_level : widest(); }

void pin_simd_level(simd s) {
    pinned = true;
    // Never wider than the processor: that would not run.
    pinned_level = s < widest() ? s : widest();
}

void unpin_simd_level() { pinned = false; }

const char* simd_name(simd s) {
    switch (s) {
    case simd::plain: return "plain";
    case simd::baseline: return "baseline";
    case simd::wide: return "wide";
    case simd::wider: return "wider";
    }
    return "?";
}
