#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/src/denormals.h"

namespace {

// A product whose exact value is subnormal, computed at run time.
float subnormal_product() {
  volatile float a = 1e-30f, b = 1e-10f;
  return a * b;
}

// A subnormal operand, which denormals-are-zero reads as zero.
float subnormal_times_one() {
  volatile float s = std::numeric_limits<float>::denorm_min() * 64.0f, one = 1.0f;
  return s * one;
}

TEST(Denormals, ScopeFlushesAndRestoresTheControlWord) {
  const std::uint32_t before = vorn_base::denormals::control_word();
  ASSERT_EQ(std::fpclassify(subnormal_product()), FP_SUBNORMAL);
  {
    vorn_base::denormals::Scope flush;
    EXPECT_EQ(vorn_base::denormals::control_word() & 0x8040u, 0x8040u);
    EXPECT_EQ(subnormal_product(), 0.0f);
    EXPECT_EQ(subnormal_times_one(), 0.0f);
    {
      vorn_base::denormals::Scope nested;
    }
    EXPECT_EQ(subnormal_product(), 0.0f) << "a nested scope leaves the outer one flushing";
  }
  constexpr std::uint32_t status_flags = 0x3f;  // sticky exception flags, set by the products above
  EXPECT_EQ(vorn_base::denormals::control_word() & ~status_flags, before & ~status_flags);
  EXPECT_EQ(std::fpclassify(subnormal_product()), FP_SUBNORMAL);
  EXPECT_EQ(std::fpclassify(subnormal_times_one()), FP_SUBNORMAL);
}

}  // namespace
