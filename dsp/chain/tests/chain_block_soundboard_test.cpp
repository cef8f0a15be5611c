#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/chain/src/soundboard.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::soundboard::Soundboard;
using namespace vorn_test::chain_block;

// body, size, decay, tone, early, room, width, mix
std::vector<double> defaults() { return {-14, 0.5, 0.18, 0, -16, 0.3, 0.7, 1}; }

TEST(ChainSoundboard, DefaultBodyAndTaps) {
  const Soundboard s(defaults(), vorn_base::ProcessSpec{48000.0});
  const double k = 1.35 * std::sqrt(5.0 / 9.0);
  const double body = std::pow(10.0, -0.7);
  const auto& r = s.resonators();
  EXPECT_NEAR(r[0].frequency, 85.53, 0.01);
  EXPECT_NEAR(r[15].frequency, 3400 * k, 1e-9);
  EXPECT_NEAR(r[0].left, 0.85 * body, 1e-12);
  EXPECT_NEAR(r[0].right, 0.15 * body, 1e-12);
  EXPECT_NEAR(r[1].left, 0.15 * body, 1e-12);
  EXPECT_NEAR(r[1].right, 0.85 * body, 1e-12);
  // 3.15 ms and 22.8 ms at 48 kHz.
  EXPECT_EQ(s.taps()[0].delay, 151u);
  EXPECT_NEAR(s.taps()[0].fraction, 0.2, 1e-9);
  EXPECT_EQ(s.taps()[5].delay, 1094u);
  EXPECT_NEAR(s.taps()[5].fraction, 0.4, 1e-9);
  EXPECT_EQ(s.tail_frames(), 80160u);
  EXPECT_EQ(Soundboard(defaults(), vorn_base::ProcessSpec{44100.0}).tail_frames(), 73647u);
}

TEST(ChainSoundboard, LimitsTiltAndPans) {
  // 8 kHz: the top resonator stops at 0.42 of the rate; room 0 puts the
  // first tap 12 samples back.
  auto v = defaults();
  v[5] = 0.0;
  const Soundboard low(v, vorn_base::ProcessSpec{8000.0});
  EXPECT_DOUBLE_EQ(low.resonators()[15].frequency, 3360.0);
  EXPECT_EQ(low.taps()[0].delay, 12u);
  EXPECT_EQ(low.taps()[0].fraction, 0.0);

  struct Case {
    double tone, width;
    double gain0_db, gain15_db;  // relative to body
    double left_share_even;
  };
  for (const Case c : {Case{1, 0, -9, 9, 0.5}, Case{-1, 1, 9, -9, 1.0}, Case{0, 0.7, 0, 0, 0.85}}) {
    v = defaults();
    v[3] = c.tone;
    v[6] = c.width;
    const Soundboard s(v, vorn_base::ProcessSpec{48000.0});
    const double body = std::pow(10.0, -0.7);
    const auto& r = s.resonators();
    const double g0 = r[0].left + r[0].right;
    const double g15 = r[15].left + r[15].right;
    EXPECT_NEAR(20 * std::log10(g0 / body), c.gain0_db, 1e-9) << "tone " << c.tone;
    EXPECT_NEAR(20 * std::log10(g15 / body), c.gain15_db, 1e-9) << "tone " << c.tone;
    EXPECT_NEAR(r[0].left / g0, c.left_share_even, 1e-12) << "width " << c.width;
    EXPECT_NEAR(r[1].right / (r[1].left + r[1].right), c.left_share_even, 1e-12) << "width " << c.width;
  }
}

TEST(ChainSoundboard, AddsBodyToTheInputAndFallsSilent) {
  for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    auto v = defaults();
    v[0] = -48;
    v[4] = -48;
    Soundboard s(v, vorn_base::ProcessSpec{rate});
    Frames out = silence(static_cast<std::size_t>(3 * rate));
    out[0] = {0.5f, 0.25f};
    VORN_EXPECT_NO_ALLOC({
      for (auto& f : out) s.process(f[0], f[1]);
    });
    EXPECT_NE(out[1][0], 0.0f) << "rate " << rate;  // the faint body rings at once
    EXPECT_NEAR(out[0][0], 0.5f, 1e-3);
    // Silence in gives exact silence out once the resonators have flushed.
    for (std::size_t i = out.size() - 100; i < out.size(); ++i) ASSERT_EQ(out[i], (vorn_base::Frame{0, 0})) << rate;
    EXPECT_FALSE(s.rests());
  }
}

TEST(ChainSoundboard, ReflectionsArriveAtTheFirstTap) {
  // With body off (-48 dB is faint, so compare against the body alone) the
  // right input reaches the output first through tap 0 at 151 frames, and
  // cross-blended odd taps only with width above 0.
  auto v = defaults();
  v[4] = 0.0;  // loud reflections
  Soundboard with(v, vorn_base::ProcessSpec{48000.0});
  v[4] = -48.0;
  Soundboard without(v, vorn_base::ProcessSpec{48000.0});
  Frames in = silence(400);
  in[0] = {1.0f, 0.0f};
  const Frames a = render(with, in);
  const Frames b = render(without, in);
  for (std::size_t i = 0; i < 151; ++i) ASSERT_NEAR(a[i][0], b[i][0], 1e-6) << "frame " << i;
  EXPECT_GT(std::fabs(a[152][0] - b[152][0]), 0.01);
}

TEST(ChainSoundboard, ControlRunsOnlyWhileValuesMove) {
  Soundboard s(defaults(), vorn_base::ProcessSpec{48000.0});
  const std::uint64_t built = s.derivations();
  (void)render(s, sine(4800, 200, 48000, 0.3));
  EXPECT_EQ(s.derivations(), built);
  s.set(1, 0.8);
  (void)render(s, sine(16, 200, 48000, 0.3));
  EXPECT_EQ(s.derivations(), built + 1);
  // After a reset the very next frame runs the control step.
  (void)render(s, sine(5, 200, 48000, 0.3));
  const std::uint64_t before = s.derivations();
  s.reset();
  (void)render(s, silence(1));
  EXPECT_EQ(s.derivations(), before + 1);
}

TEST(ChainSoundboard, ResetReplays) {
  Soundboard a(defaults(), vorn_base::ProcessSpec{48000.0});
  Soundboard b(defaults(), vorn_base::ProcessSpec{48000.0});
  (void)render(b, sine(1000, 300, 48000, 0.5));
  b.reset();
  Frames in = sine(3000, 220, 48000, 0.4);
  EXPECT_EQ(first_difference(render(a, in), render(b, in)), std::nullopt);
}

}  // namespace
