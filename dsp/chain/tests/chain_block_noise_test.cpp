/*
 * Checks a generator that adds hiss, hum, crackle and rumble to its input, under a gate that opens
 * with the signal. The follow setting decides how far the gate governs the floor: at 1 a closed
 * gate silences it, at 0 it sounds at full level whatever the input. Level tests therefore use
 * follow 0 and silent input, so that the output is the noise alone. Releasing the sources makes
 * even a free-running floor die away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/chain/src/noise.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::noise::NoiseFloor;
using namespace vorn_test::chain_block;

struct Settings {
  double hiss_db = -120.0;
  double hiss_tone = 8000.0;
  double hum_db = -120.0;
  double hum_hz = 60.0;
  double hum_harmonics = 0.3;
  double crackle = 0.0;
  double crackle_db = -30.0;
  double rumble_db = -120.0;
  double follow = 1.0;
};

NoiseFloor make(Settings s, std::uint64_t seed = 7, double rate = 48000.0) {
  const std::vector<double> v{s.hiss_db,   s.hiss_tone,  s.hum_db,    s.hum_hz, s.hum_harmonics,
                              s.crackle,   s.crackle_db, s.rumble_db, s.follow, 1.0};
  return NoiseFloor(v, seed, vorn_base::ProcessSpec{rate});
}

// Normalised to the range -1 to 1 without removing the means. Both signals must be non-silent, or
// the division gives NaN, and b must be at least as long as a.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

std::vector<float> channel(const Frames& f, std::size_t c) {
  std::vector<float> out;
  for (const auto& x : f) out.push_back(x[c]);
  return out;
}

TEST(ChainNoiseFloor, DefaultsAddNothing) {
  NoiseFloor n = make({});
  const Frames in = sine(9600, 330.0, 48000.0, 0.5);
  EXPECT_FALSE(first_difference(in, render(n, in)).has_value());
  NoiseFloor quiet = make({.hiss_db = -40.0});
  EXPECT_FALSE(first_difference(silence(48000), render(quiet, silence(48000))).has_value())
      << "with follow 1 a closed gate passes silence";
}

TEST(ChainNoiseFloor, GateOpensHoldsAndFades) {
  const double rate = 48000.0;
  NoiseFloor n = make({.hiss_db = -60.0});
  auto run = [&n](std::size_t frames, float level) {
    // The block adds its noise in place, so l and r are set anew for each frame to keep the input
    // level constant.
    for (std::size_t i = 0; i < frames; ++i) {
      float l = level, r = level;
      n.process(l, r);
    }
  };
  EXPECT_EQ(n.gate(), 0.0);
  run(1440, 0.01f);  // 30 ms
  EXPECT_NEAR(n.gate(), 1.0 - std::exp(-1.0), 1e-3);
  run(48000, 0.01f);
  EXPECT_NEAR(n.gate(), 1.0, 1e-9);
  // Held for 2 s after the input falls below 6.3e-5.
  run(96000, 6e-5f);
  EXPECT_NEAR(n.gate(), 1.0, 1e-9);
  // The 2 s hold has just been used up by the previous run. The release then falls 40 dB in 1.5 s,
  // and another second would bring it to about 0.0005, under the cut.
  run(72000, 0.0f);  // 1.5 s of release
  EXPECT_NEAR(n.gate(), 0.01, 1e-3);
  run(static_cast<std::size_t>(rate), 0.0f);
  EXPECT_EQ(n.gate(), 0.0) << "cut below 0.001";
  // 211200 frames are 4.4 s: the 2 s hold plus 2.4 s for the release. At 44100 Hz the same times
  // give 88200 + 105840.
  EXPECT_EQ(n.tail_frames(), 211200u);
  // With follow below 1 part of the floor never stops, so the tail is reported as unlimited.
  EXPECT_EQ(make({.follow = 0.5}).tail_frames(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(make({}, 1, 44100.0).tail_frames(), 105840u + 88200u);
  // Releasing the sources lets a free-running floor follow the silent input.
  NoiseFloor free = make({.hiss_db = -40.0, .follow = 0.0});
  render(free, silence(4800));
  EXPECT_EQ(free.tail_frames(), std::numeric_limits<std::uint64_t>::max());
  free.release_sources();
  // 4.5 s is 0.1 s more than the tail, so the last 4800 frames begin exactly where the tail ends
  // and must be pure zeros.
  const Frames fading = render(free, silence(static_cast<std::size_t>(4.5 * rate)));
  EXPECT_EQ(free.tail_frames(), 211200u);
  EXPECT_EQ(peak(Frames(fading.end() - 4800, fading.end())), 0.0) << "the floor died away";
}

TEST(ChainNoiseFloor, LevelsMatchTheirSettings) {
  const double rate = 48000.0;
  // follow 0: full level regardless of the input.
  NoiseFloor hiss = make({.hiss_db = -40.0, .hiss_tone = 20000.0, .follow = 0.0});
  const Frames h = render(hiss, silence(96000));
  EXPECT_NEAR(rms(h, 0, 0), 0.01, 0.0005);
  EXPECT_NEAR(rms(h, 0, 1), 0.01, 0.0005);
  EXPECT_LT(std::fabs(correlation(channel(h, 0), channel(h, 1))), 0.03) << "left and right hiss";

  NoiseFloor hum = make({.hum_db = -30.0, .hum_hz = 50.0, .hum_harmonics = 0.0, .follow = 0.0});
  const Frames m = render(hum, silence(48000));
  // The setting is an RMS level, so a lone sine has an amplitude sqrt(2) higher. One second holds
  // whole cycles of 50 Hz, so no partial cycle skews the measurement.
  EXPECT_NEAR(rms(m, 0), std::pow(10.0, -30.0 / 20.0), 1e-5);
  EXPECT_NEAR(tone_amplitude(m, 0, 50.0, rate), std::sqrt(2.0) * std::pow(10.0, -30.0 / 20.0), 1e-5);
  EXPECT_LT(tone_amplitude(m, 0, 100.0, rate), 1e-7);

  NoiseFloor rich = make({.hum_db = -30.0, .hum_hz = 60.0, .hum_harmonics = 0.8, .follow = 0.0});
  EXPECT_NEAR(rms(render(rich, silence(48000)), 0), std::pow(10.0, -30.0 / 20.0), 1e-5) << "normalised harmonics";

  NoiseFloor rumble = make({.rumble_db = -40.0, .follow = 0.0});
  const Frames r = render(rumble, silence(240000));
  EXPECT_NEAR(rms(r, 24000, 0), 0.01, 0.003);
  // The first half second is skipped to let the rumble settle. A ratio this exact needs the same
  // noise in both channels, with the right at 0.8; independent noise would wander.
  EXPECT_NEAR(rms(r, 24000, 1) / rms(r, 24000, 0), 0.8, 1e-6);

  NoiseFloor crackle = make({.crackle = 60.0, .crackle_db = -6.0, .follow = 0.0});
  const Frames c = render(crackle, silence(480000));
  EXPECT_GT(peak(c), 0.05);
  EXPECT_LT(peak(c), 1.0);
}

TEST(ChainNoiseFloor, SeedDecidesTheNoise) {
  const Settings s{.hiss_db = -40.0, .crackle = 30.0, .rumble_db = -50.0, .follow = 0.0};
  NoiseFloor a = make(s, 11);
  NoiseFloor b = make(s, 11);
  NoiseFloor c = make(s, 12);
  const Frames in = sine(48000, 100.0, 48000.0, 0.1);
  const Frames fa = render(a, in);
  EXPECT_FALSE(first_difference(fa, render(b, in)).has_value());
  const Frames fc = render(c, in);
  std::vector<float> na, nc;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Subtracting the input leaves only the noise. Otherwise the shared tone, much louder than the
    // noise, would dominate the correlation.
    na.push_back(fa[i][0] - in[i][0]);
    nc.push_back(fc[i][0] - in[i][0]);
  }
  EXPECT_LT(std::fabs(correlation(na, nc)), 0.05);
}

TEST(ChainNoiseFloor, FramesDoNotAllocate) {
  NoiseFloor n = make({.hiss_db = -40.0, .hum_db = -40.0, .crackle = 60.0, .rumble_db = -40.0, .follow = 0.5});
  vorn_test::NoAllocScope guard;
  for (int i = 0; i < 20000; ++i) {
    float l = 0.1f, r = -0.1f;
    n.process(l, r);
    // Changes the hiss tone while the guard is active, so the write and the frames that follow it
    // must also do without allocation.
    if (i == 100) n.set(1, 500.0);
  }
  EXPECT_FALSE(n.rests());
}

}  // namespace
