/*
 * Tests the dynamic equaliser by building it from a flat value row, feeding it frames with a key
 * signal, and reading back the band state it exposes. Setters move targets; control steps every 16
 * frames then turn targets and detected level into reduction, applied gain and filter
 * coefficients. The key is either the block's own input or a notes level that a test can hold
 * constant, which makes the settled gain predictable. The later tests compare pairs of instances,
 * so both must see the same number of frames to stay on the same control step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/chain/src/dynamics_dynamic_eq.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

namespace dyn = vorn_dsp::chain::dynamics;
using dyn::DynamicEq;
using dyn::KeyInputs;
using dyn::KeySource;
using vorn_dsp::chain::DynamicBand;
using namespace vorn_test::chain_block;

struct BandSettings {
  double frequency = 2000, q = 1, threshold_db = -30, ratio = 2, attack = 0.01, release = 0.15, range_db = 6,
         gain_db = 0;
};

// Lays the values out as five block values starting with the knee, then eight per band in
// BandSettings order, then the mix. Parameter p of band b is therefore at 5 + 8 * b + p, which the
// set calls below rely on.
DynamicEq make(KeySource key, std::vector<DynamicBand> bands, std::vector<BandSettings> settings, double knee = 6,
               double rate = 48000.0) {
  std::vector<double> v{knee, 0, 20000, 0.12, 0};
  for (const auto& s : settings) {
    for (const double x : {s.frequency, s.q, s.threshold_db, s.ratio, s.attack, s.release, s.range_db, s.gain_db})
      v.push_back(x);
  }
  v.push_back(1.0);
  return DynamicEq(v, key, bands, vorn_base::ProcessSpec{rate});
}

TEST(ChainDynamicEq, ParameterRowsAddressBlockAndBands) {
  DynamicEq e = make(KeySource::own(), {{0, 0}, {1, 2}}, {{}, {}});
  e.set(0, 3.0);
  e.set(5 + 8 + 7, 6.0);   // band 1 gain
  e.set(5 + 2, -12.0);     // band 0 threshold
  e.set(5 + 8 + 3, 4.0);   // band 1 ratio
  // With two bands the band rows end at 5 + 2 * 8 = 21, so this index is the trailing mix value
  // and must leave the bands alone.
  e.set(21, 0.0);          // "mix" belongs to the chain
  e.set(29, 9.0);          // no band 2
  EXPECT_EQ(e.bands()[1].gain_db.target, 6.0);
  EXPECT_EQ(e.bands()[0].gain_db.target, 0.0);
  EXPECT_EQ(e.bands()[0].threshold_db.target, -12.0);
  EXPECT_EQ(e.bands()[1].ratio.target, 4.0);
  EXPECT_EQ(e.bands()[1].mode, dyn::mode_expand);
  EXPECT_EQ(e.bands()[1].shape, 2);
  EXPECT_EQ(e.bands()[0].applied_db, 0.0);
}

TEST(ChainDynamicEq, BandsSettleWhereTheirCurveAsks) {
  // At the threshold the signal is halfway through the 6 dB knee. Compression gives (1/2 - 1) * 3
  // * 3 / (2 * 6) = -0.375, and expansion gives (1 - 2) * 9 / 12 = -0.75.
  EXPECT_EQ(dyn::band_change(dyn::mode_compress, -30, -30, 2, 6), -0.375);
  EXPECT_EQ(dyn::band_change(dyn::mode_expand, -30, -30, 2, 6), -0.75);
  // 10 dB above the threshold is past the 3 dB upper half of the knee, so an expander asks for no
  // change.
  EXPECT_EQ(dyn::band_change(dyn::mode_expand, -20, -30, 2, 6), 0.0);
  struct Case {
    std::uint8_t mode;
    double level_db, range, expect;
  };
  // The threshold is -30 dB and the ratio 2. Compressing -10 dB asks for -0.5 * 20 = -10 dB and
  // expanding -50 dB asks for -20 dB, and both stop at the range of 6. The cases at -30 dB have a
  // range of 24, so the knee value comes through unclamped.
  for (const Case c : {Case{dyn::mode_compress, -10, 6, -6}, Case{dyn::mode_expand, -50, 6, -6},
                       Case{dyn::mode_expand, -20, 6, 0}, Case{dyn::mode_compress, -30, 24, -0.375},
                       Case{dyn::mode_expand, -30, 24, -0.75}, Case{dyn::mode_compress, -40, 6, 0}}) {
    // Notes level held at a constant: every band sees exactly that level.
    DynamicEq e = make(KeySource::notes(), {{c.mode, 0}, {c.mode, 1}},
                       {{.range_db = c.range, .gain_db = 3}, {.frequency = 200, .range_db = c.range}});
    // Converts decibels to linear amplitude, so -10 dB becomes about 0.316.
    const auto level = static_cast<float>(std::pow(10.0, c.level_db / 20.0));
    // One second at 48 kHz gives the reduction time to settle within the 1e-5 tolerance below.
    for (int i = 0; i < 48000; ++i) {
      float l = 0.0f, r = 0.0f;
      e.process(l, r, KeyInputs{.tracks = {}, .notes = level, .beat = 0.0f});
    }
    for (std::size_t b = 0; b < 2; ++b) {
      EXPECT_NEAR(e.bands()[b].reduction_db, c.expect, 1e-5) << "mode " << int{c.mode} << " level " << c.level_db;
    }
    // The static gain and the reduction add in decibels: a gain of 3 with a reduction of -6
    // applies -3 dB.
    EXPECT_NEAR(e.bands()[0].applied_db, 3 + c.expect, 1e-4);
  }
}

TEST(ChainDynamicEq, AudioFollowsTheBandGain) {
  const double rate = 48000.0;
  // Below threshold with gain 0 the peaking band is the identity.
  DynamicEq idle = make(KeySource::own(), {{0, 0}}, {{.frequency = 1000, .threshold_db = 0}});
  // An amplitude of 0.1 is -20 dB, well under the 0 dB threshold and its knee.
  const Frames in = sine(9600, 1000.0, rate, 0.1);
  const Frames out = render(idle, in, KeyInputs{});
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i][0], in[i][0], 1e-7) << "frame " << i;

  // Its own loud input pulls the band down by the range.
  DynamicEq own = make(KeySource::own(), {{0, 0}}, {{.frequency = 1000, .attack = 0.001, .release = 1.0}});
  // 0.316 is about -10 dB, 20 dB over the default threshold. The curve asks for -10 dB, so the
  // default range of 6 sets the result.
  const Frames loud = render(own, sine(48000, 1000.0, rate, 0.316), KeyInputs{});
  EXPECT_NEAR(own.bands()[0].applied_db, -6.0, 0.3);
  // The expected amplitude comes from the gain the band reports, so the looser 0.3 dB tolerance on
  // the dynamics does not blur the check on the filter. Measuring from frame 24000 skips the
  // attack.
  EXPECT_NEAR(tone_amplitude(loud, 24000, 1000.0, rate), 0.316 * std::pow(10.0, own.bands()[0].applied_db / 20.0),
              2e-3);
}

TEST(ChainDynamicEq, CoefficientsMoveOnlyWhenNeeded) {
  DynamicEq e = make(KeySource::notes(), {{0, 0}}, {{.threshold_db = -20}});
  render(e, silence(16), KeyInputs{});
  const auto filter = e.bands()[0].filter[0].coefficients;
  const auto detector = e.bands()[0].detector[0].coefficients;
  // The extra frame matters: 16 + 4801 = 4817 frames puts the block one frame past a control step.
  // The 15 frames after the change below then end just before the next step, and the single frame
  // after them triggers it.
  render(e, silence(4801), KeyInputs{});
  EXPECT_EQ(e.bands()[0].filter[0].coefficients, filter) << "no movement, no recomputation";
  e.set(5, 3000.0);
  render(e, silence(15), KeyInputs{});
  EXPECT_EQ(e.bands()[0].detector[0].coefficients, detector) << "waits for the 16-frame boundary";
  render(e, silence(1), KeyInputs{});
  EXPECT_NE(e.bands()[0].detector[0].coefficients, detector);
  // The filter moves although its gain is 0 dB, because a flat peaking filter still has
  // coefficients that depend on frequency.
  EXPECT_NE(e.bands()[0].filter[0].coefficients, filter);
}

TEST(ChainDynamicEq, ResetMatchesFreshAndFramesDoNotAllocate) {
  const std::vector<DynamicBand> bands{{0, 0}, {1, 1}, {0, 2}};
  const std::vector<BandSettings> s{{.frequency = 3000, .gain_db = 4}, {.frequency = 100}, {.frequency = 8000, .ratio = 4}};
  DynamicEq fresh = make(KeySource::own(), bands, s);
  DynamicEq used = make(KeySource::own(), bands, s);
  const Frames in = sine(4800, 150.0, 48000.0, 0.8);
  {
    vorn_test::NoAllocScope guard;
    // Iterates over copies of the frames, so the input stays intact for the comparison at the end.
    for (auto f : in) used.process(f[0], f[1], KeyInputs{});
  }
  used.reset();
  // applied_db stays after a reset, so wait for both to hold the same filter.
  EXPECT_FALSE(used.rests());
  EXPECT_EQ(used.tail_frames(), 512u);
  DynamicEq again = make(KeySource::own(), bands, s);
  // This instance is reset before it has run a frame, so it carries no applied gain from earlier
  // audio and must render exactly like the fresh one.
  again.reset();
  EXPECT_FALSE(first_difference(render(fresh, in, KeyInputs{}), render(again, in, KeyInputs{})).has_value());
}

// A non-finite frame that reaches the detectors and filters is cleared at the
// band's next control step: setting a band afterwards designs from finite values, and
// a tone then passes at its usual level.
TEST(ChainDynamicEq, NonFiniteFrameClearsAndRecovers) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const float odd : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    DynamicEq reference = make(KeySource::own(), {{0, 0}, {1, 1}}, {{}, {.frequency = 300}});
    DynamicEq hit = make(KeySource::own(), {{0, 0}, {1, 1}}, {{}, {.frequency = 300}});
    const KeyInputs keys{};
    float l = odd, r = odd;
    hit.process(l, r, keys);
    float z0 = 0.0f, z1 = 0.0f;
    // The reference takes a silent frame in place of the odd one, which keeps both instances at
    // the same point of the control period.
    reference.process(z0, z1, keys);
    for (DynamicEq* e : {&reference, &hit}) {
      e->set(5 + 0, 1000.0);  // band 0 frequency
      e->set(5 + 8 + 0, 500.0);
    }
    Frames a = sine(48000, 700.0, 48000.0, 0.3);
    Frames b = a;
    // One frame has already run, so the next 16-frame control step falls on index 15 of these
    // buffers. Checking for finite output from index 16 starts just after it.
    VORN_EXPECT_NO_ALLOC({
      for (auto& f : a) reference.process(f[0], f[1], keys);
      for (auto& f : b) hit.process(f[0], f[1], keys);
    });
    // Until that control step the histories still hold the frame.
    for (std::size_t i = 16; i < b.size(); ++i) ASSERT_TRUE(std::isfinite(b[i][0]) && std::isfinite(b[i][1])) << odd;
    // The levels are compared over the second half, once the cleared filters and the frequency
    // glides have had half a second to settle.
    EXPECT_NEAR(db(rms(b, 24000) / rms(a, 24000)), 0.0, 0.1) << odd;
    for (const auto& band : hit.bands()) {
      EXPECT_TRUE(std::isfinite(band.reduction_db));
      EXPECT_TRUE(std::isfinite(band.applied_db));
    }
  }
}

}  // namespace
