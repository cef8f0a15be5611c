/*
 * Writes signals whose attack, decay, partials and beating follow from the formula that made them,
 * then checks that the tone measurements recover those numbers. The ToneAttacks tests pass a
 * sample buffer with a list of onsets, counted in samples, and read back the optional pluck and
 * bell results. The ToneHeld tests give steady sounds, or a bare series of values, to profile,
 * movement and roughness. Presence is checked before a value is read, and an empty result is
 * sometimes the expected answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "mcp/src/tone/tone.h"
#include "mcp/tests/tone/signals.h"

namespace {

namespace tone = vorn_mcp::tone;
constexpr double rate = 48000;

// A note of six harmonics (amplitude 1/n) rising linearly over `ramp_s`,
// then falling at `db_per_s`, written over [at, at + seconds).
void add_note(std::vector<double>& s, double at, double seconds, double f0, double ramp_s, double db_per_s,
              double amplitude = 0.3) {
  const std::size_t start = static_cast<std::size_t>(at * rate);
  const std::size_t n = static_cast<std::size_t>(seconds * rate);
  // The buffer grows but never shrinks, and the note is added to what is already there, so notes
  // can lie on a bed. A 2 s note at 0.5 s needs 24000 + 96000 = 120000 samples.
  if (s.size() < start + n) s.resize(start + n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    // A ramp of 0 means full gain from the first sample and skips the division. The fall counts
    // from the note's start, not from the end of the ramp: at -20 dB/s the factor is 0.1 after 1
    // s.
    const double gain = (ramp_s > 0 ? std::min(1.0, t / ramp_s) : 1.0) * std::pow(10.0, db_per_s * t / 20.0);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
    s[start + i] += amplitude * gain * v;
  }
}

// The ramp lasts 20 ms and passes 10% and 90% of its peak at 2 and 18 ms, which gives the 16 ms
// expected here.
TEST(ToneAttacks, StraightRampFromSilence) {
  std::vector<double> s(24000, 0.0);
  // A 3 kHz carrier fills every 1 ms chunk with its peak.
  const std::size_t start = s.size();
  s.resize(start + 48000, 0.0);
  for (std::size_t i = 0; i < 48000; ++i) {
    const double t = static_cast<double>(i) / rate;
    s[start + i] = 0.5 * std::min(1.0, t / 0.02) * std::sin(2 * std::numbers::pi * 3000 * t);
  }
  const std::size_t onsets[] = {start};
  const tone::Attacks a = tone::attacks(s, rate, onsets);
  ASSERT_TRUE(a.pluck);
  ASSERT_TRUE(a.pluck->attack_ms);
  EXPECT_NEAR(*a.pluck->attack_ms, 16.0, 1.0);
}

// Were the first forty onsets read, just 16 of them would be slow, and of the whole hundred just
// 40. The median would then be a quick note's, near 1.6 ms, instead of 16.
TEST(ToneAttacks, ManyOnsetsAreSpreadOverTheList) {
  // 100 notes 0.5 s apart; the forty at i * 100 / 40 rise over 20 ms, the
  // others over 2 ms, so the median attack tells which were read.
  std::vector<bool> read(100, false);
  for (std::size_t i = 0; i < 40; ++i) read[i * 100 / 40] = true;
  ASSERT_TRUE(read[0] && read[2] && read[5] && read[7] && read[10] && !read[3]);
  std::vector<double> s(static_cast<std::size_t>(51 * rate), 0.0);
  std::vector<std::size_t> onsets;
  for (std::size_t k = 0; k < 100; ++k) {
    const std::size_t at = static_cast<std::size_t>((0.5 + 0.5 * static_cast<double>(k)) * rate);
    onsets.push_back(at);
    const double ramp = read[k] ? 0.02 : 0.002;
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.25 * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      s[at + i] = 0.5 * std::min(1.0, t / ramp) * std::sin(2 * std::numbers::pi * 3000 * t);
    }
  }
  const tone::Attacks a = tone::attacks(s, rate, onsets);
  ASSERT_TRUE(a.pluck && a.pluck->attack_ms);
  EXPECT_NEAR(*a.pluck->attack_ms, 16.0, 1.0);
}

TEST(ToneAttacks, NoteOnABedGivesFallsButNoAttackTime) {
  std::vector<double> s;
  // The bed makes 220 whole cycles before the note enters at 1 s, so the two add in phase and the
  // amplitude climbs from 0.2 to 0.32, about 4 dB. The note starts from a sounding level, not from
  // silence.
  add_note(s, 0.0, 3.0, 220, 0.0, 0.0, 0.2);
  add_note(s, 1.0, 1.5, 220, 0.005, -30.0, 0.12);
  const std::size_t onsets[] = {static_cast<std::size_t>(rate)};
  const tone::Attacks a = tone::attacks(s, rate, onsets);
  ASSERT_TRUE(a.pluck);
  EXPECT_FALSE(a.pluck->attack_ms);
  EXPECT_TRUE(a.pluck->upper_fall_200ms_db);
  EXPECT_TRUE(a.pluck->fundamental_fall_200ms_db);
}

TEST(ToneAttacks, ShortNotesPluckWithoutBell) {
  std::vector<double> s(24000, 0.0);
  std::vector<std::size_t> onsets;
  for (int k = 0; k < 4; ++k) {
    const double at = 0.5 + 0.5 * k;
    add_note(s, at, 0.45, 220, 0.002, -40.0);
    // Leaves 50 ms of silence after each note, the last one included. add_note has already
    // stretched the buffer to the note's end, so this only lengthens it.
    s.resize(static_cast<std::size_t>((at + 0.5) * rate), 0.0);
    onsets.push_back(static_cast<std::size_t>(at * rate));
  }
  const tone::Attacks a = tone::attacks(s, rate, onsets);
  ASSERT_TRUE(a.pluck);
  EXPECT_TRUE(a.pluck->upper_fall_200ms_db);
  EXPECT_FALSE(a.bell);
}

TEST(ToneAttacks, LongNotesRingAtTheirDecayRate) {
  std::vector<double> s(24000, 0.0);
  // One gain shapes all six harmonics, so the fundamental and the upper partials both fall at 20
  // dB/s. Harmonics 2 to 6 together hold 1/4 + 1/9 + 1/16 + 1/25 + 1/36 = 0.49 of the
  // fundamental's power, about 3 dB under it.
  add_note(s, 0.5, 2.0, 220, 0.002, -20.0);
  const std::size_t onsets[] = {24000};
  const tone::Attacks a = tone::attacks(s, rate, onsets);
  ASSERT_TRUE(a.bell);
  EXPECT_NEAR(a.bell->fundamental_db_per_s, -20.0, 1.0);
  EXPECT_NEAR(a.bell->upper_db_per_s, -20.0, 1.0);
  EXPECT_LT(a.bell->upper_vs_fundamental_db, 0.0);
}

TEST(ToneAttacks, OnsetsThatLeaveNoRoomOrSoundGiveNothing) {
  std::vector<double> s(48000, 0.0);
  add_note(s, 1.0, 1.0, 220, 0.002, 0.0);
  // The late onset has ten samples left, about 0.2 ms. The quiet one, at 21 ms, lies in the silent
  // first second, well before the note at sample 48000.
  const std::size_t late[] = {s.size() - 10};
  const std::size_t quiet[] = {1000};
  for (const auto onsets : {std::span<const std::size_t>(late), std::span<const std::size_t>(quiet)}) {
    const tone::Attacks a = tone::attacks(s, rate, onsets);
    EXPECT_FALSE(a.pluck);
    EXPECT_FALSE(a.bell);
  }
}

TEST(ToneHeld, StrayPartialsOfACleanToneAndOfDrivenSemitones) {
  const double seconds = 3.0;
  std::vector<float> clean(static_cast<std::size_t>(seconds * rate)), driven(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * 220 * h * t) / h;
    clean[i] = static_cast<float>(0.25 * v);
    // Two notes a semitone apart. Bending their sum with tanh adds products such as 2 * 220 -
    // 233.08 = 206.92 Hz, a harmonic of neither note, while the clean tone holds nothing but
    // multiples of 220 Hz.
    const double pair = std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 233.08 * t);
    driven[i] = static_cast<float>(0.5 * std::tanh(3.0 * pair));
  }
  const tone::Profile a = tone::profile(tone_test::mono(clean));
  const tone::Profile b = tone::profile(tone_test::mono(driven));
  ASSERT_TRUE(a.stray_partials_db);
  ASSERT_TRUE(b.stray_partials_db);
  EXPECT_LE(*a.stray_partials_db, -75.0);
  EXPECT_GT(*b.stray_partials_db, *a.stray_partials_db + 20.0);
}

TEST(ToneHeld, MovementNeedsHeldStretchesAndTwoCycles) {
  const double dt = 1024.0 / 48000;
  std::vector<double> series(400);
  for (std::size_t i = 0; i < series.size(); ++i)
    series[i] = 3.0 * std::sin(2 * std::numbers::pi * 2.0 * static_cast<double>(i) * dt);
  EXPECT_FALSE(tone::movement({}, series, dt, 1.0, 0.5));
  // 400 values 21.3 ms apart span 8.5 s, about 17 cycles at 2 Hz. Depth is peak to peak, so an
  // amplitude of 3 reads as 6.
  const tone::Stretch whole[] = {{0, 400}};
  const tone::Motion m = tone::movement(whole, series, dt, 1.0, 0.5);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->rate_hz, 2.0, 1e-9);
  EXPECT_NEAR(m->depth, 6.0, 0.3);
  // Too shallow for the least depth.
  EXPECT_FALSE(tone::movement(whole, series, dt, 0.01, 0.5));
  // A stretch of 1.5 s tests nothing below 2 / 1.5 Hz, so a 1 Hz swing is missed.
  std::vector<double> slow(71);
  for (std::size_t i = 0; i < slow.size(); ++i)
    slow[i] = 3.0 * std::sin(2 * std::numbers::pi * 1.0 * static_cast<double>(i) * dt);
  const tone::Stretch short_run[] = {{0, 71}};
  const tone::Motion s = tone::movement(short_run, slow, dt, 1.0, 0.5);
  // An empty result passes too; what must not come back is a rate below 1.33 Hz, such as the true
  // 1 Hz.
  if (s) {
    EXPECT_GE(s->rate_hz, 2.0 / 1.5 - 1e-9);
  }
}

TEST(ToneHeld, RoughnessSeesBeatsAndSkipsShortStretches) {
  const double seconds = 3.0;
  std::vector<double> steady(static_cast<std::size_t>(seconds * rate)), beating(steady.size());
  for (std::size_t i = 0; i < steady.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    steady[i] = 0.3 * std::sin(2 * std::numbers::pi * 1000 * t);
    // The 60 Hz factor runs from 0.5 to 1.5, so the peaks swing between 0.15 and 0.45 while the
    // steady tone stays at 0.3.
    beating[i] = 0.3 * std::sin(2 * std::numbers::pi * 1000 * t) * (1.0 + 0.5 * std::sin(2 * std::numbers::pi * 60 * t));
  }
  const tone::Stretch held[] = {{0, 130}};
  const auto a = tone::roughness(steady, rate, held);
  const auto b = tone::roughness(beating, rate, held);
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, 0.05);
  EXPECT_GT(*b, 0.2);
  // Under 512 envelope values: nothing.
  const tone::Stretch short_run[] = {{0, 22}};
  EXPECT_FALSE(tone::roughness(beating, rate, short_run));
}

}  // namespace
