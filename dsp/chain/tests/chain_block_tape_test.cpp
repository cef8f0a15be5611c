/*
 * Exercises the tape block: its delay lines, the wandering read position, hiss, dropouts and
 * saturation, plus the latency and tail it reports. Each test builds a deck through make(),
 * switching off the effects that would blur what it measures. Hiss follows the input through an
 * envelope that holds and then falls, so the deck comes to rest some time after the sound ends.
 * The random parts come from a seed, which lets two decks be compared bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/chain/src/tape.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::tape::Tape;
using namespace vorn_test::chain_block;

// Named defaults let a test state just the settings it changes. The 30 dB default leaves
// saturation bypassed.
struct Settings {
  double wow = 0.08;
  double wow_rate = 0.55;
  double flutter = 0.03;
  double flutter_rate = 7.0;
  double drift = 0.3;
  double bump_db = 1.5;
  double bump_hz = 85.0;
  double hf_loss = 16000.0;
  double hiss_db = -96.0;
  double age = 0.0;
  double saturation_db = 30.0;
};

Tape make(Settings s, std::uint64_t seed = 3, double rate = 48000.0) {
  // The order here is the block's parameter order, which set() indexes as well: index 0 is wow.
  const std::vector<double> v{s.wow,     s.wow_rate, s.flutter, s.flutter_rate, s.drift,         s.bump_db,
                              s.bump_hz, s.hf_loss,  s.hiss_db, s.age,          s.saturation_db, 1.0};
  return Tape(v, seed, vorn_base::ProcessSpec{rate});
}

TEST(ChainTape, LinesAndTails) {
  struct Case {
    double rate;
    std::size_t len;
  };
  for (const Case c : {Case{8000.0, 1024}, Case{44100.0, 4096}, Case{48000.0, 4096}, Case{96000.0, 8192},
                       Case{384000.0, 32768}})
    EXPECT_EQ(make({}, 3, c.rate).left_line().len(), c.len) << c.rate;
  Tape t = make({});
  // 1.6 s of release + 1.5 s hold + the sweep reach.
  EXPECT_EQ(t.tail_frames(), 76800u + 72000u + 3682u);
  t.release_sources();
  // Releasing the sources drops the 1.5 s hold and cuts the release from 1.6 s to 0.16 s; the
  // sweep reach of 3682 frames stays.
  EXPECT_EQ(t.tail_frames(), 7680u + 3682u);
}

TEST(ChainTape, SilenceInExactSilenceOutAndRestsAtOnce) {
  Tape t = make({});
  EXPECT_TRUE(t.rests());
  const Frames out = render(t, silence(48000));
  // Hiss is set to -96 dB here, yet nothing may leak out: without a signal its envelope stays
  // closed.
  EXPECT_EQ(peak(out), 0.0);
  EXPECT_TRUE(t.rests());
}

TEST(ChainTape, LatencyAlignsTheDryPathAtPartialMix) {
  // Without wow and flutter the wet path is two frames late. Mixed half and
  // half with an undelayed dry signal, 12 kHz at 48 kHz would cancel; with the
  // dry path delayed by the reported latency the two add.
  const double rate = 48000.0;
  Tape t = make({.wow = 0.0, .flutter = 0.0, .bump_db = 0.0, .hf_loss = 22000.0, .hiss_db = -120.0});
  ASSERT_EQ(t.latency(), 2u);
  const Frames in = sine(9600, 12000.0, rate, 0.5, 0.3);
  const Frames wet = render(t, in);
  Frames aligned = in, unaligned = in;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The first two frames have no delayed input yet and take zero.
    const float dry = i >= t.latency() ? in[i - t.latency()][0] : 0.0f;
    aligned[i][0] = 0.5f * dry + 0.5f * wet[i][0];
    unaligned[i][0] = 0.5f * in[i][0] + 0.5f * wet[i][0];
  }
  const double wet_level = tone_amplitude(wet, 4800, 12000.0, rate);
  // At 12 kHz a period is four frames, so two frames are half a turn. Aligned, the halves add to
  // 0.5 * 0.5 plus half the wet level; unaligned, they subtract. Measuring from frame 4800 skips
  // the filters' settling.
  EXPECT_NEAR(tone_amplitude(aligned, 4800, 12000.0, rate), 0.25 + 0.5 * wet_level, 0.05);
  EXPECT_LT(tone_amplitude(unaligned, 4800, 12000.0, rate), 0.5 * std::fabs(0.5 - wet_level) + 0.05);
}

TEST(ChainTape, DropoutsNeedAge) {
  Tape young = make({});
  // Equality is exact: at age 0 the gain must be one and not merely close, over ten seconds of
  // frames.
  for (int i = 0; i < 480000; ++i) ASSERT_EQ(young.dropout_gain(), 1.0) << "frame " << i;
  Tape old = make({.age = 1.0});
  double lowest = 1.0;
  for (int i = 0; i < 48000 * 30; ++i) lowest = std::min(lowest, old.dropout_gain());
  EXPECT_LT(lowest, 0.85);
  // Dropouts dip but do not mute; the gain never goes below a quarter.
  EXPECT_GE(lowest, 0.25);
}

TEST(ChainTape, HissFollowsTheSignal) {
  const double rate = 48000.0;
  Tape t = make({.wow = 0.0, .flutter = 0.0, .hiss_db = -40.0});
  Frames in = sine(4800, 1000.0, rate, 0.1);
  render(t, in);
  EXPECT_GT(t.hiss_envelope(), 0.9);
  // The envelope holds for 1.5 s, then needs another 1.5 s to fall 60 dB to 0.001, so 3.6 s leaves
  // a margin of 0.6 s.
  const Frames tail = render(t, silence(static_cast<std::size_t>(3.6 * rate)));
  // Frames 24000 to 60000 are 0.5 to 1.25 s into the silence, well inside the hold.
  EXPECT_GT(rms(Frames(tail.begin() + 24000, tail.begin() + 60000), 0), 0.003) << "held 1.5 s";
  EXPECT_EQ(t.hiss_envelope(), 0.0) << "falls 40 dB per second and stops below 0.001";
  EXPECT_EQ(peak(Frames(tail.end() - 4800, tail.end())), 0.0);
  // The rests test follows once the filters have drained.
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 48000 && !t.rests(); ++i) {
      float l = 0.0f, r = 0.0f;
      t.process(l, r);
    }
  });
  EXPECT_TRUE(t.rests());
}

TEST(ChainTape, SaturationBypassAtItsTop) {
  const Frames in = sine(4800, 440.0, 48000.0, 0.9);
  Tape off = make({.wow = 0.0, .flutter = 0.0, .hiss_db = -120.0, .saturation_db = 30.0});
  Tape plain = make({.wow = 0.0, .flutter = 0.0, .hiss_db = -120.0, .saturation_db = 30.0});
  Tape on = make({.wow = 0.0, .flutter = 0.0, .hiss_db = -120.0, .saturation_db = 29.999});
  Tape hard = make({.wow = 0.0, .flutter = 0.0, .hiss_db = -120.0, .saturation_db = -20.0});
  const Frames a = render(off, in);
  // Two decks with the same settings and seed must match first, so that the difference found next
  // can be put down to the saturation setting.
  EXPECT_FALSE(first_difference(a, render(plain, in)).has_value());
  EXPECT_TRUE(first_difference(a, render(on, in)).has_value()) << "29.999 engages the emphasis stage";
  // A level of -20 dBFS is 0.1 of full scale. The first 2400 frames are left out so that the onset
  // does not count.
  EXPECT_LT(peak(render(hard, in), 2400), 0.3) << "-20 dBFS saturates a 0.9 sine";
}

TEST(ChainTape, SeedsRepeatAndDiffer) {
  const Frames in = sine(48000, 440.0, 48000.0, 0.5);
  // Strong wow, drift, hiss and full age bring the seeded parts into the output, where a different
  // seed can show.
  const Settings s{.wow = 1.0, .flutter = 0.3, .drift = 1.0, .hiss_db = -60.0, .age = 1.0};
  Tape a = make(s, 9);
  Tape b = make(s, 9);
  Tape c = make(s, 10);
  const Frames oa = render(a, in);
  EXPECT_FALSE(first_difference(oa, render(b, in)).has_value());
  EXPECT_TRUE(first_difference(oa, render(c, in)).has_value());
}

TEST(ChainTape, DepthChangesGlide) {
  // A step of wow from 0 to 2 % moves the read at most 0.0005 samples per
  // frame at first; a jump to the new depth (about 278 samples) would show as
  // a step in a rising ramp.
  Tape t = make({.wow = 0.0, .flutter = 0.0, .drift = 0.0, .bump_db = 0.0, .hiss_db = -120.0});
  Frames out(24000);
  // On a ramp of 1e-4 per frame, a read that moves by x samples shifts the output by x * 1e-4. The
  // 1e-5 tolerance thus allows 0.1 sample per frame, while a jump of 278 samples would show as
  // 0.0278.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {static_cast<float>(i) * 1e-4f, 0.0f};
  for (std::size_t i = 0; i < 4800; ++i) t.process(out[i][0], out[i][1]);
  t.set(0, 2.0);
  for (std::size_t i = 4800; i < out.size(); ++i) t.process(out[i][0], out[i][1]);
  // Checking starts before the change at frame 4800, so the moment of the change is covered too.
  for (std::size_t i = 4000; i < out.size(); ++i)
    ASSERT_NEAR(out[i][0] - out[i - 1][0], 1e-4, 1e-5) << "frame " << i;
}

TEST(ChainTape, IdleKeepsTheClocks) {
  const Settings s{.wow = 1.0, .flutter = 0.3, .age = 1.0};
  Tape a = make(s);
  Tape b = make(s);
  // One deck processes silence while the other only idles. Equal output afterwards means idle()
  // moves the modulation and random state on just as a processed frame does; otherwise a rest
  // would shift the wow that follows.
  process_and_idle(a, b, 30000);
  const Frames in = sine(9600, 440.0, 48000.0, 0.5);
  EXPECT_FALSE(first_difference(render(a, in), render(b, in)).has_value());
}

TEST(ChainTape, ResetClearsTheLines) {
  Tape t = make({});
  render(t, sine(4800, 440.0, 48000.0, 0.5));
  t.reset();
  EXPECT_TRUE(t.left_line().is_clear());
}

}  // namespace
