#pragma once

// How wide the vector paths may run. Every fast path sits beside a plain
// loop that defines it and must give the same bits; which of them runs is
// decided here, for the whole program.
enum class simd {
    plain,     // the plain loops only
    baseline,  // what every processor of the build's target has: SSE2 on x86-64, Advanced SIMD on arm64, the page's 128-bit lanes
    wide,      // AVX2, on x86-64 processors where the C library lets programs use it
    wider,     // AVX-512 (its foundation), where the C library lets programs use it and AVX2
};

// What a build compiles lanes for; the only place the compiler's own target
// macros are read.
//
// LUMOVA_LANES_X86: x86-64. SSE2 at the baseline, and AVX2 and AVX-512
//   functions built beside them with gnu::target, run where the processor
//   and the C library allow.
// LUMOVA_LANES_PAGE: the page's WebAssembly with its 128-bit lanes; the SSE2
//   intrinsics compile there, mapped onto those lanes.
// LUMOVA_LANES_SSE2: either: the SSE2 intrinsics compile. A path written in
//   them pays on both only where it was measured to; most are x86-64 only.
#if defined(__x86_64__)
#define LUMOVA_LANES_X86 1
#endif
#if defined(__wasm_simd128__) && defined(__SSE2__)
#define LUMOVA_LANES_PAGE 1
#endif
#if defined(LUMOVA_LANES_X86) || defined(LUMOVA_LANES_PAGE)
#define LUMOVA_LANES_SSE2 1
#endif

// The widest the build and the processor allow, or what a test pinned.
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F takes this down to wide, and
// -AVX2 to baseline: the same switches that take the C library's own wide
// code out of its string functions and maths.
simd simd_level();

// Tests hold each fast path against its plain loop by pinning a narrower
// width; unpinning returns to the processor's. A pin holds for what is set
// up (or drawn, for the cube) after it.
void pin_simd_level(simd s);
void unpin_simd_level();

// "plain", "baseline", "wide" or "wider".
const char* simd_name(simd s);

// One loop's paths by level: the plain loop, and the lanes that must equal
// it, null where the build has none at that level. An effect picks at its
// set-up, the cube as it starts a face or a frame: the widest path at or
// below the level in force, so never one per row or pixel.
template <typename F>
struct vector_paths {
    F plain;
    F baseline = nullptr;
    F wide = nullptr;
    F wider = nullptr;

    F pick() const { return at(simd_level()); }
    F at(simd s) const {
        if (s == simd::wider && wider) return wider;
        if (s >= simd::wide && wide) return wide;
        if (s >= simd::baseline && baseline) return baseline;
        return plain;
    }
};
