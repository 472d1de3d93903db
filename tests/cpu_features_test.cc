// The C library's view of the CPU against the compiler's own detection, which asks the CPU
// itself: the program must choose the same vector code either way.
#include "platform/cpu_features.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuFeatures, AgreeWithTheCompilersDetection) {
#if defined(__x86_64__)
  EXPECT_EQ(cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpu_has_avx512vl(),
            __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0);
#else
  EXPECT_FALSE(cpu_has_avx2());
  EXPECT_FALSE(cpu_has_avx512vl());
#endif
}

}  // namespace
