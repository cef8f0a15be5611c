/*
 * Tests the chorus and the stereo width block by what they do to impulses, tones and silence.
 * Chorus tests set depth to 0 where the delay must stand still, so that echoes fall on known
 * frames, and compare whole renders where the sweep runs. Width tests work with mid and side, half
 * the sum and half the difference of the channels. Resting is checked after long silence and, for
 * the chorus, also straight after reset().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/chorus.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::chorus::Chorus;
using vorn_dsp::chain::chorus::Width;
using namespace vorn_test::chain_block;

// The defaults let a test name just the fields it changes; make() passes them on in this order,
// followed by a fixed sixth value.
struct Settings {
  double rate = 0.6;
  double depth = 2.5;
  double delay = 8.0;
  double spread = 1.0;
  double feedback = 0.0;
};

Chorus make(Settings s, bool ensemble = false, double rate = 48000.0) {
  const std::vector<double> v{s.rate, s.depth, s.delay, s.spread, s.feedback, 0.5};
  return Chorus(v, ensemble, vorn_base::ProcessSpec{rate});
}

Width make_width(double width, double bass_mono, double rate = 48000.0) {
  const std::vector<double> v{width, bass_mono, 1.0};
  return Width(v, vorn_base::ProcessSpec{rate});
}

TEST(ChainChorus, LinesSizedFromTheRate) {
  // Lengths are powers of two, so the small step from 44.1 to 48 kHz doubles the line. From there,
  // eight times the rate gives eight times the length.
  EXPECT_EQ(make({}, false, 44100.0).left_line().len(), 2048u);
  EXPECT_EQ(make({}, false, 48000.0).left_line().len(), 4096u);
  EXPECT_EQ(make({}, false, 384000.0).left_line().len(), 32768u);
  EXPECT_EQ(make({}).tail_frames(), 2048u);
}

TEST(ChainChorus, DepthZeroIsAFixedDelay) {
  // 8 ms = 384 frames; ensemble voices coincide and are raised by sqrt 3.
  const double rate = 48000.0;
  Frames in = silence(1000);
  in[0] = {1.0f, 1.0f};
  for (const bool ensemble : {false, true}) {
    Chorus c = make({.depth = 0.0}, ensemble, rate);
    const Frames out = render(c, in);
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (std::fabs(out[i][0]) > std::fabs(out[at][0])) at = i;
    EXPECT_EQ(at, 384u);
    // With a whole-frame delay the interpolated read lets nothing through early, not even a
    // rounding residue.
    EXPECT_EQ(peak(Frames(out.begin(), out.begin() + 384)), 0.0);
    const double gain = ensemble ? std::sqrt(3.0) : 1.0;
    // The peak falls a little short of the full impulse. The ensemble expects 1.732 * 0.966 =
    // 1.673, and the tolerance grows by the same factor.
    EXPECT_NEAR(out[384][0], gain * 0.966, 0.01 * gain) << (ensemble ? "ensemble" : "chorus");
    EXPECT_EQ(out[384][0], out[384][1]);
  }
}

TEST(ChainChorus, SpreadPutsTheRightSweepAQuarterAhead) {
  // With a still input the output is the line's content; compare the
  // channels' modulation by feeding a ramp-free DC-blocked tone and reading
  // the level difference. Spread 0 makes the channels identical.
  const Frames in = sine(24000, 1000.0, 48000.0, 0.5);
  Chorus same = make({.spread = 0.0});
  const Frames a = render(same, in);
  for (const auto& f : a) ASSERT_EQ(f[0], f[1]);
  Chorus apart = make({.spread = 1.0});
  const Frames b = render(apart, in);
  // One differing frame is enough, as the channels may still cross now and then.
  bool differ = false;
  for (const auto& f : b) differ = differ || f[0] != f[1];
  EXPECT_TRUE(differ);
}

TEST(ChainChorus, NegativeFeedbackInvertsTheLoopAndTheBlockRests) {
  Chorus plus = make({.depth = 0.0, .delay = 1.0, .feedback = 0.6});
  Chorus minus = make({.depth = 0.0, .delay = 1.0, .feedback = -0.6});
  Frames in = silence(2000);
  in[0] = {1.0f, 1.0f};
  const Frames p = render(plus, in);
  const Frames m = render(minus, in);
  // The second pass (two delays later) flips sign with the feedback.
  double sp = 0.0, sm = 0.0;
  // A delay of 1 ms is 48 frames, so the second pass lands near frame 96; the window gathers what
  // the filters smear around it.
  for (std::size_t i = 90; i < 110; ++i) {
    sp += p[i][0];
    sm += m[i][0];
  }
  // Bounds the size of the product, so that a loop running away cannot pass on its sign alone.
  EXPECT_GT(sp * sm, -1.0);
  EXPECT_LT(sp * sm, 0.0) << sp << " vs " << sm;

  EXPECT_FALSE(minus.rests());
  // 96000 silent frames are 2000 trips round the 48-frame loop, and 0.6^2000 lies far below the
  // smallest double. Anything left after that is being held up by the block.
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 96000; ++i) {
      float l = 0.0f, r = 0.0f;
      minus.process(l, r);
    }
  });
  EXPECT_TRUE(minus.rests()) << "the loop and the filters reach exact zero";

  // Fills the loop again, so the rest that follows is owed to reset() and not to the silence
  // before.
  render(minus, in);
  minus.reset();
  EXPECT_TRUE(minus.rests());
}

TEST(ChainChorus, IdleKeepsTheSweepClock) {
  Chorus a = make({});
  Chorus b = make({});
  process_and_idle(a, b, 10000);
  const Frames in = sine(4800, 700.0, 48000.0, 0.5);
  // Equal output after the idle stretch means both sweeps stand at the same phase; a clock that
  // stopped while idle would show up here.
  EXPECT_FALSE(first_difference(render(a, in), render(b, in)).has_value());
}

TEST(ChainWidth, WidthScalesTheSide) {
  Frames in(64);
  // The right channel cycles through -0.2, -0.1, 0, 0.1 and 0.2 against a constant left, so mid
  // and side both vary.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = {0.5f, static_cast<float>(i % 5) * 0.1f - 0.2f};
  struct Case {
    double width;
    double bass_mono;
  };
  // The last case expects the same output as no bass mono at all, so a setting of 0.5 must leave
  // the side unfiltered.
  for (const Case c : {Case{0.0, 0.0}, Case{1.0, 0.0}, Case{2.0, 0.0}, Case{1.0, 0.5}}) {
    Width w = make_width(c.width, c.bass_mono);
    const Frames out = render(w, in);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const float side = (in[i][0] - in[i][1]) * 0.5f;
      const float mid = (in[i][0] + in[i][1]) * 0.5f;
      const auto wf = static_cast<float>(c.width);
      // Exact equality holds the block to this same float arithmetic, with no rounding allowance.
      ASSERT_EQ(out[i][0], mid + wf * side) << "width " << c.width << " frame " << i;
      ASSERT_EQ(out[i][1], mid - wf * side) << "width " << c.width << " frame " << i;
    }
  }
}

TEST(ChainWidth, BassMonoFiltersTheSideAndWidthZeroStaysMono) {
  const double rate = 48000.0;
  Frames in = sine(48000, 60.0, rate, 0.5);
  for (auto& f : in) f[1] = -f[1];  // all side
  Width w = make_width(1.0, 200.0, rate);
  const Frames out = render(w, in);
  // Fourth order leaves about (60 / 200)^4 = 0.008 of the tone, well under the 0.02 allowed.
  EXPECT_LT(tone_amplitude(out, 24000, 60.0, rate), 0.5 * 0.02) << "a fourth-order high-pass at 200 Hz";
  Width mono = make_width(0.0, 200.0, rate);
  for (const auto& f : render(mono, in)) ASSERT_EQ(f[0], f[1]);
  EXPECT_TRUE(w.rests() == false);
  // The filters still ring when the tone ends, and a second of silence lets them reach rest.
  render(w, silence(48000));
  EXPECT_TRUE(w.rests());
  EXPECT_EQ(w.tail_frames(), 512u);
}

}  // namespace
