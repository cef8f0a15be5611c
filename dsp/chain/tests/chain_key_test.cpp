/*
 * Checks the sidechain key on its own, feeding it frames one at a time and reading what its signal
 * call returns. Each test builds a key through one helper whose defaults leave filters and gain
 * without effect, then changes the setting under test. State carries over between frames, so the
 * order of calls within a test matters: pulses come before decay, and a control step comes before
 * new filter coefficients.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/dynamics_key.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;
using dynamics::Key;
using dynamics::KeyInputs;
using dynamics::KeySource;

constexpr double rate = 48000.0;

Key make(KeySource s, double hp = 0.0, double lp = 20000.0, double decay = 0.12, double gain = 0.0) {
  return Key(s, {rate}, hp, lp, decay, gain);
}

float tone(int n) { return std::sin(static_cast<float>(n) * 0.05f); }

TEST(ChainKey, DefaultOwnKeyPassesTheInput) {
  Key k = make(KeySource::own());
  for (int n = 0; n < 100; ++n) {
    const Frame in{tone(n), -0.5f * tone(n)};
    EXPECT_EQ(k.signal(in, {}), in) << "frame " << n;
  }
}

TEST(ChainKey, FiltersSwitchOnAtTheirThresholds) {
  struct Case {
    double hp, lp;
    bool changes;
  };
  for (const Case c : {Case{0.5, 20000, false}, Case{1.0, 20000, true}, Case{0.0, 19999, true}}) {
    Key k = make(KeySource::own(), c.hp, c.lp);
    // One differing frame is enough, but a single frame proves little: tone(0) is 0, which a
    // filter at rest also returns as 0.
    bool differs = false;
    for (int n = 0; n < 200; ++n) {
      const Frame in{tone(n), tone(n)};
      differs = differs || !(k.signal(in, {}) == in);
    }
    EXPECT_EQ(differs, c.changes) << "hp " << c.hp << " lp " << c.lp;
  }
}

TEST(ChainKey, GainScalesEverySource) {
  const float g = static_cast<float>(std::pow(10.0, 6.0 / 20.0));
  Key own = make(KeySource::own(), 0, 20000, 0.12, 6.0);
  EXPECT_EQ(own.signal({0.5f, 0.25f}, {}), (Frame{0.5f * g, 0.25f * g}));
  Key notes = make(KeySource::notes(), 0, 20000, 0.12, 6.0);
  // The notes level is a single number, so own input stays silent here and only the gain can turn
  // 0.5 into about 0.998.
  KeyInputs in;
  in.notes = 0.5f;
  EXPECT_EQ(notes.signal({}, in).left, g * 0.5f);
  EXPECT_NEAR(g, 1.9953, 1e-4);
}

TEST(ChainKey, BeatHoldDecaysToOneOverEAfterTheDecayTime) {
  const double decay = 0.01;
  Key k = make(KeySource::beat(), 0, 20000, decay);
  KeyInputs pulse;
  pulse.beat = 1.0f;
  EXPECT_EQ(k.signal({}, pulse).left, 1.0f);
  // 0.01 s at 48 kHz is 480 frames. The pulse frame itself returns 1.0 undecayed, so 480 further
  // frames leave exp(-1), about 0.368.
  const auto frames = static_cast<int>(decay * rate);
  float v = 0.0f;
  for (int n = 0; n < frames; ++n) v = k.signal({}, {}).right;
  EXPECT_NEAR(v, std::exp(-1.0), 1e-6);
  int steps = 0;
  // The step cap ends the loop if the hold never reaches zero.
  while (k.held > 0.0 && steps < 1000000) {
    k.signal({}, {});
    ++steps;
  }
  EXPECT_EQ(k.held, 0.0) << "the hold falls to exact zero below 1e-9";
}

TEST(ChainKey, NotesHoldTheLouderNote) {
  Key k = make(KeySource::notes());
  KeyInputs loud, soft, louder;
  loud.notes = 0.8f;
  soft.notes = 0.3f;
  louder.notes = 0.9f;
  k.signal({}, loud);
  // One frame of the 0.12 s decay takes 0.8 to about 0.79986, so the softer 0.3 must not replace
  // it.
  EXPECT_GT(k.signal({}, soft).left, 0.79f);
  EXPECT_EQ(k.signal({}, louder).left, 0.9f);
}

TEST(ChainKey, TrackKeyReadsItsFrameOrSilence) {
  const std::vector<Frame> tracks{{0.1f, 0.2f}, {0.3f, 0.4f}};
  KeyInputs in;
  in.tracks = tracks;
  Key one = make(KeySource::track_key(1));
  EXPECT_EQ(one.signal({0.9f, 0.9f}, in), (Frame{0.3f, 0.4f}));
  // Index 5 lies beyond the two tracks, and the key must give silence, not fall back to the
  // block's own 0.9 input.
  Key five = make(KeySource::track_key(5));
  EXPECT_EQ(five.signal({0.9f, 0.9f}, in), Frame{});
}

TEST(ChainKey, FilterChangesWaitForTheControlStepAndGainGlidesAtOnce) {
  Key k = make(KeySource::own());
  k.control(rate);
  k.key_lowpass.target = 1000.0;
  // Taken after a first control step, so that a later difference comes from the new target alone.
  const auto before = k.lowpass[0].coefficients;
  k.signal({0.5f, 0.5f}, {});
  EXPECT_EQ(k.lowpass[0].coefficients, before);
  k.control(rate);
  EXPECT_FALSE(k.lowpass[0].coefficients == before);
  EXPECT_LT(k.key_lowpass.current, 20000.0);
  EXPECT_GT(k.key_lowpass.current, 1000.0);  // gliding at 30 ms, not there yet
  EXPECT_EQ(k.lowpass[1].coefficients, k.lowpass[0].coefficients);

  // No control call follows: the gain glide has to advance inside signal itself.
  k.key_gain_db.target = 12.0;
  k.signal({1.0f, 1.0f}, {});
  EXPECT_GT(k.key_gain_db.current, 0.0);
  EXPECT_LT(k.key_gain_db.current, 12.0);
}

TEST(ChainKey, ResetGivesIdenticalOutput) {
  Key k = make(KeySource::own(), 200.0, 3000.0);
  for (int n = 0; n < 300; ++n) k.signal({tone(n), tone(n + 3)}, {});
  k.reset();
  // A key that never ran is the reference; any filter memory left by reset would show in the first
  // frames.
  Key fresh = make(KeySource::own(), 200.0, 3000.0);
  for (int n = 0; n < 300; ++n)
    ASSERT_EQ(k.signal({tone(n), tone(n + 3)}, {}), fresh.signal({tone(n), tone(n + 3)}, {})) << "frame " << n;
}

}  // namespace
