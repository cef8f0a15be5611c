/*
 * Checks the compressor's behaviour against levels worked out by hand: the settled curve, the RMS
 * reading, the release to zero, the key sources and reset. Each test builds a compressor from
 * named settings through make(), feeds it frames and then reads reduction_db(), which is zero or
 * negative. Since process() works in place and carries state, the tests let it settle before they
 * read a value.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "dsp/chain/src/dynamics_compressor.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

namespace dyn = vorn_dsp::chain::dynamics;
using dyn::Compressor;
using dyn::KeyInputs;
using dyn::KeySource;
using namespace vorn_test::chain_block;

struct Settings {
  double threshold_db = -18, ratio = 3, knee_db = 6, attack = 0.01, release = 0.15, makeup_db = 0, range_db = 60;
  double key_highpass = 0, key_lowpass = 20000, key_decay = 0.12, key_gain_db = 0;
};

Compressor make(Settings s, KeySource key = KeySource::own(), std::uint8_t detector = dyn::detector_peak,
                double rate = 48000.0) {
  // The position in this vector is the row number that the compressor reads, so the order must be
  // kept. The closing 1.0 is the mix.
  const std::vector<double> v{s.threshold_db, s.ratio,       s.knee_db,     s.attack,    s.release,     s.makeup_db,
                              s.range_db,     s.key_highpass, s.key_lowpass, s.key_decay, s.key_gain_db, 1.0};
  return Compressor(v, key, detector, vorn_base::ProcessSpec{rate});
}

TEST(ChainCompressor, StaticCurve) {
  struct Case {
    double threshold, ratio, knee, range, level_db, change;
  };
  // Within the knee the expected values follow slope * (over + knee/2)^2 / (2 * knee). At the
  // threshold with ratio 3 and knee 6 that is -2/3 * 9 / 12 = -0.5 dB. The last two cases are held
  // by the range at -6 and 0 dB.
  for (const Case c : {Case{-20, 4, 0, 60, -10, -7.5}, Case{-20, 4, 0, 60, -20, 0}, Case{-18, 3, 6, 60, -18, -0.5},
                       Case{-18, 3, 6, 60, -15, -2}, Case{-18, 3, 6, 60, -21, 0}, Case{-18, 3, 6, 60, -12, -4},
                       Case{-30, 1, 6, 60, 0, 0}, Case{-40, 30, 0, 6, 0, -6}, Case{-40, 30, 0, 0, 0, 0}}) {
    EXPECT_NEAR(std::max(dyn::knee_change(c.level_db - c.threshold, c.knee, 1.0 / c.ratio - 1.0), -c.range), c.change,
                1e-12);
    for (const double rate : {8000.0, 48000.0, 384000.0}) {
      Compressor k = make({.threshold_db = c.threshold, .ratio = c.ratio, .knee_db = c.knee, .attack = 0.0001,
                           .release = 0.005, .range_db = c.range},
                          KeySource::own(), dyn::detector_peak, rate);
      const auto x = static_cast<float>(std::pow(10.0, c.level_db / 20.0));
      float l = 0.0f, r = 0.0f;
      // A tenth of a second is a thousand times the 0.1 ms attack, so the reduction has settled.
      // The input is written afresh each turn because process() overwrites it.
      for (std::size_t i = 0; i < static_cast<std::size_t>(rate / 10); ++i) {
        l = x;
        r = -x;
        k.process(l, r, KeyInputs{});
      }
      EXPECT_NEAR(k.reduction_db(), c.change, 1e-5) << "level " << c.level_db << " threshold " << c.threshold
                                                    << " ratio " << c.ratio << " knee " << c.knee << " at " << rate;
      EXPECT_NEAR(l, x * std::pow(10.0, c.change / 20.0), 1e-6);
      // Opposite inputs must stay exact opposites, which holds only if both channels get the same
      // gain.
      EXPECT_EQ(l, -r);
    }
  }
}

TEST(ChainCompressor, RmsDetectorReadsASineAtMinus3Db) {
  Compressor k = make({.threshold_db = -10, .ratio = 2, .knee_db = 0}, KeySource::own(), dyn::detector_rms);
  render(k, sine(48000, 1000.0, 48000.0, 1.0), KeyInputs{});
  // Level −3.01 dB, 6.99 dB over: half of it comes off.
  EXPECT_NEAR(k.reduction_db(), -(10.0 - 3.0103) / 2.0, 0.05);
}

TEST(ChainCompressor, ReleasesToExactlyZeroInSilence) {
  Compressor k = make({.threshold_db = -30, .ratio = 8});
  render(k, sine(4800, 200.0, 48000.0, 0.9), KeyInputs{});
  EXPECT_LT(k.reduction_db(), -10.0);
  // Five seconds are about 33 times the release setting. Exponential decay alone would leave a
  // tiny remainder, so the exact comparison depends on the final snap to zero.
  render(k, silence(240000), KeyInputs{});
  EXPECT_EQ(k.reduction_db(), 0.0);
}

TEST(ChainCompressor, KeySources) {
  const Frames in = sine(4800, 300.0, 48000.0, 0.5);
  const float makeup = static_cast<float>(std::pow(10.0, 6.0 / 20.0));
  // A track key the caller does not provide is silent: only makeup applies.
  Compressor absent = make({.threshold_db = -40, .makeup_db = 6}, KeySource::track_key(5));
  // Two tracks are provided, so key 5 above finds none and key 1 below finds the second.
  const std::array<vorn_base::Frame, 2> two{{{0.9f, 0.9f}, {0.9f, 0.9f}}};
  const Frames out = render(absent, in, KeyInputs{.tracks = two, .notes = 0.0f, .beat = 0.0f});
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i][0], in[i][0] * makeup) << "frame " << i;
  EXPECT_FALSE(absent.rests());

  // A present track key compresses the audio it does not carry.
  Compressor keyed = make({.threshold_db = -40, .attack = 0.0001}, KeySource::track_key(1));
  render(keyed, in, KeyInputs{.tracks = two, .notes = 0.0f, .beat = 0.0f});
  // A key of 0.9 is about -0.9 dB, 39 dB over the threshold. Ratio 3 would settle near -26 dB, so
  // -20 leaves a margin.
  EXPECT_LT(keyed.reduction_db(), -20.0);

  // The beat level: one pulse compresses, then releases.
  Compressor beat = make({.threshold_db = -20, .ratio = 10, .attack = 0.0001}, KeySource::beat());
  float l = 0.1f, r = 0.1f;
  // A beat of 1.0 is 0 dB, 20 dB over, and asks for -18 dB at ratio 10. One frame covers only
  // about a fifth of that with a 0.1 ms attack, so the key must outlast the pulse to pass -10 dB.
  beat.process(l, r, KeyInputs{.tracks = {}, .notes = 0.0f, .beat = 1.0f});
  render(beat, Frames(48, {0.1f, 0.1f}), KeyInputs{});
  EXPECT_LT(beat.reduction_db(), -10.0);
  EXPECT_FALSE(beat.rests());
  EXPECT_TRUE(make({}).rests());
}

TEST(ChainCompressor, ResetMatchesFreshAndFramesDoNotAllocate) {
  Compressor fresh = make({.threshold_db = -30}, KeySource::own(), dyn::detector_rms);
  Compressor used = make({.threshold_db = -30}, KeySource::own(), dyn::detector_rms);
  const Frames in = sine(4800, 150.0, 48000.0, 0.8);
  {
    // The guard surrounds only the frame loop, because building the input and the compressor may
    // allocate.
    vorn_test::NoAllocScope guard;
    for (auto f : in) used.process(f[0], f[1], KeyInputs{});
  }
  used.reset();
  EXPECT_FALSE(first_difference(render(fresh, in, KeyInputs{}), render(used, in, KeyInputs{})).has_value());
  EXPECT_EQ(used.tail_frames(), 512u);
}

}  // namespace
