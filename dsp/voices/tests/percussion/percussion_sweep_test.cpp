#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/voices/src/percussion/percussion_voice.h"

using vorn_dsp::percussion::PadParams;
using vorn_dsp::percussion_voice::PercussionVoice;

namespace {

constexpr double pi = std::numbers::pi;

struct Body {
  float hz, sweep, sweep_time, ratio1, ratio2, strike;
  bool clamped;  // some mode starts at 0.9π
};

PadParams body_pad(const Body& b) {
  PadParams p;
  p.body_level = 0.5f;
  p.body_hz = b.hz;
  p.body_decay = 2.0f;
  p.body_sweep = b.sweep;
  p.body_sweep_time = b.sweep_time;
  p.body_strike = b.strike;
  p.partials[0] = {b.ratio1, 0.3f, 1.5f};
  p.partials[1] = {b.ratio2, 0.2f, 1.0f};
  return p;
}

// The rotations of every frame straight from the formula; false once the
// sweep has ended.
bool exact_sweep(PercussionVoice& v) {
  if (v.sweep_finished) return false;
  const double f = static_cast<double>(v.increment) * std::exp2(static_cast<double>(v.sweep) / 12.0);
  for (auto& m : v.modes) {
    const double a = std::min(f * m.ratio, 0.9 * pi);
    m.cos = static_cast<float>(std::cos(a));
    m.sin = static_cast<float>(std::sin(a));
  }
  v.sweep *= v.sweep_coefficient;
  if (std::fabs(v.sweep) < 0.0001f) {
    v.sweep = 0.0f;
    for (auto& m : v.modes) {
      const double a = std::min(static_cast<double>(v.increment) * m.ratio, 0.9 * pi);
      m.cos = static_cast<float>(std::cos(a));
      m.sin = static_cast<float>(std::sin(a));
    }
    return false;
  }
  return true;
}

}  // namespace

// The body's sweep as the voice runs it against the formula evaluated at
// every frame: fast and slow sweeps, up and down, modes held at the 0.9π
// clamp and leaving it, a strike spread over many frames.
TEST(PercussionSweep, FollowsTheExactFormulaThroughTheSweepAndAfter) {
  const Body cases[] = {
      {50.0f, 36.0f, 0.03f, 1.6f, 2.3f, 0.0f, false},
      {200.0f, 12.0f, 0.3f, 1.5f, 2.7f, 0.002f, false},
      {800.0f, 48.0f, 0.02f, 5.0f, 40.0f, 0.0f, true},
      {300.0f, -24.0f, 0.05f, 0.5f, 3.1f, 0.0f, false},
      {120.0f, 72.0f, 0.0005f, 1.2f, 7.0f, 0.0f, true},  // steps too large for the series at first
      {8000.0f, 30.0f, 0.01f, 0.1f, 1.9f, 0.0f, true},    // the fundamental too
  };
  for (const Body& b : cases) {
    PercussionVoice fast = *PercussionVoice::create(vorn_base::ProcessSpec{48000.0});
    ASSERT_TRUE(fast.start(body_pad(b), 7, 1.0f));
    ASSERT_FALSE(fast.sweep_finished);
    PercussionVoice exact = fast;
    const double start = static_cast<double>(fast.increment) * std::exp2(b.sweep / 12.0);
    EXPECT_EQ(start * std::max(b.ratio2, 1.0f) > 0.9 * pi, b.clamped) << b.hz << " Hz";

    const std::uint32_t after = 96000;  // 1 s at the synthesis rate
    std::uint32_t left = after;
    double worst = 0.0, peak = 0.0;
    std::uint32_t frame = 0;
    while (left > 0) {
      const bool sweeping = exact_sweep(exact);
      exact.sweep_finished = true;
      const float want = exact.synthesize();
      exact.sweep_finished = !sweeping;
      const float got = fast.synthesize();
      ASSERT_EQ(fast.sweep_finished, exact.sweep_finished) << b.hz << " Hz, frame " << frame;
      for (PercussionVoice* v : {&fast, &exact}) ++v->clock;
      worst = std::max(worst, std::fabs(static_cast<double>(got) - want));
      peak = std::max(peak, std::fabs(static_cast<double>(want)));
      if (exact.sweep_finished) --left;
      ++frame;
    }
    EXPECT_LT(worst, 1e-6) << b.hz << " Hz, sweep " << b.sweep << " over " << b.sweep_time << " s";
    EXPECT_GT(peak, 0.05) << "the body sounds";
  }
}
