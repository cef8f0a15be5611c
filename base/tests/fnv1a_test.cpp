/*
 * Pins the 64-bit hash to known values, one of them already at compile time.
 */
#include <gtest/gtest.h>

#include "base/src/fnv1a.h"

TEST(Fnv1a, KnownValues) {
  static_assert(vorn_base::fnv1a64("") == 0xcbf29ce484222325ull);
  EXPECT_EQ(vorn_base::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(vorn_base::fnv1a64("foobar"), 0x85944171f73967e8ull);
}
