/*
 * Drives a Bank of open strings through tuning, damping, waking, overload and ringing out, then
 * holds its block path to its frame path bit for bit. Tests build keys with key, turn them into
 * Tables with tables, and tune a bank to those. The bank keeps the address of the Tables it was
 * tuned to, so they stay in a named local while it is in use. The pedal and the voiced flags are
 * plain fields that update turns into string coefficients, while process consumes the input.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/voices/src/resonator_piano/open_strings.h"
#include "test-support/src/alloc_guard.h"

namespace rp = vorn_dsp::resonator_piano;
using vorn_dsp::open_strings::Bank;

namespace {

// Gives each partial two strings, the second 0.5 Hz sharp, louder and slower to decay. The tests
// count on the bank taking that second one, so a 261.6 Hz partial rings at 262.1 Hz with a decay
// rate of 6.907755 / 4, or about 1.73 per second.
rp::Key key(std::uint8_t midi, std::vector<float> partial_hz, bool damped = false) {
  rp::Key k;
  k.midi = midi;
  for (float hz : partial_hz) {
    rp::Partial p;
    p.hz = hz;
    p.strings = {{0.0f, 2.0f, 0.5f, 0.0f}, {0.5f, 4.0f, 1.0f, 0.0f}};
    k.partials.push_back(p);
  }
  if (damped) {
    k.damper.damped = true;
    // One rate for each partial, added to the string's own decay while the damper rests on it.
    k.damper.partial_rates.assign(partial_hz.size(), 12.0f);
    k.damper.landing_s = 0.01f;
  }
  return k;
}

rp::Tables tables(std::vector<rp::Key> keys) {
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

}  // namespace

// Strings follow the order in which the keys were given, not their pitch: indices 0 to 2 belong to
// key 60 and index 3 to key 21.
TEST(OpenStrings, TuningPicksTheLowPartials) {
  const auto t = tables({key(60, {261.6f, 523.2f, 784.8f, 6000.0f, 7000.0f}), key(21, {27.5f})});
  Bank bank(vorn_base::ProcessSpec{48000.0});
  bank.tune(t);
  ASSERT_EQ(bank.count(), 4u);  // 6000 Hz ends key 60 at 48 kHz (limit 5000)
  EXPECT_EQ(bank.key(0), 60);
  EXPECT_EQ(bank.key(3), 21);
  EXPECT_FLOAT_EQ(bank.decay(0), 6.907755f / 4.0f);  // the louder, later string
  EXPECT_EQ(bank.key_damped[60], 1);                  // no damper data counts as damped
  EXPECT_EQ(bank.damping(0), 30.0f);
  EXPECT_EQ(bank.tables(), &t);

  // At a low sample rate the limit follows the rate instead of staying at 5000 Hz. The 3500 Hz
  // partial passes and the one at 3600 Hz does not, which leaves two strings.
  Bank low(vorn_base::ProcessSpec{8000.0});
  const auto t2 = tables({key(60, {1000.0f, 3500.0f, 3600.0f})});
  low.tune(t2);
  EXPECT_EQ(low.count(), 2u);  // limit 0.45 × 8000 = 3600
}

// 110 keys of five partials ask for 550 strings, so the bank must stop partway through a key: 105
// whole keys fill 525 places and key 105 gets the last three.
TEST(OpenStrings, StopsAt528Strings) {
  std::vector<rp::Key> keys;
  for (int m = 0; m < 110; ++m) keys.push_back(key(static_cast<std::uint8_t>(m), {50, 100, 150, 200, 250}));
  const auto t = tables(std::move(keys));
  Bank bank(vorn_base::ProcessSpec{48000.0});
  bank.tune(t);
  EXPECT_EQ(bank.count(), 528u);
  EXPECT_EQ(bank.key(527), 105);  // the third of key 105's five strings
}

TEST(OpenStrings, PedalAndVoicesSetTheDamping) {
  const auto t = tables({key(60, {261.6f}, true), key(64, {329.6f})});
  Bank bank(vorn_base::ProcessSpec{48000.0});
  bank.tune(t);
  // The pedal reaches the coefficients through update, so it has to run after each change and
  // before the read.
  const auto damped_a = [&](float pedal) {
    bank.pedal = pedal;
    bank.update();
    return bank.coefficient_a(0);
  };
  const float rate = 48000.0f;
  // The factor by which a string shrinks in one frame when it decays at r per second. The
  // coefficient under test is this radius times the cosine of the string's angle per frame.
  const auto radius = [&](float r) { return static_cast<float>(std::exp(-static_cast<double>(r) / rate)); };
  EXPECT_FLOAT_EQ(damped_a(0.0f) / radius(bank.decay(0) + 12.0f), bank.coefficient_a(0) / radius(bank.decay(0) + 12.0f));
  EXPECT_NEAR(damped_a(0.0f), std::cos(2.0 * M_PI * 262.1 / 48000.0) * radius(bank.decay(0) + 12.0f), 1e-6);
  // A pedal of 0.15 already lifts the damper fully, leaving the string's own decay. Half of that,
  // 0.075, leaves half the damper's rate, 6 of 12.
  EXPECT_NEAR(damped_a(0.15f), std::cos(2.0 * M_PI * 262.1 / 48000.0) * radius(bank.decay(0)), 1e-6);
  EXPECT_NEAR(damped_a(0.075f), std::cos(2.0 * M_PI * 262.1 / 48000.0) * radius(bank.decay(0) + 6.0f), 1e-6);
  // A key marked as voiced is damped hard even with the pedal down. The added 69 per second takes
  // the open string down by 60 dB in about a tenth of a second.
  bank.voiced[60] = 1;
  EXPECT_NEAR(damped_a(1.0f), std::cos(2.0 * M_PI * 262.1 / 48000.0) * radius(bank.decay(0) + 69.0f), 1e-6);
}

TEST(OpenStrings, IdleBankCostsNothingAndNaNWakesIt) {
  const auto t = tables({key(60, {261.6f})});
  Bank bank(vorn_base::ProcessSpec{48000.0});
  bank.level = 1.0f;
  bank.tune(t);
  VORN_EXPECT_NO_ALLOC({
    EXPECT_EQ(bank.process(), (std::pair<float, float>{0.0f, 0.0f}));
    EXPECT_FALSE(bank.busy);
    bank.input = std::nanf("");
    bank.process();
    EXPECT_TRUE(bank.busy);
  });
}

// Inputs past a float's range leave no frame that is not finite, and the
// strings ring again from rest once the input is sane.
TEST(OpenStrings, OverdrivenStringsFallSilentAndRingAgain) {
  const auto t = tables({key(40, {82.4f, 164.8f}), key(52, {164.8f})});
  Bank bank(vorn_base::ProcessSpec{48000.0});
  bank.level = 1.0f;
  bank.tune(t);
  bank.pedal = 1.0f;
  bank.update();
  // The same bank takes all four inputs in turn, so each starts from whatever the last one left.
  // 3e38 is itself finite, just under a float's largest value of about 3.4e38, but sums built on
  // it need not be.
  for (const float x : {3e38f, -3e38f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    for (int i = 0; i < 64; ++i) {
      bank.input = x;
      const auto [l, r] = bank.process();
      EXPECT_TRUE(std::isfinite(l) && std::isfinite(r)) << x << " frame " << i;
    }
  }
  bank.input = 0.5f;
  double sum = 0.0;
  for (int i = 0; i < 480; ++i) {
    const auto [l, r] = bank.process();
    ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
    sum += std::fabs(l) + std::fabs(r);
  }
  // Finite frames alone would also come from a bank that had gone silent for good, so some sound
  // is required too.
  EXPECT_GT(sum, 0.0);
}

TEST(OpenStrings, RingsPannedAndFallsSilent) {
  // Keys from the two ends of the keyboard, so that both channels get sound whichever way the
  // panning runs.
  const auto t = tables({key(21, {55.0f}), key(108, {4186.0f})});
  Bank bank(vorn_base::ProcessSpec{48000.0});
  bank.level = 1.0f;
  bank.tune(t);
  bank.pedal = 1.0f;
  bank.update();
  bank.input = 1.0f;
  double left = 0, right = 0;
  for (int i = 0; i < 4800; ++i) {
    const auto [l, r] = bank.process();
    left += std::fabs(l);
    right += std::fabs(r);
  }
  EXPECT_GT(left, 0.0);
  EXPECT_GT(right, 0.0);
  // Silence after the ring: updates with the renderer's count above 1 end the business.
  bank.pedal = 0.0f;
  // Marking every key as voiced applies the strong damping to all strings, which shortens the
  // wait.
  bank.voiced.fill(1);
  // The cap of 20000 updates, 640000 frames, turns a bank that never goes idle into a failed check
  // instead of an endless loop.
  for (int u = 0; u < 20000 && bank.busy; ++u) {
    for (int i = 0; i < 32; ++i) bank.process();
    bank.silent_updates += 1;
    bank.update();
  }
  EXPECT_FALSE(bank.busy);
  bank.clear();
  EXPECT_FALSE(bank.assignment.has_value());
}

// A run through process_block gives the frames, the sounding frames and the
// state that process gives frame by frame, bit for bit, from a busy or an
// idle bank, with inputs too faint to wake it, and lengths past one inner run.
TEST(OpenStrings, BlocksMatchFrameByFrame) {
  std::vector<rp::Key> keys;
  for (int m = 40; m < 52; ++m) {
    const auto n = static_cast<float>(m - 39);
    keys.push_back(key(static_cast<std::uint8_t>(m), {55.0f * n, 90.0f * n}));
  }
  const auto t = tables(std::move(keys));  // 24 strings: three groups
  struct Case {
    const char* name;
    bool busy;
    std::vector<float> inputs;
  };
  // The smallest float above zero. It is not equal to zero, so its frame counts as sounding, yet
  // half of it rounds to 0 and the strings stay at rest.
  constexpr float faint = 1e-45f;  // times the level rounds to 0
  const std::vector<Case> cases = {
      {"idle, no input", false, std::vector<float>(20, 0.0f)},
      {"idle, faint then real input", false, {0.0f, faint, 0.0f, -0.0f, faint, 0.5f, 0.0f, 0.0f, -0.25f, 0.0f}},
      {"idle, woken late in a long run", false, [&] {
         std::vector<float> v(70, 0.0f);
         v[3] = faint;
         v[40] = 0.3f;
         v[69] = -0.1f;
         return v;
       }()},
      {"busy, 100 frames", true, [] {
         std::vector<float> v(100, 0.0f);
         for (std::size_t i = 0; i < v.size(); i += 7) v[i] = 0.01f * static_cast<float>(i) - 0.3f;
         return v;
       }()},
      {"busy, one frame", true, {0.0f}},
      {"idle, a NaN wakes it", false, {0.0f, std::nanf(""), 0.0f}},
      {"busy, driven past a float's range mid-run", true, {0.2f, 3e38f, 3e38f, 0.0f, 0.5f, 0.0f, 0.0f, -0.5f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bank frames(vorn_base::ProcessSpec{48000.0}), blocks(vorn_base::ProcessSpec{48000.0});
    for (Bank* b : {&frames, &blocks}) {
      b->level = 0.5f;
      b->tune(t);
      b->pedal = 1.0f;
      b->update();
      if (c.busy) {
        b->input = 1.0f;
        b->process();
      }
      // A count other than zero, so that a path which resets or keeps it differently from the
      // other shows up below.
      b->silent_updates = 3;
    }
    std::vector<vorn_base::Frame> want(c.inputs.size()), got(c.inputs.size());
    std::vector<std::uint8_t> want_sounded(c.inputs.size()), sounded(c.inputs.size());
    for (std::size_t f = 0; f < c.inputs.size(); ++f) {
      frames.input = c.inputs[f];
      // The caller's rule for the frame path: process runs if the bank is busy or the input is not
      // zero. A negative zero equals zero and wakes nothing, while a NaN does count.
      want_sounded[f] = frames.busy || frames.input != 0.0f ? 1 : 0;
      if (want_sounded[f] != 0) {
        const auto [l, r] = frames.process();
        want[f] = {l, r};
      }
      frames.input = 0.0f;
    }
    VORN_EXPECT_NO_ALLOC(blocks.process_block(c.inputs, got, sounded));
    EXPECT_EQ(sounded, want_sounded);
    for (std::size_t f = 0; f < c.inputs.size(); ++f) {
      // Where no frame sounds, only the flag in sounded is compared, not what the block left in
      // its output.
      if (want_sounded[f] == 0) continue;
      // Comparing bits tells 0 from -0 and lets equal NaNs match, which a float comparison would
      // not. The cast needs a Frame to be exactly 64 bits.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[f]), std::bit_cast<std::uint64_t>(want[f])) << "frame " << f;
    }
    EXPECT_EQ(blocks.busy, frames.busy);
    EXPECT_EQ(blocks.silent_updates, frames.silent_updates);
    EXPECT_EQ(blocks.input, 0.0f);
    // Equal output could still hide strings that have drifted apart, so each string's state is
    // compared as well.
    for (std::size_t i = 0; i < frames.count(); ++i) {
      const auto [fre, fim] = frames.state(i);
      const auto [bre, bim] = blocks.state(i);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(bre), std::bit_cast<std::uint32_t>(fre)) << "string " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(bim), std::bit_cast<std::uint32_t>(fim)) << "string " << i;
    }
  }
}
