/*
 * Checks a synth section, an envelope-driven lowpass with saturation, by feeding it one sample at
 * a time. The run helper turns frame indexes into the age and the time since release that process
 * expects, and sine_gain builds on it to measure the gain at one frequency. Other tests call the
 * envelope directly or read State fields such as the release level, the live mask and the filter
 * coefficient.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "dsp/voices/src/synth/synth.h"
#include "test-support/src/alloc_guard.h"

namespace synth = vorn_dsp::synth;

namespace {

constexpr double rate = 48000.0;

// Runs the section over a signal; `release_at` in frames, or none.
std::vector<float> run(synth::State& s, const std::vector<double>& in, std::optional<std::size_t> release_at = {}) {
  std::vector<float> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double age = static_cast<double>(i) / rate;
    std::optional<double> r;
    if (release_at && i >= *release_at) r = static_cast<double>(i - *release_at) / rate;
    out.push_back(s.process(in[i], age, r, rate));
  }
  return out;
}

// Reads the peak from the second half of a one-second sine, so the first 24000 frames can settle.
// The small 0.01 amplitude is divided out again.
double sine_gain(double hz, const synth::Settings& settings) {
  synth::State s = synth::State::create(settings);
  std::vector<double> in(48000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.01 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
  const auto out = run(s, in);
  double peak = 0.0;
  for (std::size_t i = 24000; i < out.size(); ++i) peak = std::max(peak, std::fabs(static_cast<double>(out[i])));
  return peak / 0.01;
}

}  // namespace

TEST(Synth, EnvelopeShape) {
  EXPECT_DOUBLE_EQ(synth::envelope(0.05, 0.1, 0.2, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(synth::envelope(0.1, 0.1, 0.2, 0.5), 1.0);
  // Age 0.3 s is one whole decay time after the 0.1 s attack. exp(-4.6) is about 0.01, so 1 % of
  // the gap to the sustain remains: 0.505.
  EXPECT_NEAR(synth::envelope(0.3, 0.1, 0.2, 0.5), 0.5 + 0.5 * std::exp(-4.6), 1e-12);
}

TEST(Synth, SilenceStaysExactlySilent) {
  synth::State s = synth::State::create({});
  for (float v : run(s, std::vector<double>(4096, 0.0))) ASSERT_EQ(v, 0.0f);
}

TEST(Synth, LinearFourPoleWithoutResonance) {
  synth::Settings settings;
  settings.cutoff = 1000.0f;
  settings.drive = 0.01f;  // the saturations stay linear
  // A four-pole cascade of one-pole lowpasses: -12 dB at the cutoff, far less below.
  EXPECT_NEAR(sine_gain(100.0, settings), 1.0, 0.02);
  // Four poles at -3.01 dB each.
  EXPECT_NEAR(20.0 * std::log10(sine_gain(1000.0, settings)), -12.04, 0.3);
  EXPECT_LT(sine_gain(8000.0, settings), 0.01);
}

TEST(Synth, ReleaseStartsFromTheLevelReached) {
  synth::Settings settings;
  settings.amp_attack = 0.1f;
  settings.amp_sustain = 0.5f;
  settings.amp_release = 0.05f;
  synth::State s = synth::State::create(settings);
  std::vector<double> in(2400, 0.0);
  // Frame 2392 is age 0.0498 s, which over a 0.1 s attack gives a level of 0.498.
  run(s, in, 2400 - 8);  // released at 0.05 s, halfway up the attack
  EXPECT_EQ(s.release_state, 1);
  EXPECT_NEAR(s.amp_at_release, 0.5, 0.01);  // the attack level, not the sustain
}

TEST(Synth, LiveUpdateTouchesOnlyItsField) {
  synth::State s = synth::State::create({});
  s.live = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  // Mask 4 is bit 2, so only the third value is taken. Masks add up over calls: 4 and then 1 leave
  // 5.
  s.set_live({{9.0f, 9.0f, 0.7f, 9.0f, 9.0f}, 4});
  EXPECT_EQ(s.live, (std::array<float, 5>{1.0f, 2.0f, 0.7f, 4.0f, 5.0f}));
  EXPECT_EQ(s.live_mask, 4);
  s.set_live({{}, 1});
  EXPECT_EQ(s.live_mask, 5);
}

TEST(Synth, CutoffStopsAtTheUpperLimit) {
  synth::Settings settings;
  settings.cutoff = 20000.0f;
  settings.octaves = 4.0f;
  synth::State s = synth::State::create(settings);
  s.process(0.0, 0.0, std::nullopt, rate);
  // g is tan(pi * f / rate) with f held at 0.9 of half the rate, here 21600 Hz. The tangent grows
  // without bound as f nears 24000 Hz.
  EXPECT_DOUBLE_EQ(s.g, std::tan(std::numbers::pi * 0.9 * rate / (2.0 * rate)));
}

TEST(Synth, RepeatsAndAllocatesNothing) {
  synth::Settings settings;
  settings.resonance = 3.5f;
  settings.drive = 2.0f;
  settings.octaves = 3.0f;
  settings.filter_decay = 0.2f;
  // The copy is made before any frame is processed, so both states start equal and must give
  // bit-identical output.
  synth::State a = synth::State::create(settings), b = a;
  std::vector<double> in(4096);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i % 100) < 50 ? 0.5 : -0.5;
  std::vector<float> out_a, out_b;
  // Without this reserve, push_back itself would allocate inside the guarded loop.
  out_a.reserve(in.size());
  VORN_EXPECT_NO_ALLOC(for (std::size_t i = 0; i < in.size(); ++i) out_a.push_back(a.process(in[i], static_cast<double>(i) / rate, std::nullopt, rate)));
  out_b = run(b, in);
  EXPECT_EQ(out_a, out_b);
}
