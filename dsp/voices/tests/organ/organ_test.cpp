/*
 * Checks the organ's wheels and key contacts against values worked out independently in the tests.
 * Wheels are created for a sample rate, stepped one frame per advance, and read through arrays of
 * phasors, values and leakage; the leakage is derived from the values, so both must describe the
 * same frame. Contacts is a plain timing record whose gate turns time since the onset and time
 * since the release into a gain. State::gate must return the same bits while it keeps progress
 * between frames. Many comparisons are exact, so even reordering float operations can fail them.
 */
#include "dsp/voices/src/organ/organ.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/seed.h"
#include "test-support/src/alloc_guard.h"

using namespace vorn_dsp::organ;

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

TEST(OrganWheels, StartAtTheSameSeededPhasesAtEveryRate) {
  const Wheels reference = Wheels::create(vorn_base::ProcessSpec{48000.0});
  std::uint32_t s = phase_seed;
  for (std::size_t i = 0; i < wheel_count; ++i) {
    // The state is stepped before use, so wheel 0 takes the first output after phase_seed and each
    // wheel one further output. Adding or skipping a draw would shift the phase of every later
    // wheel.
    s = vorn_base::xorshift32(s);
    // Dividing by 2^32 - 1 maps the largest draw to exactly 2π. The exact comparisons below depend
    // on this order, divide and then multiply.
    const double phi = static_cast<double>(s) / 4294967295.0 * two_pi;
    ASSERT_EQ(reference.phasor_re()[i], std::cos(phi)) << "wheel " << i;
    ASSERT_EQ(reference.phasor_im()[i], std::sin(phi)) << "wheel " << i;
    ASSERT_EQ(reference.value()[i], static_cast<float>(std::sin(phi))) << "wheel " << i;
  }
  for (const double rate : {8000.0, 44100.0, 96000.0, 384000.0}) {
    const Wheels w = Wheels::create(vorn_base::ProcessSpec{rate});
    for (std::size_t i = 0; i < wheel_count; ++i) {
      ASSERT_EQ(w.phasor_re()[i], reference.phasor_re()[i]) << rate << " Hz, wheel " << i;
      ASSERT_EQ(w.phasor_im()[i], reference.phasor_im()[i]) << rate << " Hz, wheel " << i;
    }
    // Wheel 45 lies 45 semitones above wheel 0: 32.703 · 2^(45/12) = 440 Hz. Even at 8 kHz its
    // step is about 0.35 rad, far below π, so atan2 returns it without wrapping.
    const double angle = std::atan2(w.rotation_sin()[45], w.rotation_cos()[45]);
    EXPECT_NEAR(angle, two_pi * 440.0 / rate, 1e-15) << rate << " Hz";
    EXPECT_EQ(w.frames_since_normalise(), 0u);
  }
  EXPECT_DOUBLE_EQ(wheel_hz(0), 32.70319566257483);
  EXPECT_NEAR(wheel_hz(90), 5919.91, 0.01);
}

// The leakage of every wheel, summed in the stated order from the values.
void expect_leakage(const Wheels& w) {
  const auto v = w.value();
  for (std::size_t i = 0; i < wheel_count; ++i) {
    // Float addition rounds at each step, so lower neighbour, upper neighbour, upper partner,
    // lower partner must be added in this order for the sums to match exactly.
    float sum = 0.0f;
    if (i > 0) sum += v[i - 1];
    if (i < 90) sum += v[i + 1];
    if (i <= 42) sum += v[i + 48];
    if (i >= 48) sum += v[i - 48];
    ASSERT_EQ(w.leak()[i], sum) << "wheel " << i;
  }
  // These five wheels have no partner: 43 + 48 = 91 is past the last wheel and 47 - 48 is below
  // the first, so only the neighbours remain.
  for (std::size_t i = 43; i <= 47; ++i) EXPECT_EQ(w.leak()[i], v[i - 1] + v[i + 1]) << "wheel " << i;
  EXPECT_EQ(w.leak()[0], v[1] + v[48]);
  EXPECT_EQ(w.leak()[90], v[89] + v[42]);
}

TEST(OrganWheels, LeakageSumsNeighboursAndTheCompartmentPartner) {
  Wheels w = Wheels::create(vorn_base::ProcessSpec{44100.0});
  // The leakage has to be filled in by create, since a voice may read it before the first advance.
  expect_leakage(w);
  for (int n = 0; n < 333; ++n) w.advance();
  expect_leakage(w);
}

TEST(OrganWheels, TurnAtTheirPitchAndRenormaliseEvery4096Frames) {
  for (const double rate : {8000.0, 48000.0, 384000.0}) {
    Wheels w = Wheels::create(vorn_base::ProcessSpec{rate});
    const Wheels start = Wheels::create(vorn_base::ProcessSpec{rate});
    VORN_EXPECT_NO_ALLOC({
      for (std::uint32_t n = 0; n < normalise_period - 1; ++n) w.advance();
    });
    // The counter stops one short of the period here. The next advance renormalises and sets it
    // back to 0, so it never reads normalise_period.
    EXPECT_EQ(w.frames_since_normalise(), normalise_period - 1);
    w.advance();
    EXPECT_EQ(w.frames_since_normalise(), 0u);
    for (std::size_t i = 0; i < wheel_count; ++i) {
      const double length = std::hypot(w.phasor_re()[i], w.phasor_im()[i]);
      ASSERT_NEAR(length, 1.0, 1e-15) << rate << " Hz, wheel " << i;
    }
    // Ten renormalisations later every wheel still sits where a sine at its
    // pitch would be.
    const std::uint64_t frames = 11 * normalise_period + 17;
    // Counting starts at normalise_period because that many frames have already run. The loop
    // crosses ten more period ends and stops 17 frames after the last, so the values are also
    // tested between renormalisations.
    for (std::uint64_t n = normalise_period; n < frames; ++n) w.advance();
    for (const std::size_t i : {0u, 45u, 90u}) {
      const double phi0 = std::atan2(start.phasor_im()[i], start.phasor_re()[i]);
      // atan2 gives a step past π back less one full turn. That does no harm, as the step is
      // multiplied by a whole number of frames and the sine repeats every 2π.
      const double omega = std::atan2(start.rotation_sin()[i], start.rotation_cos()[i]);
      const double expected = std::sin(phi0 + static_cast<double>(frames) * omega);
      EXPECT_NEAR(w.value()[i], expected, 2e-6) << rate << " Hz, wheel " << i;
    }
    expect_leakage(w);
  }
}

TEST(OrganWheels, AdvanceRepeatsBitForBit) {
  Wheels a = Wheels::create(vorn_base::ProcessSpec{48000.0});
  Wheels b = Wheels::create(vorn_base::ProcessSpec{48000.0});
  for (int n = 0; n < 5000; ++n) {
    a.advance();
    b.advance();
  }
  for (std::size_t i = 0; i < wheel_count; ++i) {
    ASSERT_EQ(a.value()[i], b.value()[i]);
    ASSERT_EQ(a.leak()[i], b.leak()[i]);
  }
}

// Mask bits 0 and 1 make the first two contacts follow their timings. Contact 0 starts closing at
// 10 ms; bounce_after counts from there, so it springs open at 10 + 20 = 30 ms and closes again 5
// ms later. Contact 1 keeps zero delays.
Contacts closing_contacts() {
  Contacts c;
  c.mask = 0b11;
  c.press_delay.fill(0.0f);
  c.bounce_after.fill(0.0f);
  c.release_delay.fill(0.0f);
  c.press_delay[0] = 0.01f;
  c.bounce_after[0] = 0.02f;
  c.bounce = 0.005f;
  c.release_delay[0] = 0.03f;
  c.ramp = 0.002f;
  return c;
}

TEST(OrganContacts, ValidChecksEveryTimingRange) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures. They can still use nan and
    // inf because those locals are constexpr and only their values are read.
    void (*edit)(Contacts&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](Contacts&) {}, true},
      {"ramp 0", [](Contacts& c) { c.ramp = 0.0f; }, false},
      {"ramp 0.1", [](Contacts& c) { c.ramp = 0.1f; }, true},
      {"ramp above 0.1", [](Contacts& c) { c.ramp = std::nextafter(0.1f, 1.0f); }, false},
      {"ramp NaN", [](Contacts& c) { c.ramp = nan; }, false},
      {"negative zero delays", [](Contacts& c) {
         // -0.0f compares equal to 0, so a range check passes it; a test of the sign bit would
         // not.
         c.press_delay[3] = -0.0f;
         c.bounce_after[4] = -0.0f;
         c.release_delay[10] = -0.0f;
         c.bounce = -0.0f;
       }, true},
      {"delays of 1", [](Contacts& c) {
         c.press_delay.fill(1.0f);
         c.bounce_after.fill(1.0f);
         c.release_delay.fill(1.0f);
         c.bounce = 1.0f;
       }, true},
      {"press above 1", [](Contacts& c) { c.press_delay[10] = 1.01f; }, false},
      {"negative bounce_after", [](Contacts& c) { c.bounce_after[5] = -0.001f; }, false},
      {"release infinite", [](Contacts& c) { c.release_delay[0] = inf; }, false},
      {"press NaN", [](Contacts& c) { c.press_delay[7] = nan; }, false},
      {"bounce above 1", [](Contacts& c) { c.bounce = 1.5f; }, false},
      {"mask unchecked", [](Contacts& c) { c.mask = 0xFFFFFFFFu; }, true},
  };
  for (const Case& k : cases) {
    // Each case edits a fresh valid record, so a false result can only come from that one edit.
    Contacts c = closing_contacts();
    k.edit(c);
    EXPECT_EQ(c.valid(), k.valid) << k.name;
  }
}

TEST(OrganContacts, GateClosesBouncesAndOpens) {
  const Contacts c = closing_contacts();
  constexpr float held = -std::numeric_limits<float>::infinity();  // not released yet
  struct Case {
    float t;
    float u;
    float gain;
  };
  // Contact 0: closes from 10 ms over 2 ms, springs open at 30 ms, closes again
  // 5 ms later, opens 30 ms after the release.
  const Case cases[] = {
      {0.0f, held, 0.0f},    {0.011f, held, 0.5f},  {0.02f, held, 1.0f},  {0.031f, held, 0.5f},
      {0.033f, held, 0.0f},  {0.036f, held, 0.5f},  {0.04f, held, 1.0f},  {0.5f, 0.0f, 1.0f},
      {0.5f, 0.031f, 0.5f},  {0.5f, 0.05f, 0.0f},
  };
  // At 31 ms the contact is 1 ms into its 2 ms opening, hence 0.5; at 36 ms it is 1 ms into
  // closing again. With u = 31 ms the 30 ms release delay has passed by 1 ms, half the ramp. A
  // release at u = 0 changes nothing yet.
  for (const Case& k : cases) {
    EXPECT_NEAR(c.gate(0, k.t, k.u), k.gain, 1e-4) << "t " << k.t << ", u " << k.u;
  }
  // Contact 1 switches at once with zero delays; contact 2's bit is clear.
  EXPECT_EQ(c.gate(1, 0.0f, held), 0.0f);
  // A clear mask bit gives a gain of 1 both at the onset and long after the release.
  EXPECT_EQ(c.gate(2, 0.0f, held), 1.0f);
  EXPECT_EQ(c.gate(2, 0.5f, 1.0f), 1.0f);
}

// A voice stops working out a contact's gate once it has closed for good;
// frame by frame at 48 kHz through the press, the bounce, the hold and the
// release (and released before the bounce is over), every gain must be the
// contact's own, bit for bit, for every source slot.
TEST(OrganContacts, VoiceGateMatchesTheContactsFrameByFrame) {
  const Contacts c = closing_contacts();
  struct Case {
    const char* name;
    double release;  // seconds after the onset
  };
  const Case cases[] = {{"held", 1e9}, {"released while held", 0.3}, {"released mid bounce", 0.032}};
  for (const Case& k : cases) {
    // The voice remembers contacts that have closed, so every case needs a new State and must run
    // forward in time.
    State voice;
    voice.contacts = c;
    for (int n = 0; n < 48000 / 2; ++n) {
      const double t = static_cast<double>(n) / 48000.0;
      const auto tf = static_cast<float>(t);
      // The subtraction is done in double and narrowed once, and both gates get the same u. The
      // release at 32 ms falls inside the bounce, which lasts from 30 to 35 ms.
      const float u = t < k.release ? -std::numeric_limits<float>::infinity() : static_cast<float>(t - k.release);
      // The bound is inclusive: index contact_count, one past the last contact, must be accepted
      // by both gates too.
      for (std::size_t i = 0; i <= contact_count; ++i) {
        const float want = c.gate(i, tf, u);
        const float got = voice.gate(i, tf, u);
        // Comparing bits tells -0 from 0, which a float comparison would let through.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
            << k.name << ": source " << i << ", frame " << n;
      }
    }
  }
}

}  // namespace
