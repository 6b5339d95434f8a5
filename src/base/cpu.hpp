#pragma once

// How wide the vector paths may run. Every fast path sits beside a plain
// loop that defines it and must give the same bits; which of them runs is
// decided here, once, for the whole program.
enum class simd {
    plain,     // the plain loops only
    baseline,  // what every processor of the build's target has: SSE2 on x86-64, Advanced SIMD on arm64
    wide,      // AVX2, on x86-64 processors where the C library lets programs use it
    wider,     // AVX-512 (its foundation), where the C library lets programs use it and AVX2
};

// The widest the build and the processor allow, or what a test pinned.
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F takes this down to wide, and
// -AVX2 to baseline: the same switches that take the C library's own wide
// code out of its string functions and maths.
simd simd_level();

// Tests hold each fast path against its plain loop by pinning a narrower
// width; unpinning returns to the processor's.
void pin_simd_level(simd s);
void unpin_simd_level();

// "plain", "baseline", "wide" or "wider".
const char* simd_name(simd s);
