/*
 * Checks that track() turns NaN and infinity into 0 and limits other samples to 16 either way, one
 * channel at a time, and that valid() checks stream lengths but looks for NaN only in the mix and
 * monitor inputs.
 */
#include "audio-render/src/input/input.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using vorn_audio_render::input::InputBuses;
using vorn_base::Frame;

namespace {

constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(InputBuses, TrackCleansEachChannel) {
  const std::vector<Frame> stream{{not_a_number, 20.0f}, {-3.5f, inf}, {-inf, -16.5f}, {0.25f, -0.5f}};
  InputBuses in;
  in.buses[2] = stream;
  EXPECT_EQ(in.track(2, 0), (Frame{0.0f, 16.0f}));
  EXPECT_EQ(in.track(2, 1), (Frame{-3.5f, 0.0f}));
  EXPECT_EQ(in.track(2, 2), (Frame{0.0f, -16.0f}));
  EXPECT_EQ(in.track(2, 3), (Frame{0.25f, -0.5f}));
  // Reading past the end of a stream, or from a bus that was not set, gives no frame rather than
  // silence.
  EXPECT_EQ(in.track(2, 4), std::nullopt);
  EXPECT_EQ(in.track(0, 0), std::nullopt);
}

TEST(InputBuses, ValidNeedsWholeStreamsAndFiniteSideInputs) {
  const std::vector<Frame> full(256, Frame{0.1f, 0.1f});
  const std::vector<Frame> short_by_one(255);
  std::vector<Frame> with_nan = full;
  with_nan[100].right = not_a_number;

  InputBuses none;
  EXPECT_TRUE(none.valid(256));
  EXPECT_TRUE(none.valid(0));

  InputBuses a;
  a.mix_input = full;
  EXPECT_TRUE(a.valid(256));
  EXPECT_FALSE(a.valid(255));
  a.buses[5] = short_by_one;
  EXPECT_FALSE(a.valid(256));

  InputBuses b;
  // A NaN on a bus does not fail the check, since track() cleans it when read.
  b.buses[1] = with_nan;
  EXPECT_TRUE(b.valid(256));
  b.monitor_input = with_nan;
  EXPECT_FALSE(b.valid(256));

  InputBuses c;
  c.mix_input = with_nan;
  EXPECT_FALSE(c.valid(256));
}
