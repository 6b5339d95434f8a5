#pragma once
#include <gtest/gtest.h>

#include "base/cpu.hpp"

// A suite that runs once per vector width, the plain loops first: each fast
// path must paint what its plain loop paints. A width the processor lacks
// runs as the widest it has.
struct per_simd_level : testing::TestWithParam<simd> {
    void SetUp() override { pin_simd_level(GetParam()); }
    void TearDown() override { unpin_simd_level(); }
};

inline auto every_simd_level() { return testing::Values(simd::plain, simd::baseline, simd::wide, simd::wider); }

inline std::string simd_param_name(const testing::TestParamInfo<simd>& i) { return simd_name(i.param); }
