/*
 * Tests the convolution reverb from loading an impulse response to the sound it makes. A response
 * is checked, resampled to the processing rate and scaled when the reverb is made, and making one
 * can fail with a message the tests compare. Most responses here are one or two samples long,
 * because convolving with them has an output that can be written down exactly. Longer ones check
 * the resampler, the length limit and what is left once the response has ended.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/chain/src/impulse.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/workers.h"

namespace {

using vorn_dsp::chain::ChainError;
using vorn_dsp::chain::ImpulseData;
using vorn_dsp::chain::impulse::ImpulseReverb;
using namespace vorn_test::chain_block;

// Shared by the reverbs that build() makes, which receive its address, so it lives at file scope
// to outlast them.
vorn_test::TestWorkers workers;

constexpr const char* too_long = "the impulse response is empty or longer than the convolver allows";
constexpr const char* silent = "the impulse response is silent or not finite";

// predelay, gain_db, low_cut, high_cut, width, mix
std::vector<double> defaults() { return {0.0, 0.0, 20.0, 20000.0, 1.0, 0.25}; }

// Without a right channel the left response serves both inputs.
ImpulseData mono(std::vector<float> left, double rate) { return ImpulseData{std::move(left), std::nullopt, rate}; }

ImpulseReverb build(const ImpulseData& ir, double rate, std::vector<double> values = defaults()) {
  auto r = ImpulseReverb::make(values, ir, vorn_base::ProcessSpec{rate}, &workers);
  if (!r) ADD_FAILURE() << message(r.error());
  return std::move(*r);
}

TEST(ChainImpulse, ResampledLengths) {
  struct Case {
    std::size_t count;
    double from, to;
    std::size_t frames;
  };
  // Lengths round up: 100 * 48000 / 44100 is 108.8 and gives 109, and 3 * 44100 / 96000 is 1.4 and
  // gives 2.
  for (const Case c : {Case{100, 44100, 48000, 109}, Case{100, 48000, 48000, 100}, Case{100, 48000, 8000, 17},
                       Case{1000, 8000, 384000, 48000}, Case{3, 96000, 44100, 2}}) {
    std::vector<float> x(c.count, 0.0f);
    x[0] = 1.0f;
    EXPECT_EQ(vorn_dsp::chain::impulse::resample(x, c.from, c.to).size(), c.frames) << c.from << " -> " << c.to;
    EXPECT_EQ(build(mono(x, c.from), c.to).response_frames(), c.frames) << c.from << " -> " << c.to;
  }
}

TEST(ChainImpulse, SameRateIsUsedSampleForSample) {
  const std::vector<float> x{0.5f, -0.25f, 0.125f, 0.0f, 0.75f};
  // Exact equality holds because equal rates skip the interpolation, which would otherwise round
  // the samples.
  EXPECT_EQ(vorn_dsp::chain::impulse::resample(x, 48000, 48000), x);
}

TEST(ChainImpulse, ResamplingKeepsALowTone) {
  // A 1 kHz tone recorded at 44.1 kHz keeps its level at 48 kHz.
  std::vector<float> x(4410);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 44100.0));
  const auto y = vorn_dsp::chain::impulse::resample(x, 44100, 48000);
  Frames f(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) f[i] = {y[i], y[i]};
  // Away from the edges: 1000 to 4000 (whole periods of 48 samples).
  Frames mid(f.begin() + 960, f.begin() + 960 + 48 * 60);
  // 4410 samples become 4800. The window runs from 960 to 3840, a whole number of periods, so the
  // amplitude estimate is not skewed by a partial cycle or by the resampler running out of input
  // at the ends.
  EXPECT_NEAR(tone_amplitude(mid, 0, 1000.0, 48000.0), 0.5, 0.005);
}

TEST(ChainImpulse, Refusals) {
  struct Case {
    const char* name;
    ImpulseData ir;
    std::string text;
  };
  std::vector<float> one{1.0f};
  // The limit is 1,048,576 frames after resampling. 600,000 frames at 24 kHz would become
  // 1,200,000 at 48 kHz, and 100,000 at 1 Hz would become 4.8 billion, so the length must be
  // judged before memory is taken for it. Rates that are zero, negative or not finite share the
  // length message.
  const Case cases[] = {
      {"empty", mono({}, 48000), too_long},
      {"too long", mono(std::vector<float>(1'048'577, 0.1f), 48000), too_long},
      {"too long once resampled", mono(std::vector<float>(600'000, 0.1f), 24000), too_long},
      // A header may declare a rate of 1 Hz: refused before any resampling.
      {"tiny rate", mono(std::vector<float>(100'000, 0.1f), 1.0), too_long},
      {"zero rate", mono(one, 0.0), too_long},
      {"negative rate", mono(one, -48000.0), too_long},
      {"infinite rate", mono(one, std::numeric_limits<double>::infinity()), too_long},
      {"nan rate", mono(one, std::numeric_limits<double>::quiet_NaN()), too_long},
      {"zeros", mono(std::vector<float>(64, 0.0f), 48000), silent},
      {"not finite", mono({0.5f, std::numeric_limits<float>::infinity()}, 48000), silent},
      {"nan", mono({0.5f, std::numeric_limits<float>::quiet_NaN()}, 48000), silent},
      {"unequal channels", ImpulseData{{1.0f, 0.5f}, std::vector<float>{1.0f}, 48000},
       std::string(vorn_dsp::message(vorn_dsp::Error::InvalidParameter))},
  };
  for (const Case& c : cases) {
    const auto r = ImpulseReverb::make(defaults(), c.ir, vorn_base::ProcessSpec{48000.0}, nullptr);
    // Stops here on an unexpected success, because reading the error of a result that holds a
    // value is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(message(r.error()), c.text) << c.name;
  }
  // The longest response is accepted.
  EXPECT_TRUE(ImpulseReverb::make(defaults(), mono(std::vector<float>(1'048'576, 0.01f), 48000), vorn_base::ProcessSpec{48000.0}, nullptr));
}

TEST(ChainImpulse, UnitSampleOnlyDelays) {
  for (const double rate : {8000.0, 48000.0, 96000.0}) {
    for (const float sign : {1.0f, -1.0f}) {
      // A lone sample of 0.25 comes out at full level, so the response is scaled when loaded. Its
      // sign survives, which is why both polarities are tried.
      ImpulseReverb r = build(mono({0.25f * sign}, rate), rate);
      // The tail is the response length plus a fixed 256 frames; a predelay adds its own frames on
      // top.
      EXPECT_EQ(r.tail_frames(), 1u + 256u);
      Frames in = sine(500, 440.0, rate, 0.5);
      // The right channel differs from the left in level and sign, so swapped or mixed channels
      // would fail.
      for (auto& f : in) f[1] = -0.5f * f[0];
      Frames out = in;
      VORN_EXPECT_NO_ALLOC({
        for (auto& f : out) r.process(f[0], f[1]);
      });
      for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_NEAR(out[i][0], sign * in[i][0], 1e-7) << "rate " << rate << " frame " << i;
        ASSERT_NEAR(out[i][1], sign * in[i][1], 1e-7) << "rate " << rate << " frame " << i;
      }
    }
  }
}

TEST(ChainImpulse, PredelayDelaysByWholeFrames) {
  auto v = defaults();
  v[0] = 0.01;  // 480 frames
  ImpulseReverb r = build(mono({1.0f}, 48000), 48000, v);
  EXPECT_EQ(r.tail_frames(), 1u + 480u + 256u);
  Frames in = silence(600);
  in[0] = {0.5f, 0.25f};
  const Frames out = render(r, in);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 480) {
      EXPECT_FLOAT_EQ(out[i][0], 0.5f);
      EXPECT_FLOAT_EQ(out[i][1], 0.25f);
    } else {
      // The check allows 1e-6 instead of demanding zero, because convolution by transforms leaves
      // rounding noise around the true output.
      ASSERT_NEAR(out[i][0], 0.0f, 1e-6) << "frame " << i;
    }
  }
}

TEST(ChainImpulse, StereoResponseAndWidth) {
  // Left and right channels convolve their own input; width 0 makes mono.
  const ImpulseData ir{{1.0f, 0.0f}, std::vector<float>{0.0f, 1.0f}, 48000};
  ImpulseReverb wide = build(ir, 48000);
  Frames in = silence(4);
  in[0] = {0.5f, 0.25f};
  const Frames out = render(wide, in);
  EXPECT_FLOAT_EQ(out[0][0], 0.5f);
  EXPECT_FLOAT_EQ(out[0][1], 0.0f);
  // The right response has its sample at index 1, so the right input of 0.25 arrives one frame
  // late while the left arrives at once.
  EXPECT_FLOAT_EQ(out[1][1], 0.25f);

  auto v = defaults();
  v[4] = 0.0;
  ImpulseReverb narrow = build(ir, 48000, v);
  // At width 0 both outputs must be the same number, not merely close, though the two responses
  // differ.
  for (const auto& f : render(narrow, sine(300, 300, 48000, 0.5))) ASSERT_EQ(f[0], f[1]);
}

TEST(ChainImpulse, GainAndCuts) {
  auto v = defaults();
  v[1] = -6.0;
  ImpulseReverb quiet = build(mono({1.0f}, 48000), 48000, v);
  Frames in = silence(2);
  in[0] = {1.0f, 1.0f};
  // -6 dB is a factor of about 0.501. The first frame already has it, so the gain starts at its
  // set value and does not fade in.
  EXPECT_FLOAT_EQ(render(quiet, in)[0][0], static_cast<float>(std::pow(10.0, -6.0 / 20.0)));

  // A 1 kHz low cut removes 50 Hz; a 1 kHz high cut removes 10 kHz.
  v = defaults();
  v[2] = 1000.0;
  ImpulseReverb low = build(mono({1.0f}, 48000), 48000, v);
  // The low tone gets a full second because 50 Hz has a period of 960 frames; the measured half
  // then holds 25 periods. The limit of 0.01 is 40 dB down.
  EXPECT_LT(tone_amplitude(render(low, sine(48000, 50, 48000, 0.5)), 24000, 50, 48000), 0.5 * 0.01);
  v = defaults();
  v[3] = 1000.0;
  ImpulseReverb high = build(mono({1.0f}, 48000), 48000, v);
  EXPECT_LT(tone_amplitude(render(high, sine(4800, 10000, 48000, 0.5)), 2400, 10000, 48000), 0.5 * 0.02);
}

TEST(ChainImpulse, ResetReplaysAndNeverRests) {
  std::vector<float> x(3000);
  // A repeatable noise-like pattern of whole numbers from -6 to 6 under a decay that falls to
  // about 0.0025 by the end, so a misplaced partition would not pass unnoticed.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::exp(-0.002 * static_cast<double>(i)) * (static_cast<double>((i * 7919) % 13) - 6.0));
  ImpulseReverb a = build(mono(x, 44100), 48000);
  ImpulseReverb b = build(mono(x, 44100), 48000);
  (void)render(b, sine(1600, 300, 48000, 0.5));  // whole control periods
  // The earlier tone is still in the convolver's history here. The reset has to clear it without
  // allocating, so that it can be called while audio runs.
  VORN_EXPECT_NO_ALLOC({ b.reset(); });
  Frames in = silence(5000);
  in[0] = {0.5f, -0.5f};
  // At 48 kHz the response is 3266 frames long, so 5000 frames cover it from start to end.
  EXPECT_EQ(first_difference(render(a, in), render(b, in)), std::nullopt);
  // Past the response only the partitions' rounding remains; it never rests.
  const Frames tail = render(a, silence(20000));
  EXPECT_LT(peak(tail), 1e-6);
  EXPECT_FALSE(a.rests());
}

}  // namespace
