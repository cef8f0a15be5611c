/*
 * Tests a bank of tuned strings that ring in sympathy with the input. A note range and a step
 * choose the strings, and the settings shape their gain, pan and decay. The tests inspect the
 * built resonators directly, then excite them with tones, a steady level and silence to check
 * pitch, ring-out and reset. What process() returns is the strings' sound alone, so output during
 * silence is pure ring.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/chain/src/string_resonance.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::string_resonance::resonance_strings;
using vorn_dsp::chain::string_resonance::StringResonance;
using namespace vorn_test::chain_block;

// amount, decay, damping, spread, mix
std::vector<double> defaults() { return {-12, 5, 4000, 0.6, 0.25}; }

TEST(ChainStringResonance, StringCounts) {
  struct Case {
    std::uint8_t low, high, step;
    std::optional<std::size_t> strings;
  };
  // Notes run from 21 to 108, the step is 1 or 2, and at most 48 strings fit. From 21 to 108 by 2
  // gives 87 / 2 + 1 = 44 with integer division; 60 to 108 by 1 would give 49 and is refused. A
  // range shorter than the step still yields its low note.
  for (const Case c : {Case{21, 108, 2, 44}, Case{21, 108, 1, std::nullopt}, Case{60, 107, 1, 48},
                       Case{60, 108, 1, std::nullopt}, Case{60, 60, 1, 1}, Case{60, 61, 2, 1}, Case{20, 30, 1, std::nullopt},
                       Case{100, 109, 1, std::nullopt}, Case{70, 60, 1, std::nullopt}, Case{60, 70, 3, std::nullopt},
                       Case{60, 70, 0, std::nullopt}}) {
    EXPECT_EQ(resonance_strings(c.low, c.high, c.step), c.strings)
        << int{c.low} << "-" << int{c.high} << " every " << int{c.step};
  }
  EXPECT_EQ(StringResonance(defaults(), 21, 108, 2, vorn_base::ProcessSpec{48000}).resonators().size(), 44u);
  EXPECT_EQ(StringResonance(defaults(), 60, 107, 1, vorn_base::ProcessSpec{48000}).resonators().size(), 48u);
}

TEST(ChainStringResonance, HighStringsLeftOutAtLowRates) {
  // At 8 kHz strings above 2 kHz are dropped; the others keep their places.
  const StringResonance s(defaults(), 21, 108, 2, vorn_base::ProcessSpec{8000});
  const auto& r = s.resonators();
  ASSERT_LT(r.size(), 44u);
  for (const auto& x : r) EXPECT_GE(x.period, 4.0);
  EXPECT_DOUBLE_EQ(r.front().pan, -1.0);
  // Pan runs evenly from -1 to 1 over the 44 requested strings, so the second sits at 2/43 - 1,
  // about -0.953. Spacing by the strings kept would shift the image with the sample rate.
  EXPECT_DOUBLE_EQ(r[1].pan, 2.0 / 43.0 - 1.0);
  EXPECT_LT(r.back().pan, 1.0);
  // The level also counts all 44 requested strings, so dropping high ones does not make the rest
  // louder.
  EXPECT_DOUBLE_EQ(s.norm(), 1.0 / std::sqrt(44.0));
}

TEST(ChainStringResonance, GainsPansAndAmount) {
  auto v = defaults();
  v[0] = -60;
  v[1] = 20;
  v[3] = 0;
  const StringResonance s(v, 21, 108, 2, vorn_base::ProcessSpec{48000});
  EXPECT_NEAR(s.amount(), 0.001, 1e-15);
  for (const auto& r : s.resonators()) {
    EXPECT_LE(r.gain, 0.99999f);
    EXPECT_GT(r.gain, 0.9f);
    // With spread 0 each string sits in the centre, at equal power in both channels.
    EXPECT_FLOAT_EQ(r.left, static_cast<float>(std::sqrt(0.5) * s.norm()));
    EXPECT_EQ(r.left, r.right);
  }
  const StringResonance one(defaults(), 69, 69, 1, vorn_base::ProcessSpec{48000});
  ASSERT_EQ(one.resonators().size(), 1u);
  // A lone string has no span to spread over, since n - 1 is zero, so it must be centred and not
  // divided by zero.
  EXPECT_EQ(one.resonators()[0].pan, 0.0);
  EXPECT_EQ(one.norm(), 1.0);
}

TEST(ChainStringResonance, AStringAnswersItsOwnPitch) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    auto v = defaults();
    v[0] = 0.0;
    // One string on A4, 440 Hz.
    auto played = [&](double hz) {
      // A new instance for each tone keeps the ring of one run out of the next.
      StringResonance t(v, 69, 69, 1, vorn_base::ProcessSpec{rate});
      (void)render(t, sine(static_cast<std::size_t>(0.5 * rate), hz, rate, 0.2));
      // The tone has stopped, so whatever sounds here was stored in the string. Half a second
      // holds 220 whole periods of 440 Hz, as tone_amplitude needs.
      Frames after = render(t, silence(static_cast<std::size_t>(0.5 * rate)));
      return std::pair{tone_amplitude(after, 0, 440.0, rate), rms(after, 0)};
    };
    const auto [at_pitch, ring] = played(440.0);
    const auto [off_pitch, ring_off] = played(620.0);
    // The floor keeps the threshold above zero when the off-pitch run leaves nothing behind.
    EXPECT_GT(at_pitch, 20.0 * std::max(off_pitch, 1e-9)) << "rate " << rate;
    EXPECT_GT(ring, 10.0 * ring_off) << "rate " << rate;
  }
}

TEST(ChainStringResonance, DcExcitesNothing) {
  // The onset rings out; the steady level that follows feeds the strings
  // exact zeros.
  auto v = defaults();
  v[1] = 0.2;
  StringResonance s(v, 40, 80, 2, vorn_base::ProcessSpec{48000});
  Frames in(144000, {0.5f, 0.5f});
  const Frames out = render(s, in);
  EXPECT_GT(peak(out), 1e-3);
  // The input is still at 0.5 here, so exact zero also proves that no dry signal is mixed in.
  EXPECT_EQ(peak(out, 120000), 0.0);
}

TEST(ChainStringResonance, TailFollowsTheTargetDecay) {
  StringResonance s(defaults(), 21, 108, 2, vorn_base::ProcessSpec{48000});
  const double period = 48000.0 / 27.5;
  // Four decay times plus one period of the lowest string, 27.5 Hz: 960000 + 1745.45 + 1, cut to
  // 961746 frames. No frame runs between set() and the next check, so the tail must use the target
  // and not a gliding value.
  EXPECT_EQ(s.tail_frames(), static_cast<std::uint64_t>(4 * 5 * 48000.0 + period + 1));
  s.set(1, 10.0);
  EXPECT_EQ(s.tail_frames(), static_cast<std::uint64_t>(4 * 10 * 48000.0 + period + 1));
  EXPECT_FALSE(s.rests());
}

TEST(ChainStringResonance, RingsDownToZeroAndResetReplays) {
  auto v = defaults();
  v[1] = 0.2;
  StringResonance s(v, 48, 72, 1, vorn_base::ProcessSpec{48000});
  Frames buffer = sine(4800, 261.6, 48000, 0.4);
  VORN_EXPECT_NO_ALLOC({
    for (auto& f : buffer) s.process(f[0], f[1]);
    for (int k = 0; k < 100; ++k) {
      // One hundred refills make 10 s of silence against a 0.2 s decay; only the last buffer is
      // checked for exact zeros.
      buffer.assign(buffer.size(), {0.0f, 0.0f});
      for (auto& f : buffer) s.process(f[0], f[1]);
    }
  });
  EXPECT_EQ(peak(buffer), 0.0);

  StringResonance a(defaults(), 48, 72, 1, vorn_base::ProcessSpec{48000});
  StringResonance b(defaults(), 48, 72, 1, vorn_base::ProcessSpec{48000});
  (void)render(b, sine(4800, 300, 48000, 0.5));
  VORN_EXPECT_NO_ALLOC({ b.reset(); });
  const Frames in = sine(4800, 200, 48000, 0.5);
  EXPECT_EQ(first_difference(render(a, in), render(b, in)), std::nullopt);
}

}  // namespace
