/*
 * Checks a gain and pan stage against factors worked out by hand. A new stage starts at its given
 * values, so one frame is enough to test the pan law, while later changes glide and are followed
 * frame by frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/chorus_gain.h"

namespace {

using vorn_dsp::chain::chorus::Gain;

TEST(ChainGain, PanKeepsTheSideItMovesTowards) {
  struct Case {
    double db, pan;
    double left, right;  // expected factors
  };
  // About 0.501. Panning leaves the side moved towards at this gain and scales the other by sqrt(1
  // - |pan|), so pan 0.25 takes the left to sqrt(0.75), about 0.866.
  const double g = std::pow(10.0, -6.0 / 20.0);
  const Case cases[] = {
      {-6.0, 0.0, g, g},
      {-6.0, 1.0, 0.0, g},
      {-6.0, -0.5, g, g * std::sqrt(0.5)},
      {0.0, 0.25, std::sqrt(0.75), 1.0},
  };
  for (const Case& c : cases) {
    const std::vector<double> values{c.db, c.pan, 1.0};
    Gain gain(values, vorn_base::ProcessSpec{48000.0});
    float l = 0.5f, r = 0.5f;
    gain.process(l, r);
    EXPECT_EQ(l, static_cast<float>(0.5 * c.left)) << c.db << " dB pan " << c.pan;
    EXPECT_EQ(r, static_cast<float>(0.5 * c.right)) << c.db << " dB pan " << c.pan;
  }
}

TEST(ChainGain, GlidesOneStepPerFrame) {
  const std::vector<double> values{0.0, 0.0, 1.0};
  Gain gain(values, vorn_base::ProcessSpec{48000.0});
  gain.set(0, -20.0);
  gain.set(1, 0.5);
  gain.set(7, 3.0);  // not a gain row: ignored
  // The share of the remaining distance covered per frame: 20 ms is 960 frames, so about 0.00104.
  const double k_gain = 1.0 - std::exp(-1.0 / (0.02 * 48000.0));
  const double k_pan = 1.0 - std::exp(-1.0 / (0.03 * 48000.0));
  double db = 0.0, pan = 0.0;
  for (int n = 0; n < 5; ++n) {
    float l = 1.0f, r = 1.0f;
    gain.process(l, r);
    db += (-20.0 - db) * k_gain;
    pan += (0.5 - pan) * k_pan;
    // Compared exactly, so the stage must use the same update formula in the same order, once per
    // frame.
    EXPECT_EQ(gain.gain_db().current, db) << "frame " << n;
    EXPECT_EQ(gain.pan().current, pan) << "frame " << n;
    // A positive pan leaves the right side at full gain, so this sample shows the gain glide
    // alone.
    EXPECT_EQ(r, static_cast<float>(std::pow(10.0, db / 20.0))) << "frame " << n;
  }
  EXPECT_TRUE(gain.rests());
  EXPECT_EQ(gain.tail_frames(), 512u);
}

}  // namespace
