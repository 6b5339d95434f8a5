#include <gtest/gtest.h>

#include "base/cpu.hpp"
#include "support/proc.hpp"

namespace {
// The proof that the frames do not depend on the processor's vector units
// renders once more with glibc's wide code switched off by its tunable; the
// same switches must take Lumova's own lanes down with it, each width
// needing every narrower one.
TEST(simd_level, follows_the_c_librarys_hardware_tunable) {
#if defined(LUMOVA_LANES_X86)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
    if (!avx2) GTEST_SKIP() << "no AVX2 here: every run takes the baseline";
#else
    GTEST_SKIP() << "only x86-64 has a wider path";
#endif
    const struct { const char* tunable; const char* level; } cases[] = {
        {"", avx512 ? "wider" : "wide"},
        {"glibc.cpu.hwcaps=-AVX512F", "wide"},
        {"glibc.cpu.hwcaps=-AVX2,-FMA", "baseline"},
        {"glibc.cpu.hwcaps=-AVX512F,-AVX2,-FMA", "baseline"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_capture({SIMD_PROBE}, {{"GLIBC_TUNABLES", c.tunable}}), std::string(c.level) + "\n") << c.tunable;
}
}  // namespace
