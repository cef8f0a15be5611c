/*
 * Tests how live control values pull a synth section's fields toward their targets, one step of
 * eight frames (8 / rate seconds) at a time. The run helper repeats glide over one Section under a
 * guard that fails on allocation, and glide writes its results back through the Current it is
 * handed. The tests then check which fields a mask lets move, the 20 ms time constant at several
 * sample rates, and the limits put on targets.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/voices/src/synth/synth_glide.h"
#include "test-support/src/alloc_guard.h"

using namespace vorn_dsp::synth_glide;

namespace {

struct Section {
  float cutoff = 1000.0f, octaves = 1.0f, resonance = 1.0f, drive = 1.0f, output = 1.0f;
  Current current() { return {cutoff, octaves, resonance, drive, output}; }
};

void run(Section& s, const std::array<float, 5>& live, std::uint8_t mask, int steps, double rate = 48000.0) {
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < steps; ++i) glide(live, mask, s.current(), 8.0 / rate);
  });
}

}  // namespace

TEST(SynthGlide, OnlyMaskedFieldsMove) {
  // Each target differs from the Section's starting value, so ten steps, about 8 % of the way,
  // must show in the one field whose bit is set.
  const std::array<float, 5> live = {4000.0f, -3.0f, 3.0f, 4.0f, 0.25f};
  const std::uint8_t bits[] = {cutoff_bit, octaves_bit, resonance_bit, drive_bit, output_bit};
  for (int which = 0; which < 5; ++which) {
    Section s;
    run(s, live, bits[which], 10);
    const float got[] = {s.cutoff, s.octaves, s.resonance, s.drive, s.output};
    const Section untouched;
    const float before[] = {untouched.cutoff, untouched.octaves, untouched.resonance, untouched.drive,
                            untouched.output};
    for (int f = 0; f < 5; ++f) {
      if (f == which) {
        EXPECT_NE(got[f], before[f]) << "field " << f;
      } else {
        EXPECT_EQ(got[f], before[f]) << "bit " << which << " moved field " << f;
      }
    }
  }
  Section s;
  run(s, live, 0, 100);
  EXPECT_EQ(s.cutoff, 1000.0f);
  EXPECT_EQ(s.output, 1.0f);
}

TEST(SynthGlide, TwentyMillisecondsIsSixtyThreePercent) {
  // 8 / 48000 s per step: k ≈ 0.0083, 120 steps make 20 ms.
  EXPECT_NEAR(1.0 - std::exp(-(8.0 / 48000.0) / 0.02), 0.0083, 0.00005);
  for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    Section s;
    s.output = 0.0f;
    s.cutoff = 100.0f;
    // At 44100 Hz this rounds 110.25 to 110 steps, or 19.95 ms, so the expected fraction comes
    // from that time and not from a flat 63 %.
    const int steps = static_cast<int>(std::lround(0.02 * rate / 8.0));
    const double exact = static_cast<double>(steps) * 8.0 / rate;  // the nearest whole step to 20 ms
    run(s, {1600.0f, 0, 0, 1, 1.0f}, cutoff_bit | output_bit, steps, rate);
    const double done = 1.0 - std::exp(-exact / 0.02);
    EXPECT_NEAR(s.output, done, 1e-5) << "rate " << rate;
    // Geometric: the same fraction of the interval, in octaves.
    EXPECT_NEAR(std::log2(s.cutoff / 100.0f), 4.0 * done, 1e-4) << "rate " << rate;
  }
}

TEST(SynthGlide, ClampsAndFloors) {
  Section s;
  // 20000 steps last 3.3 s, over 160 time constants, so the masked fields end at their limits: 0
  // and -1 become 1e-6, and 9 becomes 4.5. The cutoff moves by ratios, so from a true zero it
  // could not rise again.
  run(s, {0.0f, 0, 9.0f, -1.0f, 1}, cutoff_bit | resonance_bit | drive_bit, 20000);
  EXPECT_NEAR(s.resonance, 4.5f, 1e-4f);  // single-precision steps stall within an ulp or so
  EXPECT_NEAR(s.cutoff, 1e-6f, 1e-9f);
  EXPECT_NEAR(s.drive, 1e-6f, 1e-9f);
  EXPECT_TRUE(std::isfinite(s.cutoff) && s.cutoff > 0.0f);
  run(s, {1, 0, -2.0f, 1, 1}, resonance_bit, 20000);
  EXPECT_NEAR(s.resonance, 0.0f, 1e-5f);
  // From the floor a positive target is reached again.
  run(s, {500.0f, 0, 0, 1, 1}, cutoff_bit, 20000);
  EXPECT_NEAR(s.cutoff, 500.0f, 0.01f);
}
