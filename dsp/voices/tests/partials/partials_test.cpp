/*
 * Plays notes on the partials Bank and checks their pitch, levels, timing and repeatability. A
 * test takes the guitar or cello Profile, changes a few fields, starts a Bank with it and pulls
 * samples through render, then looks at the audio or at the bank's own amplitudes. Time belongs to
 * the caller: consecutive render calls on one note must pass a start time that continues the last
 * one. Release is also set from outside, by writing two fields of the bank. Levels move in control
 * periods of 32 samples, which is why many lengths are multiples of 32.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "dsp/voices/src/partials/partials.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

using namespace vorn_dsp::partials;

namespace {

constexpr double rate = 48000.0;

// Has one player and sets no noise, vibrato or body, so a test that adds one of these can put the
// change in sound down to it.
Profile guitar() {
  Profile p;
  p.partials = 64;
  p.loss = {1.5f, 1e-8f};
  p.release = {8.0f, 1e-7f};
  p.players = 1;
  p.excitation = Excitation::pluck(0.02f);
  p.position = 0.18f;
  p.level = 0.5f;
  return p;
}

Profile cello() {
  Profile p;
  p.partials = 48;
  p.players = 3;
  p.excitation = Excitation::bow(0.08f);
  p.position = 0.1f;
  // Only the first body_count entries of body are in use; raise the count when adding one.
  p.body_count = 2;
  p.body[0] = {280.0f, 8.0f, 1.0f};
  p.body[1] = {460.0f, 12.0f, 0.6f};
  p.detune = 7.0f;
  p.stagger = 0.03f;
  p.vibrato_rate = 5.0f;
  p.vibrato_depth = 10.0f;
  p.vibrato_delay = 0.2f;
  p.noise_level = 0.01f;
  p.noise_hz = 3000.0f;
  return p;
}

std::vector<float> render(Bank& b, std::size_t n, double t0 = 0.0, double release_at = INFINITY) {
  std::vector<float> out;
  // Reserving before the guard exists keeps push_back from growing the vector inside its scope,
  // which would count as an allocation.
  out.reserve(n);
  vorn_test::NoAllocScope guard;
  for (std::size_t i = 0; i < n; ++i) {
    // Time is computed from the index instead of being added up, so rounding does not build up and
    // split renders land on the same grid.
    const double t = t0 + static_cast<double>(i) / rate;
    // The released check keeps release_time at the first frame at or after release_at. Without it
    // the release would restart on every later frame and never progress. The default of INFINITY
    // is never reached.
    if (!b.released && t >= release_at) {
      b.released = true;
      b.release_time = t;
    }
    out.push_back(b.sample(t));
  }
  return out;
}

// Covers the half-open range [from, to), which must not be empty, or the mean becomes 0 / 0.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return std::sqrt(s / static_cast<double>(to - from));
}

}  // namespace

TEST(PartialsProfile, Validity) {
  EXPECT_TRUE(guitar().valid());
  EXPECT_TRUE(cello().valid());
  const std::function<void(Profile&)> breaks[] = {
      [](Profile& p) { p.position = 0.51f; },
      [](Profile& p) { p.position = NAN; },
      [](Profile& p) { p.excitation = Excitation::pluck(0.6f); },
      [](Profile& p) { p.excitation = Excitation::bow(-1.0f); },
      [](Profile& p) { p.excitation = Excitation::bow(INFINITY); },
      [](Profile& p) { p.partials = 0; },
      [](Profile& p) { p.partials = 129; },
      [](Profile& p) { p.players = 0; },
      [](Profile& p) { p.players = 5; },
      [](Profile& p) { p.body_count = 9; },
      [](Profile& p) { p.level = -1.0f; },
      [](Profile& p) { p.stiffness = NAN; },
      [](Profile& p) { p.loss.b3 = -1.0f; },
      [](Profile& p) { p.release.b1 = INFINITY; },
      [](Profile& p) { p.glide_time = -0.1f; },
      [](Profile& p) { p.fret_hz = -1.0f; },
      [](Profile& p) { p.pickup = 0.6f; },
      [](Profile& p) { p.body_count = 1; p.body[0] = {0.0f, 1.0f, 1.0f}; },
      [](Profile& p) { p.body_count = 1; p.body[0] = {100.0f, 0.0f, 1.0f}; },
      [](Profile& p) { p.body_count = 1; p.body[0] = {100.0f, 1.0f, -1.0f}; },
  };
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    // Every rule breaks a fresh valid guitar, so one edit alone must make valid() false. The
    // message gives the rule's index in the list above.
    Profile p = guitar();
    breaks[i](p);
    EXPECT_FALSE(p.valid()) << "rule " << i;
  }
  Profile ok = guitar();
  ok.level = -0.0f;
  ok.pickup = 0.5f;
  ok.body[5] = {-1.0f, -1.0f, -1.0f};  // beyond the count: not looked at
  EXPECT_TRUE(ok.valid());
}

TEST(Partials, IdleBankAndPool) {
  auto pool = Pool::create(96, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->size(), 96u);
  Bank& b = (*pool)[3];
  EXPECT_TRUE(b.idle());
  EXPECT_EQ(b.render_cost(), 1u);
  // control and sample must work on a bank that was never started: it gives exact silence at a
  // cost of 1.
  b.control(0.0);
  EXPECT_EQ(b.sample(0.0), 0.0f);
  EXPECT_EQ(Pool::create(1, vorn_base::ProcessSpec{-1.0}).error(), vorn_dsp::Error::InvalidSampleRate);
}

TEST(Partials, PlayedPartialsAndCost) {
  const struct {
    double f0;
    float stiffness;
    std::uint64_t partials, players;
    std::size_t played;
    std::uint16_t cost;
  } cases[] = {
      {110.0, 0.0f, 128, 1, 128, 34},  // all below 16 kHz / 1.1
      {200.0, 0.0f, 128, 4, 72, 74},   // 72 · 200 = 14400 < 14545 < 14600
      {200.0, 1e-3f, 128, 3, 43, 35},  // stiffness stops the count at 44
      {20000.0, 0.0f, 8, 1, 1, 3},     // at least one
  };
  for (const auto& c : cases) {
    Bank b(vorn_base::ProcessSpec{rate});
    Profile p = guitar();
    p.stiffness = c.stiffness;
    p.partials = c.partials;
    p.players = c.players;
    // The expected costs fit 2 + players · (played / 4, rounded up): 72 partials and 4 players
    // give 2 + 4 · 18 = 74, and 43 partials with 3 players give 2 + 3 · 11 = 35.
    b.start(p, c.f0, 0.0);
    EXPECT_EQ(b.played(), c.played) << "f0 " << c.f0;
    EXPECT_EQ(b.render_cost(), c.cost) << "f0 " << c.f0;
  }
}

TEST(Partials, Weights) {
  Bank b(vorn_base::ProcessSpec{rate});
  Profile p = guitar();
  // A pickup at the middle of the string sits on a node of every even partial, as sin(kπ/2) is 0
  // for even k.
  p.pickup = 0.5f;
  b.start(p, 110.0, 0.0);
  float peak = 0.0f;
  for (std::size_t k = 1; k <= 64; ++k) {
    if (k % 2 == 0) {
      EXPECT_NEAR(b.weight(k), 0.0f, 1e-6f) << "partial " << k;
    }
    peak = std::max(peak, std::fabs(b.weight(k)));
  }
  // Weights are scaled so that the largest magnitude is exactly 1, whatever the position and
  // pickup take away.
  EXPECT_EQ(peak, 1.0f);

  // Plucked at the bridge: nothing but the noise.
  Profile silent = guitar();
  // All weights are 0 here, so there is no peak to scale by. The exact zeros below also show that
  // no NaN comes from dividing by it.
  silent.position = 0.0f;
  b.start(silent, 110.0, 0.0);
  for (std::size_t k = 1; k <= 64; ++k) EXPECT_EQ(b.weight(k), 0.0f);
  for (float x : render(b, 4800)) EXPECT_EQ(x, 0.0f);
  silent.noise_level = 0.1f;
  b.start(silent, 110.0, 0.0);
  // Skips the first control period, in which the noise is still rising, and stops at 10 ms, before
  // the pluck's short noise has died away.
  EXPECT_GT(rms(render(b, 480), 32, 480), 1e-4);
}

TEST(Partials, PitchFollowsNoteAndBend) {
  // One partial: a sine at the note, an octave up with a 12 semitone bend.
  for (float bend : {0.0f, 12.0f}) {
    Bank b(vorn_base::ProcessSpec{rate});
    Profile p = guitar();
    p.partials = 1;
    p.loss = {};
    b.start(p, 440.0, 0.0);
    b.bend = bend;
    const auto out = render(b, 4800);
    int crossings = 0;
    // A sine crosses zero twice a cycle, so 440 Hz gives about 44 crossings in these 0.05 s. One
    // crossing more or less moves the result by 10 Hz, which the tolerance of 25 allows for. The
    // first half is left out to skip the onset.
    for (std::size_t i = 2400; i + 1 < 4800; ++i) crossings += (out[i] < 0.0f) != (out[i + 1] < 0.0f);
    const double hz = crossings / 2.0 / 0.05;
    EXPECT_NEAR(hz, 440.0 * std::exp2(bend / 12.0), 25.0) << "bend " << bend;
    EXPECT_NEAR(rms(out, 2400, 4800), 0.5 / std::sqrt(2.0), 0.01);
  }
}

TEST(Partials, PluckReachesFullLevelAfterOneControlPeriod) {
  Bank b(vorn_base::ProcessSpec{rate});
  Profile p = guitar();
  p.loss = {};
  b.start(p, 220.0, 0.0);
  render(b, 32);
  // Players count from 0 and partials from 1. The 0.5 is the guitar's level; with the losses
  // cleared, the target does not sink during the period.
  EXPECT_NEAR(b.amplitude(0, 1), b.weight(1) * 0.5f, 1e-6f);
  EXPECT_NEAR(b.amplitude(0, 3), b.weight(3) * 0.5f, 1e-6f);

  // With an onset the targets rise along a smoothstep over it.
  Profile slow = p;
  slow.onset = 0.01f;  // 480 samples
  b.start(slow, 220.0, 0.0);
  std::vector<float> level;
  for (int period = 0; period < 20; ++period) {
    render(b, 32, period * 32.0 / rate);
    level.push_back(b.amplitude(0, 1));
  }
  for (std::size_t i = 1; i < level.size(); ++i) EXPECT_GE(level[i], level[i - 1]) << i;
  // level[3] is read after four periods, at most 128 of the onset's 480 samples. A smoothstep at
  // 128 / 480 ≈ 0.27 is about 0.18, under the 0.25 bound.
  EXPECT_LT(level[3], 0.25f * level.back());
  EXPECT_NEAR(level.back(), b.weight(1) * 0.5f, 1e-6f);
}

TEST(Partials, PartialsAtTheLimitGoSilentAndReturn) {
  Bank b(vorn_base::ProcessSpec{rate});
  Profile p = guitar();
  p.partials = 1;
  p.loss = {};
  b.start(p, 14000.0, 0.0);
  render(b, 64);
  EXPECT_GT(b.amplitude(0, 1), 0.1f);
  b.bend = 8.0f;  // 22.2 kHz, above 0.45 · 48 kHz
  // Two control periods give the bank time to notice the new bend and finish the ramp, so the
  // level is exactly 0. The partial stays in the bank while silent, which lets a smaller bend
  // bring it back.
  render(b, 64, 64 / rate);
  EXPECT_EQ(b.amplitude(0, 1), 0.0f);
  b.bend = 7.0f;  // 20.98 kHz, below it
  render(b, 64, 128 / rate);
  EXPECT_GT(b.amplitude(0, 1), 0.1f);
}

TEST(Partials, NoiseEnvelopes) {
  {
    Bank b(vorn_base::ProcessSpec{rate});
    Profile p = cello();
    b.start(p, 110.0, 0.0);
    render(b, 32);
    // Bow noise starts at four times its level, 0.04 here, and settles to 0.01 within the next
    // second.
    EXPECT_NEAR(b.noise_amplitude(), 4.0f * p.noise_level, 1e-5f);
    render(b, static_cast<std::size_t>(1.0 * rate), 32 / rate);
    EXPECT_NEAR(b.noise_amplitude(), p.noise_level, 1e-5f);
  }
  {
    Bank b(vorn_base::ProcessSpec{rate});
    Profile p = guitar();
    p.noise_level = 0.2f;
    b.start(p, 110.0, 0.0);
    render(b, 32);
    EXPECT_NEAR(b.noise_amplitude(), 0.2f, 1e-5f);
    // 608 samples have run after this. The last control period began at sample 576, and its target
    // is what the amplitude has reached by the end, so the expected value uses 576 / 48000 = 12 ms
    // and not 608.
    render(b, 576, 32 / rate);  // at 12 ms
    EXPECT_NEAR(b.noise_amplitude(), 0.2f * std::exp(-(576.0 / rate) / 0.012), 1e-4f);
  }
}

TEST(Partials, PlayersEnterAtTheirOnsetDelays) {
  Bank b(vorn_base::ProcessSpec{rate});
  Profile p = guitar();
  p.players = 4;
  p.stagger = 0.1f;
  b.start(p, 110.0, 0.0);
  std::size_t late = 0, early = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (b.onset_delay(i) > b.onset_delay(late)) late = i;
    if (b.onset_delay(i) < b.onset_delay(early)) early = i;
  }
  const double delay = static_cast<double>(b.onset_delay(late));
  // The rest only means something if two players are clearly apart. It also keeps delay - 0.002
  // positive for the cast to an unsigned type.
  ASSERT_GT(delay, static_cast<double>(b.onset_delay(early)) + 0.01);
  // Before its delay the late player's targets are 0 while the earliest sounds.
  const std::size_t before = static_cast<std::size_t>((delay - 0.002) * rate) / 32 * 32;
  render(b, before);
  EXPECT_EQ(b.amplitude(late, 1), 0.0f);
  EXPECT_GT(b.amplitude(early, 1), 0.0f);
  // before lies less than 128 samples ahead of the entry, so 320 more samples reach at least 192
  // past it, several control periods into the late player's sound.
  render(b, 320, static_cast<double>(before) / rate);
  EXPECT_GT(b.amplitude(late, 1), 0.0f);
}

TEST(Partials, OnePlayerIgnoresDetuneAndStagger) {
  Profile plain = cello();
  plain.players = 1;
  plain.detune = 0.0f;
  plain.stagger = 0.0f;
  Profile spread = plain;
  spread.detune = 40.0f;
  spread.stagger = 0.2f;
  Bank a(vorn_base::ProcessSpec{rate}), b(vorn_base::ProcessSpec{rate});
  a.start(plain, 98.0, 0.5);
  b.start(spread, 98.0, 0.5);
  // A lone player must get neither a pitch offset nor a delay, so the two renders match sample for
  // sample.
  EXPECT_EQ(vorn_test::first_difference<float>(render(a, 9600, 0.5), render(b, 9600, 0.5)), std::nullopt);
}

TEST(Partials, SameNoteSameSamples) {
  auto pool = Pool::create(2, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(pool.has_value());
  Profile p = cello();
  p.players = 4;
  (*pool)[0].start(p, 147.0, 2.0);
  (*pool)[1].start(p, 147.0, 2.0);
  const auto a = render((*pool)[0], 9600, 2.0, 2.1);
  const auto b = render((*pool)[1], 9600, 2.0, 2.1);
  EXPECT_EQ(vorn_test::first_difference<float>(a, b), std::nullopt);
  // Two silent banks would also match, so this makes sure the note is heard, even after its
  // release at sample 4800.
  EXPECT_GT(rms(a, 4800, 9600), 1e-3);
  (*pool)[0].start(p, 147.0, 2.0);
  // Restarting a used bank must clear everything the first note left behind, the release flag
  // included. Random choices may depend on the note but not on the bank or its past.
  EXPECT_EQ(vorn_test::first_difference<float>(a, render((*pool)[0], 9600, 2.0, 2.1)), std::nullopt);
}

TEST(Partials, ReleaseLawFadesThePluck) {
  Bank b(vorn_base::ProcessSpec{rate});
  b.start(guitar(), 196.0, 0.0);
  const auto out = render(b, 24000, 0.0, 0.1);
  const double before = rms(out, 3600, 4800);
  const double after = rms(out, 20000, 24000);
  // Release and held losses over ~0.33 s: e^(-8 · 0.33) · e^(-1.5 · 0.33) ≈ 0.04.
  EXPECT_LT(after, 0.1 * before) << before << " → " << after;
  Bank held(vorn_base::ProcessSpec{rate});
  held.start(guitar(), 196.0, 0.0);
  const auto ring = render(held, 24000);
  // Same stretch without a release: the release alone costs about e^(8 · 0.33) ≈ 14 times, so a
  // factor of 3 leaves ample room.
  EXPECT_GT(rms(ring, 20000, 24000), 3.0 * after);
}
