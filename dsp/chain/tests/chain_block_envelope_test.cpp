/*
 * Tests the envelope filter, whose follower tracks input level and moves a cutoff away from its
 * base frequency by a range in octaves. The cutoff itself moves at control steps of 16 frames,
 * while the target can be read as soon as a parameter changes. The tests drive the follower to its
 * limits, hold the cutoff still to measure the filter, and check state after a reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/envelope.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::envelope::EnvelopeFilter;
using namespace vorn_test::chain_block;

struct Settings {
  double frequency = 320.0;
  double range = 3.0;
  double sensitivity_db = 12.0;
  double attack = 0.004;
  double release = 0.15;
  double q = 3.0;
};

EnvelopeFilter make(std::uint8_t shape, Settings s, double rate = 48000.0) {
  const std::vector<double> v{s.frequency, s.range, s.sensitivity_db, s.attack, s.release, s.q, 1.0};
  return EnvelopeFilter(v, shape, vorn_base::ProcessSpec{rate});
}

TEST(ChainEnvelopeFilter, CutoffFollowsTheEnvelopeWithinItsBounds) {
  struct Case {
    double frequency, range, expect_loud;
  };
  // A saturated follower gives frequency * 2^range. 320 Hz up three octaves is 2560 Hz. 60 Hz down
  // five would be 1.875 Hz and stops at 20 Hz, and 5000 Hz up five would be 160 kHz and stops at
  // 0.45 of the rate, 21600 Hz.
  for (const Case c : {Case{320.0, 3.0, 2560.0}, Case{60.0, -5.0, 20.0}, Case{5000.0, 5.0, 0.45 * 48000.0},
                       Case{1000.0, 0.0, 1000.0}}) {
    EnvelopeFilter f = make(0, {.frequency = c.frequency, .range = c.range});
    EXPECT_EQ(f.cutoff_hz(), c.frequency);
    // A loud input saturates the follower term at 1.
    render(f, Frames(4800, {0.9f, -0.9f}));
    EXPECT_EQ(f.cutoff_hz(), c.expect_loud) << "frequency " << c.frequency << " range " << c.range;
    // Silence lets it settle back on the base frequency.
    render(f, silence(96000));
    EXPECT_NEAR(f.cutoff_hz(), c.frequency, c.frequency * 1e-4) << "frequency " << c.frequency;
  }
}

TEST(ChainEnvelopeFilter, FixedCutoffGivesUnityBandPassAndLowPassGainQ) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    const Settings s{.frequency = 1000.0, .range = 0.0, .q = 3.0};
    EnvelopeFilter bp = make(1, s, rate);
    EnvelopeFilter lp = make(0, s, rate);
    const auto n = static_cast<std::size_t>(rate);
    const Frames in = sine(n, 1000.0, rate, 0.1);
    EXPECT_NEAR(tone_amplitude(render(bp, in), n / 2, 1000.0, rate), 0.1, 1e-4) << "band-pass at " << rate;
    // At its cutoff the low-pass has a gain of q, so 0.1 * 3 = 0.3.
    EXPECT_NEAR(tone_amplitude(render(lp, in), n / 2, 1000.0, rate), 0.3, 3e-4) << "low-pass at " << rate;
  }
}

TEST(ChainEnvelopeFilter, ControlStepsAndImmediateParameters) {
  EnvelopeFilter f = make(0, {.frequency = 500.0, .range = 0.0});
  float l = 0.0f, r = 0.0f;
  // The first frame takes a control step, so the change that follows has to wait for frame 16.
  f.process(l, r);
  f.set(0, 1000.0);
  for (int i = 1; i < 16; ++i) {
    f.process(l, r);
    ASSERT_EQ(f.cutoff_hz(), 500.0) << "frame " << i;
  }
  // Frame 16 is the next control step, and the cutoff glides towards 1000 Hz instead of jumping
  // there.
  f.process(l, r);
  EXPECT_GT(f.cutoff_hz(), 500.0);
  EXPECT_LT(f.cutoff_hz(), 1000.0);

  // Sensitivity acts on the next frame; a NaN on the right still drives the follower.
  EnvelopeFilter g = make(0, {});
  l = 0.5f;
  r = NAN;
  g.process(l, r);
  EXPECT_GT(g.envelope(), 0.0);
  const double before = g.target_hz();
  g.set(2, 48.0);
  // No frame runs between the two readings, so the target must be computed from the current
  // sensitivity.
  EXPECT_GT(g.target_hz(), before);
}

TEST(ChainEnvelopeFilter, ResetRestAndTail) {
  EnvelopeFilter fresh = make(1, {});
  EnvelopeFilter used = make(1, {});
  EXPECT_TRUE(used.rests());
  const Frames in = sine(4800, 150.0, 48000.0, 0.6);
  {
    vorn_test::NoAllocScope guard;
    for (auto f : in) used.process(f[0], f[1]);
  }
  EXPECT_FALSE(used.rests());
  used.reset();
  EXPECT_TRUE(used.rests());
  EXPECT_FALSE(first_difference(render(fresh, in), render(used, in)).has_value());
  // The tail is one second at the block's rate, hence 44100 frames in the next check.
  EXPECT_EQ(used.tail_frames(), 48000u);
  EXPECT_EQ(make(0, {}, 44100.0).tail_frames(), 44100u);
}

}  // namespace
