#include <gtest/gtest.h>

#include "support/proc.hpp"

namespace {
// The proof that the frames do not depend on the processor's vector units
// renders once more with glibc's AVX2 code switched off by its tunable; that
// one switch must take Lumova's own lanes down to the baseline as well.
TEST(simd_level, follows_the_c_librarys_hardware_tunable) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here: both runs take the baseline";
#else
    GTEST_SKIP() << "only x86-64 has a wider path";
#endif
    EXPECT_EQ(run_capture({SIMD_PROBE}, {{"GLIBC_TUNABLES", ""}}), "wide\n");
    EXPECT_EQ(run_capture({SIMD_PROBE}, {{"GLIBC_TUNABLES", "glibc.cpu.hwcaps=-AVX2,-FMA"}}), "baseline\n");
}
}  // namespace
