#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/chain/src/reverb.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::reverb::Lengths;
using vorn_dsp::chain::reverb::Reverb;
using namespace vorn_test::chain_block;

// size, decay, predelay, damping, damping_hz, diffusion, modulation, width,
// early, low_cut, high_cut, mono_below, bass_ratio, mix
std::vector<double> defaults() { return {0.5, 1.8, 0.02, 0.4, 4500, 0.7, 0.3, 1, 0.3, 80, 12000, 20, 1, 0.25}; }

// The run accessors the staged path uses agree with one sample at a time,
// on either side of the ring's end.
TEST(ChainReverb, LineRunsMatchSingleSamples) {
  using vorn_dsp::chain::util::DelayLine;
  for (const std::size_t start : {0u, 5u, 20u, 31u}) {
    DelayLine runs(10);
    DelayLine singles(10);
    ASSERT_EQ(runs.len(), 32u);
    for (std::size_t i = 0; i < start; ++i) {
      runs.write(static_cast<float>(i));
      singles.write(static_cast<float>(i));
    }
    runs.write(16, [](std::size_t j) { return 100.0f + static_cast<float>(j); });
    for (std::size_t j = 0; j < 16; ++j) singles.write(100.0f + static_cast<float>(j));
    ASSERT_EQ(runs.position(), singles.position());
    for (std::size_t k = 0; k < runs.len(); ++k) ASSERT_EQ(runs.at_age(k), singles.at_age(k)) << start << " " << k;
    std::vector<float> got(12);
    runs.ages(20, got);
    for (std::size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], singles.at_age(20 - j)) << start << " " << j;
  }
}

TEST(ChainReverb, DiffusersAndStereoOffset) {
  Reverb r(defaults(), 1, vorn_base::ProcessSpec{48000.0});
  const std::size_t left[] = {229, 173, 611, 447};
  const std::size_t right[] = {245, 185, 654, 478};
  const std::size_t rings[] = {256, 256, 1024, 512};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(r.diffusers(0)[k].delay, left[k]) << "left " << k;
    EXPECT_EQ(r.diffusers(1)[k].delay, right[k]) << "right " << k;
    EXPECT_EQ(r.diffusers(0)[k].ring.size(), rings[k]) << "left ring " << k;
    EXPECT_EQ(r.diffusers(1)[k].ring.size(), rings[k]) << "right ring " << k;
  }
  EXPECT_EQ(r.stereo_offset(), 3u);
  EXPECT_EQ(Reverb(defaults(), 1, vorn_base::ProcessSpec{8000.0}).stereo_offset(), 1u);
}

TEST(ChainReverb, LinesHoldTheDeepestModulatedRead) {
  // 21.1 and 30.9 kHz are rates where a line sized for one modulation depth
  // would be read past its oldest sample.
  for (const double rate : {8000.0, 21100.0, 30900.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    auto v = defaults();
    v[0] = 1.0;
    v[6] = 1.0;
    const Reverb r(v, 1, vorn_base::ProcessSpec{rate});
    const Lengths l = Lengths::make(1.0, 0.3, rate);
    const double depth = 0.6 / 1000.0 * rate;
    for (std::size_t i = 0; i < 8; ++i) {
      const double x = static_cast<double>(l.lines[i]) - 1.0 + 2.0 * depth;
      const double deepest = std::floor(x - 0.5) + 2.0;
      EXPECT_LE(deepest, static_cast<double>(r.lines()[i].len())) << "rate " << rate << " line " << i;
    }
  }
}

TEST(ChainReverb, TailLengths) {
  struct Case {
    double rate;
    double size, decay, predelay, bass;
    std::uint64_t tail;
  };
  for (const Case c : {Case{48000, 0.5, 1.8, 0.02, 1, 176338}, Case{48000, 1, 20, 0.3, 2, 3860716},
                       Case{8000, 0, 0.1, 0, 0.5, 1775}}) {
    auto v = defaults();
    v[0] = c.size;
    v[1] = c.decay;
    v[2] = c.predelay;
    v[12] = c.bass;
    EXPECT_EQ(Reverb(v, 1, vorn_base::ProcessSpec{c.rate}).tail_frames(), c.tail) << "rate " << c.rate << " decay " << c.decay;
  }
  // The tail follows the targets at once.
  Reverb r(defaults(), 1, vorn_base::ProcessSpec{48000.0});
  r.set(1, 3.6);
  EXPECT_EQ(r.tail_frames(), 176338u + 172800u);
}

TEST(ChainReverb, LateGainAndShortestDecay) {
  auto v = defaults();
  v[1] = 0.1;
  EXPECT_DOUBLE_EQ(Reverb(v, 1, vorn_base::ProcessSpec{48000.0}).late_gain(), 1.8 * std::pow(10.0, 0.25));
  v[1] = 2.0;
  EXPECT_DOUBLE_EQ(Reverb(v, 1, vorn_base::ProcessSpec{48000.0}).late_gain(), 1.8);
}

TEST(ChainReverb, FirstEarlyTapArrivesAtItsDistance) {
  for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0}) {
    auto v = defaults();
    v[2] = 0.0;     // predelay
    v[5] = 0.0;     // no diffusion
    v[8] = 1.0;     // early
    v[9] = 20.0;    // no low cut
    v[10] = 20000;  // no high cut
    Reverb r(v, 3, vorn_base::ProcessSpec{rate});
    const std::size_t tap = r.lengths().taps[0];
    EXPECT_EQ(tap, static_cast<std::size_t>(std::max(std::round(0.0071 * 0.3 * std::sqrt(6.0) * rate), 1.0)));
    const Frames out = render(r, impulse(tap + 2, {0.5f, -0.25f}));
    for (std::size_t i = 0; i < tap; ++i) ASSERT_EQ(out[i][0], 0.0f) << "rate " << rate << " frame " << i;
    EXPECT_NE(out[tap][0], 0.0f) << "rate " << rate;
  }
}

TEST(ChainReverb, SeedSetsThePhases) {
  const Reverb a(defaults(), 42, vorn_base::ProcessSpec{48000.0});
  const Reverb b(defaults(), 42, vorn_base::ProcessSpec{48000.0});
  const Reverb c(defaults(), 43, vorn_base::ProcessSpec{48000.0});
  EXPECT_EQ(a.phases(), b.phases());
  EXPECT_NE(a.phases(), c.phases());
  for (const double p : a.phases()) {
    EXPECT_GE(p, 0.0);
    EXPECT_LT(p, 1.0);
  }
  Reverb x(defaults(), 42, vorn_base::ProcessSpec{48000.0});
  Reverb y(defaults(), 42, vorn_base::ProcessSpec{48000.0});
  const Frames in = impulse(6000, {0.5f, -0.25f});
  EXPECT_EQ(first_difference(render(x, in), render(y, in)), std::nullopt);
}

TEST(ChainReverb, WidthZeroIsMono) {
  auto v = defaults();
  v[7] = 0.0;
  v[11] = 300.0;  // the mono-below stage too
  Reverb r(v, 5, vorn_base::ProcessSpec{44100.0});
  const Frames out = render(r, impulse(8000, {0.5f, -0.25f}));
  double energy = 0.0;
  for (const auto& f : out) {
    ASSERT_EQ(f[0], f[1]);
    energy += f[0] * f[0];
  }
  EXPECT_GT(energy, 1e-4);
}

TEST(ChainReverb, MonoBelowFoldsTheLowSide) {
  // A low tone with opposite channels is pure side; below the crossover it
  // leaves the side channel and reaches the mid.
  auto v = defaults();
  v[11] = 1000.0;
  v[9] = 20.0;
  Reverb folded(v, 5, vorn_base::ProcessSpec{48000.0});
  Frames in = sine(48000, 100.0, 48000.0, 0.3);
  for (auto& f : in) f[1] = -f[0];
  const Frames out = render(folded, in);
  double side = 0.0, mid = 0.0;
  for (std::size_t i = 24000; i < out.size(); ++i) {
    side += std::pow(0.5 * (out[i][0] - out[i][1]), 2);
    mid += std::pow(0.5 * (out[i][0] + out[i][1]), 2);
  }
  EXPECT_LT(side, 0.01 * mid) << "side " << side << " mid " << mid;
}

TEST(ChainReverb, DecaysToExactSilenceAndRests) {
  for (const double rate : {8000.0, 48000.0}) {
    auto v = defaults();
    v[1] = 0.3;
    v[11] = 200.0;  // every optional stage on
    v[12] = 1.5;
    Reverb r(v, 9, vorn_base::ProcessSpec{rate});
    float l = 0.5f, rr = -0.25f;
    r.process(l, rr);
    EXPECT_FALSE(r.rests());
    std::size_t frames = 0;
    bool rested = false;
    VORN_EXPECT_NO_ALLOC({
      while (frames < static_cast<std::size_t>(40 * rate)) {
        float a = 0.0f, b = 0.0f;
        r.process(a, b);
        ++frames;
        if (frames % 128 == 0 && r.rests()) {
          rested = true;
          break;
        }
      }
    });
    ASSERT_TRUE(rested) << "rate " << rate;
    // Resting, it stays silent and at rest through idle frames.
    VORN_EXPECT_NO_ALLOC({
      for (int i = 0; i < 1000; ++i) r.idle();
    });
    EXPECT_TRUE(r.rests());
    float a = 0.0f, b = 0.0f;
    r.process(a, b);
    EXPECT_EQ(a, 0.0f);
    EXPECT_EQ(b, 0.0f);
  }
}

TEST(ChainReverb, SizeChangeCrossfadesBeforeResting) {
  Reverb r(defaults(), 1, vorn_base::ProcessSpec{48000.0});
  const Lengths before = r.lengths();
  r.set(0, 1.0);
  float a = 0.0f, b = 0.0f;
  r.process(a, b);  // the control step finds new lengths
  EXPECT_TRUE(r.crossfading());
  EXPECT_FALSE(r.rests());
  std::size_t frames = 1;
  VORN_EXPECT_NO_ALLOC({
    while (r.crossfading() && frames < 10000) {
      float x = 0.0f, y = 0.0f;
      r.process(x, y);
      ++frames;
    }
  });
  EXPECT_NEAR(static_cast<double>(frames), 1440.0, 1.0);  // 0.03 s
  EXPECT_EQ(r.lengths(), Lengths::make(1.0, 0.02, 48000.0));
  EXPECT_NE(r.lengths(), before);
  EXPECT_TRUE(r.rests());
}

TEST(ChainReverb, BlocksMatchFramesBitForBit) {
  // A size change mid-way (crossfade), the low fold and a bass ratio on, so
  // every stage runs; a frame-by-frame render at set points is the reference.
  // The second case has the shortest lines, the deepest modulation and no
  // predelay, so that a block reads its own frames' input and the farthest
  // reach of its lines.
  struct Case {
    double rate;
    std::vector<double> values;
  };
  auto v = defaults();
  v[11] = 150.0;  // mono_below
  v[12] = 1.3;    // bass_ratio
  auto tight = defaults();
  tight[0] = 0.0;  // size
  tight[2] = 0.0;  // predelay
  tight[6] = 1.0;  // modulation
  tight[8] = 1.0;  // early
  for (const Case& c : {Case{44100.0, v}, Case{8000.0, tight}}) {
    Frames in = sine(6000, 220.0, c.rate, 0.4);
    for (std::size_t i = 0; i < in.size(); i += 997) in[i] = {0.8f, -0.6f};
    auto settings = [](Reverb& r, std::size_t frame) {
      if (frame == 1792) r.set(0, 0.9);  // a multiple of every block size below
      if (frame == 3584) r.set(6, 0.8);
    };
    Reverb framed(c.values, 4, vorn_base::ProcessSpec{c.rate});
    Frames expected = in;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (i % 256 == 0) settings(framed, i);
      framed.process(expected[i][0], expected[i][1]);
    }
    for (const std::size_t size : {1u, 7u, 16u, 256u}) {
      Reverb blocked(c.values, 4, vorn_base::ProcessSpec{c.rate});
      std::size_t next = 0;
      const Frames got = render_blocks(blocked, in, size, [&](std::size_t frame) {
        for (; next <= frame; next += 256) settings(blocked, next);
      });
      EXPECT_EQ(first_difference(expected, got), std::nullopt) << "rate " << c.rate << " block " << size;
    }
  }
  Reverb quiet(v, 4, vorn_base::ProcessSpec{44100.0});
  std::vector<float> l(256, 0.1f), r(256, -0.1f);
  VORN_EXPECT_NO_ALLOC(quiet.process(std::span(l), std::span(r)));
}

TEST(ChainReverb, ResetReplaysFromSilence) {
  const Frames in = impulse(3000, {0.5f, -0.25f});
  // Modulation phases run on through a reset, so compare the unmodulated path.
  auto v = defaults();
  v[6] = 0.0;
  Reverb a(v, 11, vorn_base::ProcessSpec{48000.0});
  Reverb b(v, 11, vorn_base::ProcessSpec{48000.0});
  (void)render(b, sine(2992, 300.0, 48000.0, 0.5));  // a whole number of control periods
  b.reset();
  EXPECT_TRUE(b.rests());
  EXPECT_EQ(first_difference(render(a, in), render(b, in)), std::nullopt);
}

TEST(ChainReverb, ModulationSinesFollowThePhases) {
  // Ten seconds of sound and resting frames, with a stop and restart of the
  // modulation: the turned sines stay on sin(2 pi phase).
  for (const double rate : {8000.0, 48000.0, 384000.0}) {
    Reverb r(defaults(), 13, vorn_base::ProcessSpec{rate});
    const auto n = static_cast<std::size_t>(rate);
    double worst = 0.0;
    for (std::size_t second = 0; second < 10; ++second) {
      if (second == 4) r.set(6, 0.0);
      if (second == 6) r.set(6, 0.7);
      for (std::size_t i = 0; i < n; ++i) {
        if (i % 3 == 0) {
          r.idle();
        } else {
          float a = 0.1f, b = -0.1f;
          r.process(a, b);
        }
      }
      for (std::size_t j = 0; j < 4; ++j)
        worst = std::max(worst, std::abs(r.sines()[j] - std::sin(2.0 * std::numbers::pi * r.phases()[j])));
    }
    EXPECT_LT(worst, 1e-12) << "rate " << rate;
  }
}

TEST(ChainReverb, ModulationZeroHoldsThePhases) {
  auto v = defaults();
  v[6] = 0.0;
  Reverb r(v, 21, vorn_base::ProcessSpec{48000.0});
  const auto start = r.phases();
  (void)render(r, impulse(2000, {0.5f, -0.25f}));
  EXPECT_EQ(r.phases(), start);
  r.set(6, 0.5);
  (void)render(r, silence(2000));
  EXPECT_NE(r.phases(), start);
}

TEST(ChainReverb, DiffusionZeroLeavesTheDiffusersOutOfTheRestTest) {
  auto v = defaults();
  v[1] = 0.3;
  Reverb r(v, 2, vorn_base::ProcessSpec{8000.0});
  // Sound runs through the diffusers while the diffusion glides to 0.
  r.set(5, 0.0);
  (void)render(r, sine(16000, 300.0, 8000.0, 0.3));
  bool rested = false;
  for (std::size_t i = 0; i < 400000 && !rested; ++i) {
    float a = 0.0f, b = 0.0f;
    r.process(a, b);
    rested = i % 128 == 0 && r.rests();
  }
  ASSERT_TRUE(rested);
  // The diffusers kept what they held when they stopped running.
  bool held = false;
  for (const auto& side : {r.diffusers(0), r.diffusers(1)})
    for (const auto& a : side)
      for (const float x : a.ring) held = held || x != 0.0f;
  EXPECT_TRUE(held);
}

}  // namespace
