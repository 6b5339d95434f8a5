#include "base/cpu.hpp"

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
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
#if defined(__x86_64__)
    // glibc's view of the processor, after the tunables and the kernel's
    // support for the wide registers: what its own string and maths code
    // goes by.
#if defined(LUMOVA_GLIBC_CPU_FEATURES)
    if (CPU_FEATURE_ACTIVE(AVX2)) return simd::wide;
#else
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return simd::wide;
#endif
    return simd::baseline;
#elif defined(__aarch64__)
    return simd::baseline;
#elif defined(__wasm_simd128__)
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
