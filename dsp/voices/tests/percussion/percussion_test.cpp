/*
 * Tests the parameter records of the percussion voices; no sound is rendered. A PadParams recipe
 * is either judged by valid, forced into range by clamped, or reshaped by with_controls, which
 * scales some fields, replaces others and clamps the outcome. SampleParams::from_controls does the
 * same job for sampled pads. PercussionProfile joins an optional pad and an optional sample with
 * note settings and checks them together. The tests change one thing at a time in a known good
 * record, so each expected number can be traced back to one rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dsp/voices/src/percussion/percussion.h"
#include "dsp/voices/src/percussion/percussion_voice.h"

using vorn_dsp::percussion::PadControls;
using vorn_dsp::percussion::PadParams;
using vorn_dsp::percussion::SampleParams;
using vorn_dsp::percussion_voice::PercussionProfile;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

// A recipe with every layer sounding and every field away from its limits.
PadParams recipe() {
  // The values leave room for scaling. with_controls clamps its result, so a field close to its
  // limit would hide the factor a test wants to see.
  PadParams p;
  p.metal_ratios = {1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 4.0f};
  p.metal_level = 0.5f;
  p.metal_hz = 300.0f;
  p.metal_highpass = 4000.0f;
  p.metal_bandpass = 8000.0f;
  p.metal_q = 2.0f;
  p.metal_decay = 0.4f;
  p.metal_low_bandpass = 600.0f;
  p.metal_low_level = 0.2f;
  p.metal_low_decay = 0.2f;
  p.metal_count = 6;
  p.partials = {{{1.6f, 0.3f, 0.2f}, {2.3f, 0.1f, 0.1f}}};
  p.body_level = 1.0f;
  p.body_hz = 60.0f;
  p.body_decay = 0.5f;
  p.body_sweep = 12.0f;
  p.body_sweep_time = 0.02f;
  p.body_strike = 0.001f;
  p.click_level = 0.4f;
  p.click_hz = 3000.0f;
  p.click_decay = 0.005f;
  p.click_noise = 0.3f;
  p.noise_level = 0.5f;
  p.noise_attack = 0.001f;
  p.noise_decay = 0.2f;
  p.noise_highpass = 500.0f;
  p.noise_bandpass = 2000.0f;
  p.noise_lowpass = 9000.0f;
  p.noise_q = 1.0f;
  p.noise_spacing = 0.01f;
  p.noise_burst_decay = 0.01f;
  p.noise_bursts = 3;
  p.wires = 0.3f;
  p.drive = 0.2f;
  p.bias = 0.1f;
  p.highpass = 30.0f;
  p.level = 0.8f;
  p.pan = 0.2f;
  p.response_curve = 1.5f;
  p.response_tone = 1.0f;
  p.response_decay = 0.3f;
  p.response_sweep = 0.5f;
  p.response_noise_db = -6.0f;
  p.variation_cents = 10.0f;
  p.variation_db = 1.0f;
  p.variation_decay = 0.1f;
  return p;
}

}  // namespace

TEST(PadParams, Validity) {
  EXPECT_TRUE(PadParams{}.valid());
  EXPECT_TRUE(recipe().valid());
  // Limits belong to the range: 72 passes and 72.01 does not. NaN and infinity are refused as
  // well.
  const struct {
    const char* what;
    std::function<void(PadParams&)> edit;
    bool valid;
  } cases[] = {
      {"negative zero counts as zero", [](PadParams& p) { p.metal_level = -0.0f; }, true},
      {"upper limit", [](PadParams& p) { p.body_sweep = 72.0f; }, true},
      {"above the limit", [](PadParams& p) { p.body_sweep = 72.01f; }, false},
      {"below the limit", [](PadParams& p) { p.body_hz = 4.99f; }, false},
      {"NaN", [](PadParams& p) { p.pan = qnan; }, false},
      {"infinity", [](PadParams& p) { p.level = inf; }, false},
      {"a metal ratio", [](PadParams& p) { p.metal_ratios[5] = 40.5f; }, false},
      {"a partial's decay", [](PadParams& p) { p.partials[1].decay = 0.0f; }, false},
      {"a partial's ratio", [](PadParams& p) { p.partials[0].ratio = 0.05f; }, true},
      {"metal count 0", [](PadParams& p) { p.metal_count = 0; }, false},
      {"metal count 7", [](PadParams& p) { p.metal_count = 7; }, false},
      {"bursts 0", [](PadParams& p) { p.noise_bursts = 0; }, false},
      {"bursts 9", [](PadParams& p) { p.noise_bursts = 9; }, false},
      {"bias below", [](PadParams& p) { p.bias = -0.51f; }, false},
      {"noise db floor", [](PadParams& p) { p.response_noise_db = -48.0f; }, true},
  };
  for (const auto& c : cases) {
    PadParams p = recipe();
    c.edit(p);
    EXPECT_EQ(p.valid(), c.valid) << c.what;
  }
}

TEST(PadParams, ClampedForcesEveryFieldIntoRange) {
  PadParams p = recipe();
  // A value that is not finite goes to the low end whatever its sign, so +inf becomes the shortest
  // decay and not the longest.
  p.body_decay = inf;
  p.pan = qnan;
  p.body_sweep = qnan;
  p.bias = -inf;
  p.metal_hz = 1e9f;
  p.metal_ratios[2] = qnan;
  p.partials[0].decay = inf;
  p.metal_count = 0;
  p.noise_bursts = 12;
  p.response_noise_db = qnan;
  const PadParams c = p.clamped();
  EXPECT_TRUE(c.valid());
  EXPECT_EQ(c.body_decay, 0.001f) << "+inf is not finite, so the low end";
  EXPECT_EQ(c.pan, -1.0f);
  EXPECT_EQ(c.body_sweep, -48.0f);
  EXPECT_EQ(c.bias, -0.5f);
  // 1e9 is finite, so it goes to the nearer limit, the upper one.
  EXPECT_EQ(c.metal_hz, 8000.0f);
  EXPECT_EQ(c.metal_ratios[2], 0.1f);
  EXPECT_EQ(c.partials[0].decay, 0.001f);
  // Counts are pulled to the nearest end as well: 0 metal oscillators become 1, and 12 bursts
  // become 8.
  EXPECT_EQ(c.metal_count, 1);
  EXPECT_EQ(c.noise_bursts, 8);
  EXPECT_EQ(c.response_noise_db, -48.0f);
  PadParams high = recipe();
  high.metal_count = 200;
  high.noise_bursts = 0;
  EXPECT_EQ(high.clamped().metal_count, 6);
  EXPECT_EQ(high.clamped().noise_bursts, 1);
  // A record already in range must come back with every field unchanged, so clamping twice is
  // harmless.
  EXPECT_EQ(recipe().clamped(), recipe());
}

TEST(PadParams, NeutralControlsKeepTheRecipe) {
  const PadParams base = recipe();
  PadControls c;
  // These four controls replace the recipe's values instead of scaling them: the recipe's level of
  // 0.8 becomes 2.0, not 1.6.
  c.drive = 0.5f;
  c.level = 2.0f;
  c.pan = -0.25f;
  c.highpass = 100.0f;
  const PadParams p = base.with_controls(c);
  // The remaining fields are compared exactly, so at neutral settings each scaling has to leave
  // its field bit for bit as it was.
  PadParams expected = base;
  expected.drive = 0.5f;
  expected.level = 2.0f;
  expected.pan = -0.25f;
  expected.highpass = 100.0f;
  EXPECT_EQ(p, expected);
}

TEST(PadParams, ControlsScaleTheRecipe) {
  const PadParams base = recipe();
  // Starts from default controls on every call, so an edit never carries over to the next check.
  auto with = [&](std::function<void(PadControls&)> edit) {
    PadControls c;
    edit(c);
    return base.with_controls(c);
  };
  // Noise and click follow the tuning at half strength. Twelve semitones double the body from 60
  // to 120 Hz but move the noise band only by 2^0.5, from 2000 to about 2828 Hz.
  const float half_octave = std::exp2(0.5f);

  const PadParams tuned = with([](PadControls& c) { c.tune = 12.0f; });
  EXPECT_FLOAT_EQ(tuned.body_hz, 2.0f * base.body_hz);
  EXPECT_FLOAT_EQ(tuned.metal_hz, 2.0f * base.metal_hz);
  EXPECT_FLOAT_EQ(tuned.noise_bandpass, half_octave * base.noise_bandpass);
  EXPECT_FLOAT_EQ(tuned.click_hz, half_octave * base.click_hz);
  // The noise high-pass stays put when the pad is tuned.
  EXPECT_EQ(tuned.noise_highpass, base.noise_highpass);

  // Punch scales the sweep from 0 to twice its depth, so 12 semitones become 0 or 24, and moves
  // the click by 6 dB either way.
  const PadParams dull = with([](PadControls& c) { c.punch = 0.0f; });
  EXPECT_EQ(dull.body_sweep, 0.0f);
  EXPECT_NEAR(dull.click_level, base.click_level * std::pow(10.0f, -6.0f / 20.0f), 1e-6);
  const PadParams punchy = with([](PadControls& c) { c.punch = 1.0f; });
  EXPECT_FLOAT_EQ(punchy.body_sweep, 2.0f * base.body_sweep);
  EXPECT_FLOAT_EQ(punchy.click_level, base.click_level * std::pow(10.0f, 6.0f / 20.0f));

  // A factor of 10^0.6 is 12 dB: the noise level of 0.5 rises to about 1.99 at full snap and falls
  // to about 0.13 at none.
  EXPECT_FLOAT_EQ(with([](PadControls& c) { c.snap = 1.0f; }).noise_level, base.noise_level * std::pow(10.0f, 0.6f));
  EXPECT_FLOAT_EQ(with([](PadControls& c) { c.snap = 0.0f; }).noise_level, base.noise_level * std::pow(10.0f, -0.6f));

  const PadParams spread = with([](PadControls& c) { c.spread = 1.0f; });
  // Raising to a power keeps a ratio of 1 in place and stretches the higher ones more: 4 becomes
  // 4^1.2 ≈ 5.28.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(spread.metal_ratios[i], std::pow(base.metal_ratios[i], 1.2f));
  EXPECT_FLOAT_EQ(spread.noise_spacing, 2.0f * base.noise_spacing);
  PadParams wide = base;
  // The recipe's own spacing of 0.01 would double to 0.02 and stay in range. 0.08 doubles to 0.16,
  // past the limit of 0.1, which shows that clamping comes after scaling.
  wide.noise_spacing = 0.08f;
  PadControls s;
  s.spread = 1.0f;
  EXPECT_EQ(wide.with_controls(s).noise_spacing, 0.1f) << "doubled, then clamped";

  // Full decay makes the body four times as long, 0.5 to 2 s, while the click and the single noise
  // bursts keep their length so the attack stays short.
  const PadParams longer = with([](PadControls& c) { c.decay = 1.0f; });
  EXPECT_FLOAT_EQ(longer.body_decay, 4.0f * base.body_decay);
  EXPECT_EQ(longer.click_decay, base.click_decay);
  EXPECT_EQ(longer.noise_burst_decay, base.noise_burst_decay);

  const PadParams bright = with([](PadControls& c) { c.tone = 1.0f; });
  // Full tone lifts the partials by 6 dB, 0.3 to about 0.6, and raises the metal high-pass by 1.5
  // octaves, 4000 to about 11314 Hz.
  EXPECT_FLOAT_EQ(bright.partials[0].level, base.partials[0].level * std::pow(10.0f, 0.3f));
  EXPECT_FLOAT_EQ(bright.metal_highpass, base.metal_highpass * std::exp2(1.5f));

  // A NaN tune or decay counts as neutral and leaves the recipe alone. The replacing controls have
  // no recipe value to fall back on, so level goes to 1 and pan and drive to 0.
  const PadParams odd = with([](PadControls& c) {
    c.tune = qnan;
    c.level = qnan;
    c.pan = qnan;
    c.decay = qnan;
    c.drive = inf;
  });
  EXPECT_EQ(odd.body_hz, base.body_hz);
  EXPECT_EQ(odd.body_decay, base.body_decay);
  EXPECT_EQ(odd.level, 1.0f);
  EXPECT_EQ(odd.pan, 0.0f) << "a NaN pan control is 0, unlike a NaN pan in a record";
  EXPECT_EQ(odd.drive, 0.0f);
  // Large finite controls must still end in a valid record.
  EXPECT_TRUE(with([](PadControls& c) { c.tune = 48.0f; c.level = 100.0f; }).valid());
}

TEST(SampleParams, FromControls) {
  const vorn_dsp::piano::resources::SampleToken t{7, 3};
  const struct {
    float tune, decay, tone, curve;
    SampleParams expected;
  } cases[] = {
      {0.0f, 0.5f, 0.5f, 1.5f, {t, 1.0f, 0.5f, 0.5f, 1.5f}},
      {36.0f, 0.5f, 0.5f, 1.5f, {t, 4.0f, 0.5f, 0.5f, 1.5f}},
      {-12.0f, 2.0f, -1.0f, 10.0f, {t, 0.5f, 1.0f, 0.0f, 6.0f}},
      {qnan, qnan, qnan, qnan, {t, 1.0f, 0.5f, 0.5f, 1.5f}},
      {-30.0f, 0.0f, 1.0f, 0.0f, {t, 0.25f, 0.0f, 1.0f, 0.1f}},
      {-inf, 0.5f, 0.5f, 1.5f, {t, 1.0f, 0.5f, 0.5f, 1.5f}},
  };
  for (const auto& c : cases) {
    // The tune becomes a playback ratio of 2^(tune / 12), held between 0.25 and 4: 36 semitones
    // would give 8 and stop at 4, and -30 would give 0.18 and stop at 0.25. An infinite or NaN
    // tune counts as 0 and gives 1. The curve is held to 0.1 to 6 and falls back to 1.5 on NaN.
    const SampleParams s = SampleParams::from_controls(t, c.tune, c.decay, c.tone, c.curve);
    EXPECT_EQ(s, c.expected) << "tune " << c.tune << " curve " << c.curve;
    EXPECT_TRUE(s.valid());
  }
}

TEST(PercussionProfile, Validity) {
  const struct {
    const char* what;
    std::function<void(PercussionProfile&)> edit;
    bool valid;
  } cases[] = {
      {"a pad", [](PercussionProfile&) {}, true},
      {"neither pad nor sample", [](PercussionProfile& p) { p.pad.reset(); }, true},
      {"a sample with its pad", [](PercussionProfile& p) { p.sample = SampleParams{}; }, true},
      {"a sample without a pad",
       [](PercussionProfile& p) {
         // A sample needs a pad beside it, although a profile with neither is valid.
         p.pad.reset();
         p.sample = SampleParams{};
       },
       false},
      {"a sample out of range", [](PercussionProfile& p) { p.sample = SampleParams{{}, 5.0f, 0.5f, 0.5f, 1.5f}; },
       false},
      {"an invalid pad", [](PercussionProfile& p) { p.pad->level = 9.0f; }, false},
      {"velocity 1.0000001", [](PercussionProfile& p) { p.velocity = 1.0000001; }, false},
      {"velocity 0", [](PercussionProfile& p) { p.velocity = 0.0; }, true},
      {"attack 0", [](PercussionProfile& p) { p.attack = 0.0; }, false},
      {"release NaN", [](PercussionProfile& p) { p.release = std::nan(""); }, false},
      {"level beyond single precision", [](PercussionProfile& p) { p.level = 1e39; }, false},
      {"level 0", [](PercussionProfile& p) { p.level = 0.0; }, true},
      {"key and choke unchecked",
       [](PercussionProfile& p) {
         // valid() says nothing about key and choke, so code that uses them as an index has to
         // check the range itself.
         p.key = 255;
         p.choke = 200;
       },
       true},
  };
  for (const auto& c : cases) {
    PercussionProfile p;
    // With a pad in place, valid() also covers the pad's own fields, which is how a pad level of 9
    // fails the whole profile.
    p.pad = recipe();
    c.edit(p);
    // Level is a double that must fit a float: 1e39 is finite but exceeds the largest float, about
    // 3.4e38. Velocity may be 0 but not even slightly above 1, whereas an attack of 0 is refused.
    EXPECT_EQ(p.valid(), c.valid) << c.what;
  }
}
