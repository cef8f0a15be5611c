/*
 * Checks that a failed VORN_INVARIANT kills the process with its message and source position, and
 * that a Frame's indexed and named channels share storage.
 */
#include <gtest/gtest.h>

#include "base/src/frame.h"
#include "base/src/invariant.h"

namespace {

TEST(Invariant, ABrokenInvariantEndsTheProcessNamingWhatBroke) {
  EXPECT_DEATH(VORN_INVARIANT(1 + 1 == 3, "arithmetic holds"),
               "broken invariant: arithmetic holds \\(.*vocabulary_test.cpp:[0-9]+\\)");
  // A condition that holds must let execution continue.
  VORN_INVARIANT(1 + 1 == 2, "arithmetic holds");
}

TEST(Frame, ChannelsReadByIndexAndByName) {
  vorn_base::Frame f{0.25f, -0.5f};
  EXPECT_EQ(f[0], 0.25f);
  EXPECT_EQ(f[1], -0.5f);
  f[1] = 1.0f;
  EXPECT_EQ(f.right, 1.0f);
  EXPECT_EQ(f, (vorn_base::Frame{0.25f, 1.0f}));
}

}  // namespace
