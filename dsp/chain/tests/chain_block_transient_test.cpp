/*
 * Exercises a transient shaper whose gain comes from an attack setting and a sustain setting, both
 * in dB. The tests build a processor with make(), feed it tones, silence or very faint input, and
 * check either the audio or the gain read back after each frame. Gain is state carried from frame
 * to frame, so gains() must read it straight after the process() call it belongs to, and two
 * processors can be compared only from the same starting state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/transient.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::transient::Transient;
using namespace vorn_test::chain_block;

Transient make(double attack_db, double sustain_db, double rate = 48000.0, double speed = 0.012, double release = 0.25) {
  // The order matters: set() later addresses these same positions, so index 0 is the attack gain
  // and index 2 the speed.
  const std::vector<double> v{attack_db, sustain_db, speed, release, 1.0};
  return Transient(v, vorn_base::ProcessSpec{rate});
}

// The gain in dB after each frame of `in`.
std::vector<double> gains(Transient& t, const Frames& in) {
  std::vector<double> g;
  for (auto f : in) {
    t.process(f[0], f[1]);
    g.push_back(t.gain_db());
  }
  return g;
}

TEST(ChainTransient, NeutralSettingsPassAudioBitForBit) {
  Transient t = make(0.0, 0.0);
  Frames in = sine(4800, 440.0, 48000.0, 0.8);
  // One NaN on the right must neither disturb the left sample of that frame nor linger in any
  // state, since all later frames are still compared exactly. The right sample itself is skipped
  // below because NaN never equals itself.
  in[100] = {0.0f, NAN};
  const Frames out = render(t, in);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out[i][0], in[i][0]) << "frame " << i;
    if (i != 100) {
      ASSERT_EQ(out[i][1], in[i][1]) << "frame " << i;
    }
  }
}

TEST(ChainTransient, AttackAndSustainFollowTheEnvelope) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    Transient t = make(6.0, -12.0, rate);
    const auto n = static_cast<std::size_t>(rate);
    Frames in = sine(n / 2, 1000.0, rate, 0.5);
    const Frames tail = silence(n / 2);
    in.insert(in.end(), tail.begin(), tail.end());
    const std::vector<double> g = gains(t, in);
    // Onset: close to +6 dB within a few milliseconds.
    double onset_max = 0.0;
    // n / 100 frames are the first 10 ms, 480 of them at 48 kHz.
    for (std::size_t i = 0; i < n / 100; ++i) onset_max = std::max(onset_max, g[i]);
    EXPECT_GT(onset_max, 5.0) << "rate " << rate;
    // Steady tone: back near 0 dB.
    EXPECT_NEAR(g[n / 2 - 1], 0.0, 0.5) << "rate " << rate;
    // After the tone stops the sustain cut reaches about -12 dB.
    double decay_min = 0.0;
    for (std::size_t i = n / 2; i < n; ++i) decay_min = std::min(decay_min, g[i]);
    EXPECT_LT(decay_min, -11.5) << "rate " << rate;
    // The cut may approach the setting but not pass it; 1e-9 only absorbs rounding.
    EXPECT_GE(decay_min, -12.0 - 1e-9) << "rate " << rate;
  }
}

TEST(ChainTransient, InputsBelowMinus120DbAskForNothing) {
  Transient t = make(18.0, -18.0);
  // 9e-7 is about -120.9 dB, just under the limit. Mixing in exact zeros gives the detector
  // changes it could react to, and the 18 dB settings would make any reaction plain.
  Frames in(2000, {9e-7f, -9e-7f});
  for (std::size_t i = 0; i < in.size(); i += 7) in[i] = {0.0f, 0.0f};
  const Frames out = render(t, in);
  EXPECT_EQ(t.gain_db(), 0.0);
  EXPECT_FALSE(first_difference(in, out).has_value());
}

TEST(ChainTransient, SpeedActsAtOnceAndAttackGlides) {
  // A shorter speed lets the slow follower catch up sooner: the boost ends earlier.
  auto boost_frames = [](double speed) {
    Transient t = make(6.0, 0.0, 48000.0, speed);
    const std::vector<double> g = gains(t, sine(9600, 1000.0, 48000.0, 0.5));
    std::size_t n = 0;
    for (const double v : g) n += v > 1.0;
    return n;
  };
  EXPECT_LT(boost_frames(0.002), boost_frames(0.05));

  Transient a = make(0.0, 0.0);
  Transient b = make(0.0, 0.0);
  b.set(2, 0.03);
  a.set(2, 0.03);
  a.set(0, 12.0);
  const Frames in = sine(480, 1000.0, 48000.0, 0.5);
  const std::vector<double> ga = gains(a, in);
  // 10 ms into a 20 ms glide towards 12 dB the attack gain is well short of it.
  double most = 0.0;
  for (const double v : ga) most = std::max(most, v);
  EXPECT_GT(most, 1.0);
  EXPECT_LT(most, 8.0);
}

TEST(ChainTransient, ResetMatchesFreshAndFramesDoNotAllocate) {
  Transient fresh = make(6.0, -6.0);
  Transient used = make(6.0, -6.0);
  const Frames in = sine(4800, 220.0, 48000.0, 0.7);
  {
    vorn_test::NoAllocScope guard;
    // The frame is taken by copy because process() writes its result into its arguments, and the
    // input is rendered again below.
    for (auto f : in) used.process(f[0], f[1]);
    // This writes the value already held, so it tests set() under the guard without making the
    // settings differ from the fresh processor's.
    used.set(0, 6.0);
  }
  used.reset();
  EXPECT_FALSE(first_difference(render(fresh, in), render(used, in)).has_value());
  EXPECT_TRUE(used.rests());
  EXPECT_EQ(used.tail_frames(), 512u);
}

}  // namespace
