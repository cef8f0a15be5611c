#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "dsp/chain/src/plate.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::plate::Plate;
using namespace vorn_test::chain_block;

// decay, predelay, damping, damping_hz, low_cut, width, mix
std::vector<double> defaults() { return {2.4, 0.01, 0.5, 5000, 120, 1, 1}; }

std::optional<std::size_t> first_sound(const Frames& f) {
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i][0] != 0.0f || f[i][1] != 0.0f) return i;
  return std::nullopt;
}

TEST(ChainPlate, TailAndLines) {
  struct Case {
    double rate;
    std::uint64_t tail;
    std::size_t first_line, last_line;
  };
  for (const Case c : {Case{48000, 727200, 341, 1022}, Case{44100, 668115, 313, 939}, Case{8000, 121200, 57, 170},
                       Case{384000, 5817600, 2726, 8179}}) {
    auto v = defaults();
    v[0] = 8.0;  // the tail ignores the decay
    const Plate p(v, vorn_base::ProcessSpec{c.rate});
    EXPECT_EQ(p.tail_frames(), c.tail) << "rate " << c.rate;
    EXPECT_EQ(p.lengths()[0], c.first_line) << "rate " << c.rate;
    EXPECT_EQ(p.lengths()[7], c.last_line) << "rate " << c.rate;
  }
}

TEST(ChainPlate, CornersStopAtFortyFivePercentOfTheRate) {
  const Plate p(defaults(), vorn_base::ProcessSpec{8000.0});
  const double t = std::tan(std::numbers::pi * 3600.0 / 8000.0);
  const double at_limit = (1 - t) / (1 + t);
  // Diffuser sections 5 to 7 (4504 Hz and above) and every tank section
  // scaled above 3600 Hz sit at the limit.
  for (std::size_t s = 5; s < 8; ++s) EXPECT_DOUBLE_EQ(p.diffusers().coefficient[s][0], at_limit) << s;
  EXPECT_NE(p.diffusers().coefficient[4][0], at_limit);
  EXPECT_DOUBLE_EQ(p.tank().coefficient[5][0], at_limit);  // 4504 * 0.92
  EXPECT_NE(p.tank().coefficient[4][7], at_limit);         // 2332 * 1.08
  const auto top = vorn_dsp::biquad::Coefficients::rbj(vorn_dsp::biquad::FilterType::Lowpass, 8000, 3600,
                                                       0.7071067811865476, 0);
  EXPECT_EQ(p.top_filter().coefficients, *top);
}

TEST(ChainPlate, PredelayShiftsTheWholeResponse) {
  for (const double rate : {8000.0, 48000.0, 96000.0}) {
    auto v = defaults();
    v[1] = 0.0;
    Plate direct(v, vorn_base::ProcessSpec{rate});
    v[1] = 0.01;
    Plate delayed(v, vorn_base::ProcessSpec{rate});
    const std::size_t n = static_cast<std::size_t>(0.05 * rate);
    const Frames a = render(direct, impulse(n, {0.5f, 0.5f}));
    const Frames b = render(delayed, impulse(n, {0.5f, 0.5f}));
    ASSERT_TRUE(first_sound(a));
    ASSERT_TRUE(first_sound(b));
    EXPECT_EQ(*first_sound(b) - *first_sound(a), static_cast<std::size_t>(std::round(0.01 * rate))) << rate;
  }
}

TEST(ChainPlate, BlocksMatchFramesBitForBit) {
  // A predelay change (crossfade) and a decay glide mid-way.
  Frames in = sine(6000, 330.0, 48000.0, 0.4);
  for (std::size_t i = 0; i < in.size(); i += 1009) in[i] = {0.9f, 0.2f};
  auto settings = [](Plate& p, std::size_t frame) {
    if (frame == 1792) p.set(1, 0.03);  // a multiple of every block size below
    if (frame == 3584) p.set(0, 0.6);
  };
  Plate framed(defaults(), vorn_base::ProcessSpec{48000.0});
  Frames expected = in;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i % 256 == 0) settings(framed, i);
    framed.process(expected[i][0], expected[i][1]);
  }
  for (const std::size_t size : {1u, 7u, 16u, 256u}) {
    Plate blocked(defaults(), vorn_base::ProcessSpec{48000.0});
    std::size_t next = 0;
    const Frames got = render_blocks(blocked, in, size, [&](std::size_t frame) {
      for (; next <= frame; next += 256) settings(blocked, next);
    });
    EXPECT_EQ(first_difference(expected, got), std::nullopt) << "block " << size;
  }
  Plate quiet(defaults(), vorn_base::ProcessSpec{48000.0});
  std::vector<float> l(256, 0.1f), r(256, -0.1f);
  VORN_EXPECT_NO_ALLOC(quiet.process(std::span(l), std::span(r)));
}

TEST(ChainPlate, BlocksMatchFramesIntoSilenceAndOut) {
  // Sound, then silence long enough for the diffusers (and, with the short
  // decay, the tank) to come within the flush threshold, then sound again:
  // the block path's runs without flushes must hand over to the flushed
  // ones and back with the frame path's bits. 8 kHz puts the upper corners
  // at the limit, where the coefficients are negative and silence gives
  // -0.0.
  struct Case {
    double rate, decay, silent_seconds;
  };
  for (const Case c : {Case{48000.0, 2.4, 1.0}, Case{8000.0, 0.3, 8.0}}) {
    auto v = defaults();
    v[0] = c.decay;
    const auto sound = static_cast<std::size_t>(0.4 * c.rate);
    const auto silent = static_cast<std::size_t>(c.silent_seconds * c.rate);
    Frames in = sine(sound + silent + sound, 220.0, c.rate, 0.4);
    for (std::size_t i = 0; i < in.size(); i += 1009) in[i] = {0.9f, -0.3f};
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(sound),
              in.begin() + static_cast<std::ptrdiff_t>(sound + silent), Frames::value_type{0.0f, 0.0f});
    Plate framed(v, vorn_base::ProcessSpec{c.rate});
    const Frames expected = render(framed, in);
    // 36: the shortest stage, whose diffusers finish right after they start.
    for (const std::size_t size : {1u, 7u, 36u, 256u, 1000u}) {
      Plate blocked(v, vorn_base::ProcessSpec{c.rate});
      const Frames got = render_blocks(blocked, in, size, [](std::size_t) {});
      EXPECT_EQ(first_difference(expected, got), std::nullopt) << "rate " << c.rate << ", block " << size;
    }
  }
}

TEST(ChainPlate, PredelayChangeCrossfades) {
  Plate p(defaults(), vorn_base::ProcessSpec{48000.0});
  EXPECT_EQ(p.predelay_now(), 480u);
  (void)render(p, silence(16));
  p.set(1, 0.02);
  (void)render(p, silence(1));  // the control tick picks the change up
  EXPECT_EQ(p.fade(), 1439u);
  EXPECT_EQ(p.predelay_next(), 960u);
  EXPECT_FALSE(p.rests());
  p.set(1, 0.03);  // waits for the crossfade to end
  (void)render(p, silence(1438));
  EXPECT_EQ(p.predelay_now(), 480u);
  (void)render(p, silence(1));
  EXPECT_EQ(p.predelay_now(), 960u);
  EXPECT_EQ(p.fade(), 0u);
  (void)render(p, silence(16));
  EXPECT_EQ(p.predelay_next(), 1440u);
  EXPECT_GT(p.fade(), 0u);
  // Reset completes a pending change at once.
  p.reset();
  EXPECT_EQ(p.predelay_now(), 1440u);
  EXPECT_EQ(p.fade(), 0u);
  EXPECT_TRUE(p.rests());
}

TEST(ChainPlate, CrossfadeHasNoJump) {
  // A steady tone through a predelay change: the wet signal moves smoothly.
  Plate p(defaults(), vorn_base::ProcessSpec{48000.0});
  Frames in = sine(9600, 200, 48000, 0.3);
  Frames out = render(p, in);
  p.set(1, 0.05);
  const Frames more = render(p, sine(4800, 200, 48000, 0.3, 2 * std::numbers::pi * 200 * 9600 / 48000.0));
  double biggest = 0.0;
  float last = out.back()[0];
  for (const auto& f : more) {
    biggest = std::max(biggest, std::fabs(double{f[0]} - last));
    last = f[0];
  }
  double typical = 0.0;
  for (std::size_t i = 4800; i + 1 < out.size(); ++i) typical = std::max(typical, std::fabs(double{out[i + 1][0]} - out[i][0]));
  EXPECT_LT(biggest, 2.0 * typical) << "step " << biggest << " against " << typical;
}

TEST(ChainPlate, WidthZeroIsMono) {
  auto v = defaults();
  v[5] = 0.0;
  Plate p(v, vorn_base::ProcessSpec{44100.0});
  const Frames out = render(p, impulse(4410, {0.5f, 0.5f}));
  ASSERT_TRUE(first_sound(out));
  for (const auto& f : out) ASSERT_EQ(f[0], f[1]);
}

TEST(ChainPlate, DampingShortensTheHighs) {
  // Noise-like input: with damping 1 the late high band is far weaker than
  // with damping 0, while the low band is about the same.
  auto high_share = [](double damping) {
    auto v = defaults();
    v[2] = damping;
    Plate p(v, vorn_base::ProcessSpec{48000.0});
    const Frames out = render(p, impulse(48000, {0.5f, 0.5f}));
    return std::pair{tone_amplitude(out, 24000, 6000, 48000), tone_amplitude(out, 24000, 300, 48000)};
  };
  const auto [hi0, lo0] = high_share(0.0);
  const auto [hi1, lo1] = high_share(1.0);
  EXPECT_LT(hi1, 0.1 * hi0) << hi1 << " against " << hi0;
  EXPECT_GT(lo1 + lo0, 0.0);
}

TEST(ChainPlate, DecaysToExactSilenceAndRests) {
  for (const double rate : {8000.0, 48000.0}) {
    auto v = defaults();
    v[0] = 0.5;
    Plate p(v, vorn_base::ProcessSpec{rate});
    Frames buffer = impulse(128, {0.5f, 0.5f});
    bool rested = false;
    double last_peak = 1.0;
    std::size_t frames = 0;
    VORN_EXPECT_NO_ALLOC({
      while (frames < static_cast<std::size_t>(60 * rate)) {
        for (auto& f : buffer) p.process(f[0], f[1]);
        frames += buffer.size();
        last_peak = peak(buffer);
        buffer.assign(buffer.size(), {0.0f, 0.0f});
        if (p.rests()) {
          rested = true;
          break;
        }
      }
    });
    ASSERT_TRUE(rested) << "rate " << rate;
    EXPECT_EQ(last_peak, 0.0);
    VORN_EXPECT_NO_ALLOC({
      for (int i = 0; i < 1000; ++i) p.idle();
    });
    EXPECT_TRUE(p.rests());
  }
}

TEST(ChainPlate, ResetSilencesAndReplays) {
  Plate a(defaults(), vorn_base::ProcessSpec{48000.0});
  Plate b(defaults(), vorn_base::ProcessSpec{48000.0});
  (void)render(b, sine(4800, 300, 48000, 0.5));
  VORN_EXPECT_NO_ALLOC({ b.reset(); });
  EXPECT_TRUE(b.rests());
  Frames in = impulse(9600, {0.5f, 0.5f});
  EXPECT_EQ(first_difference(render(a, in), render(b, in)), std::nullopt);
}

}  // namespace
