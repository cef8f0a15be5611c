/*
 * Checks the amp's clipper against fixed figures, then the whole block by rendering signals
 * through it: cabinet level at 1 kHz, latency, exact silence, output level, tone controls and
 * reset. Most tests build two amps that differ in one setting and compare their output, so the
 * expected values need no model of the amp itself. The amps keep state between renders, so the
 * order of renders within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/amp.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

namespace amp = vorn_dsp::chain::amp;
using amp::Amp;
using namespace vorn_test::chain_block;

// Fields stand in the order of the amp's parameter values, so set(0, ...) moves drive_db and
// set(1, ...) moves bass.
struct Settings {
  double drive_db = 12.0, bass = 0.5, mid = 0.5, treble = 0.5, sag = 0.3, output_db = 0.0;
};

Amp make(std::uint32_t cabinet, Settings s = {}, double rate = 48000.0) {
  const std::vector<double> v{s.drive_db, s.bass, s.mid, s.treble, s.sag, s.output_db, 1.0};
  return Amp(v, cabinet, vorn_base::ProcessSpec{rate});
}

TEST(ChainAmp, ClipperFigures) {
  EXPECT_EQ(amp::soft(0.15), 0.1490074441687345);
  EXPECT_NEAR(amp::soft_integral(0.15), 4.405661841124039, 1e-15);
  // The antiderivative has a non-zero constant. Pinning its value at 0 catches a shifted version,
  // which would still have the right slope.
  EXPECT_NEAR(amp::soft_integral(0.0), 4.394449154672439, 1e-15);
  EXPECT_NEAR(amp::soft_slope(0.15), 0.9802474, 1e-7);
  EXPECT_EQ(amp::soft(3.5), 1.0);
  EXPECT_EQ(amp::soft(-7.0), -1.0);
  // The antiderivative is continuous where the clipper saturates.
  EXPECT_NEAR(amp::soft_integral(3.0), amp::soft_integral(3.0 + 1e-12), 1e-9);
}

TEST(ChainAmp, EveryCabinetPassesOneKilohertzAtUnity) {
  for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    for (const std::uint32_t cab : {amp::cabinet_combo, amp::cabinet_suitcase, amp::cabinet_bass}) {
      // The cabinet's own gain differs from 1 here, so the match below shows that it is
      // compensated rather than absent.
      EXPECT_NE(amp::cabinet_gain(cab, rate, 1000.0), 1.0);
      // Same amp with and without the cabinet: the 1 kHz fundamental matches.
      Amp with = make(cab, {.drive_db = 0.0, .sag = 0.0}, rate);
      Amp none = make(amp::cabinet_none, {.drive_db = 0.0, .sag = 0.0}, rate);
      // A tenth of a second holds 100 cycles of the tone at each of these rates.
      const auto n = static_cast<std::size_t>(rate / 10);
      const Frames in = sine(n, 1000.0, rate, 0.05);
      const double a = tone_amplitude(render(with, in), n / 2, 1000.0, rate);
      const double b = tone_amplitude(render(none, in), n / 2, 1000.0, rate);
      EXPECT_NEAR(a / b, 1.0, 1e-3) << "cabinet " << cab << " at " << rate << " Hz";
    }
    EXPECT_EQ(amp::cabinet_gain(amp::cabinet_none, rate, 1000.0), 1.0);
  }
}

TEST(ChainAmp, LatencyAndSilence) {
  for (const std::uint32_t cab : {amp::cabinet_combo, amp::cabinet_none}) {
    Amp a = make(cab);
    EXPECT_EQ(a.latency(), 128u);
    // Silence in gives exact silence out: the preamp's operating point leaves no offset.
    const Frames quiet = render(a, silence(4800));
    EXPECT_EQ(peak(quiet), 0.0) << "cabinet " << cab;
    // The same amp goes on from the silent render, so the small impulse meets a settled state.
    Frames in = silence(600);
    in[0] = {0.01f, 0.01f};
    const Frames out = render(a, in);
    std::size_t loudest = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The strict comparison keeps the earliest of equal peaks.
      if (std::fabs(out[i][0]) > std::fabs(out[loudest][0])) loudest = i;
    }
    EXPECT_GE(loudest, 128u) << "cabinet " << cab;
    // Without a cabinet the peak may trail the latency by two frames at most; a cabinet's response
    // can push it later, so only the lower bound holds there.
    if (cab == amp::cabinet_none) {
      EXPECT_LE(loudest, 130u);
    }
    // These frames end 28 short of the latency, where the output must stay under a thousandth of
    // the peak.
    for (std::size_t i = 0; i < 100; ++i) {
      EXPECT_LT(std::fabs(out[i][0]), 1e-3 * std::fabs(out[loudest][0])) << "frame " << i;
    }
  }
}

TEST(ChainAmp, OutputLevelAndToneStackKnobs) {
  const double rate = 48000.0;
  // With "none" the output gain is exactly 10^(output_db / 20).
  Amp quiet = make(amp::cabinet_none, {.output_db = -6.0});
  Amp loud = make(amp::cabinet_none, {.output_db = 0.0});
  const Frames in = sine(24000, 440.0, rate, 0.3);
  const Frames q = render(quiet, in);
  const Frames l = render(loud, in);
  const float g = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  // The factor is about 0.501. A stride of 97 frames does not line up with the tone's period of
  // about 109, so the samples fall on varied phases.
  for (std::size_t i = 0; i < q.size(); i += 97) EXPECT_NEAR(q[i][0], l[i][0] * g, 1e-6) << "frame " << i;

  // Treble raises the highs relative to the lows.
  auto tilt = [rate](double treble) {
    Amp a = make(amp::cabinet_none, {.drive_db = 0.0, .treble = treble, .sag = 0.0});
    Frames in = sine(24000, 100.0, rate, 0.02);
    const Frames hi = sine(24000, 6000.0, rate, 0.02);
    for (std::size_t i = 0; i < in.size(); ++i) in[i][0] += hi[i][0];
    const Frames out = render(a, in);
    return tone_amplitude(out, 12000, 6000.0, rate) / tone_amplitude(out, 12000, 100.0, rate);
  };
  EXPECT_GT(tilt(1.0), 2.0 * tilt(0.0));

  // Knob moves glide at control rate and restack.
  Amp a = make(amp::cabinet_none);
  const auto before = a.stack();
  a.set(1, 1.0);
  // set() alone is not enough for the comparison: a frame has to run before the stack is read
  // again, and a single one must do.
  render(a, silence(1));
  EXPECT_NE(a.stack(), before);
}

TEST(ChainAmp, ResetRestartsMakeupForTheCurrentDrive) {
  Amp fresh = make(amp::cabinet_suitcase, {.drive_db = 24.0});
  Amp used = make(amp::cabinet_suitcase, {.drive_db = 6.0});
  const double initial = used.makeup();
  used.set(0, 24.0);
  const Frames in = sine(24000, 220.0, 48000.0, 0.5);
  {
    // Covers only the processing; the input is built before it and render() is called after it,
    // since both produce Frames.
    vorn_test::NoAllocScope guard;
    for (auto f : in) used.process(f[0], f[1]);
    for (int i = 0; i < 96000; ++i) {
      float l = 0.0f;
      float r = 0.0f;
      used.process(l, r);
    }
  }
  // The makeup must come from the drive now in force, 24 dB, and not from the 6 dB the amp was
  // built with. Exact equality with a fresh amp, in makeup and then in output, shows that nothing
  // of the earlier signal survives.
  used.reset();
  EXPECT_NE(used.makeup(), initial);
  EXPECT_EQ(used.makeup(), fresh.makeup());
  const auto diff = first_difference(render(fresh, in), render(used, in));
  EXPECT_FALSE(diff.has_value()) << "first difference at " << diff.value_or(0);
  EXPECT_FALSE(used.rests());
  EXPECT_EQ(used.tail_frames(), 9856u);
}

}  // namespace
