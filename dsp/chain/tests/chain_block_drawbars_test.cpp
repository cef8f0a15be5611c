/*
 * Checks that the drawbar block passes audio through untouched while publishing levels, each a bar
 * multiplied by the value at index 9.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/chain/src/drawbars.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::drawbars::Drawbars;

TEST(ChainDrawbars, PassesAudioAndReportsScaledBars) {
  std::vector<double> v{8, 8, 8, 0, 0, 0, 0, 0, 0.5, 0.25, 1};
  Drawbars d(v, vorn_base::ProcessSpec{48000.0});
  for (const float x : {0.3f, -0.0f, NAN, 1e-40f}) {
    float l = x, r = -x;
    {
      vorn_test::NoAllocScope guard;
      d.process(l, r);
      d.set(2, 3.0);
    }
    // Compares bytes because NAN never equals itself and -0.0f equals 0.0f under ==.
    EXPECT_EQ(std::memcmp(&l, &x, 4), 0);
  }
  d.set(2, 8.0);
  // 8 x 0.25 = 2, and bar 8 gives 0.5 x 0.25 = 0.125.
  EXPECT_EQ(d.levels()[0], 2.0f);
  EXPECT_EQ(d.levels()[8], 0.125f);
  d.set(9, 0.0);
  for (const float level : d.levels()) EXPECT_EQ(level, 0.0f);
  d.set(3, 0.1);
  EXPECT_EQ(d.bars()[3], 0.1f) << "stored as f32";
  EXPECT_TRUE(d.rests());
  EXPECT_EQ(d.tail_frames(), 512u);
}

}  // namespace
