/*
 * Tests the rotary Cabinet and the Destinations that hold several of them. A cabinet is prepared
 * from a profile and a rate, activated once with a start frame, a speed and a chorus, and then
 * processes blocks that move its frame on. Many tests run two cabinets over the same input and ask
 * for identical samples, so a difference in state shows up as a difference in sound. The others
 * feed an impulse or DC to a simplified profile whose output can be worked out by hand.
 */
#include "dsp/voices/src/organ/organ_cabinet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/voices/src/organ/organ.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"
#include "test-support/src/voices/voice_fixtures.h"

using namespace vorn_dsp::organ_cabinet;
using vorn_dsp::Error;

namespace {

constexpr double rate = 48000.0;

// A steady mix of three partials.
std::vector<float> tone(std::size_t n) {
  // The amplitudes add up to 0.6, so the input stays within ±0.6.
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1760 * t) +
                              0.1 * std::sin(2 * M_PI * 3520 * t));
  }
  return x;
}

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// Runs a started cabinet over the input in blocks of `block` frames.
Stereo run(Cabinet& c, const std::vector<float>& input, std::size_t block = 256) {
  // Both outputs are allocated before the guard starts, since nothing may allocate while it is in
  // scope.
  Stereo out{std::vector<float>(input.size()), std::vector<float>(input.size())};
  vorn_test::NoAllocScope guard;
  for (std::size_t at = 0; at < input.size(); at += block) {
    // The last block takes what is left: 3000 frames in blocks of 256 make 11 full blocks and one
    // of 184.
    const std::size_t n = std::min(block, input.size() - at);
    const auto r = c.process(std::span(input).subspan(at, n), std::span(out.left).subspan(at, n),
                             std::span(out.right).subspan(at, n));
    EXPECT_TRUE(r.has_value());
  }
  return out;
}

// Prepares and activates in the order `process` needs. The profile must be valid and the choices
// in range, because a failed EXPECT does not stop the function before the cabinet is used.
Cabinet started(const Profile& p, std::uint64_t frame = 0, std::uint32_t speed = 0, std::uint32_t chorus = 1) {
  auto c = Cabinet::prepare_profile(p, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->activate(frame, speed, chorus).has_value());
  return std::move(*c);
}

TEST(OrganCabinet, PreparationRefusesBadRatesAndProfiles) {
  // The first two rates lie just outside the accepted range of 8000 to 384000 Hz, whose two ends
  // are accepted below.
  for (const double r : {7999.9, 384000.1, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(), 0.0}) {
    const auto c = Cabinet::prepare_profile(vorn_dsp::voice_fixture::rotary(), vorn_base::ProcessSpec{r});
    ASSERT_FALSE(c.has_value()) << r;
    EXPECT_EQ(c.error(), Error::InvalidSampleRate) << r;
  }
  for (const double r : {8000.0, 44100.0, 384000.0}) {
    EXPECT_TRUE(Cabinet::prepare_profile(vorn_dsp::voice_fixture::rotary(), vorn_base::ProcessSpec{r}).has_value()) << r;
  }

  // `edit` is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*edit)(Profile&);
  };
  // Each case spoils one setting of a profile that is otherwise accepted, so a refusal points to
  // that setting. Depth is refused on either side of 0, and settings that no activation has chosen
  // are checked too. The ramp of 1e39 is finite as a double but beyond the largest float, about
  // 3.4e38.
  const Case invalid[] = {
      {"unused setting deeper than the chorus line", [](Profile& p) { p.chorus_settings[2].depth = 0.0031; }},
      {"initial chorus deeper than the line", [](Profile& p) { p.chorus_initial.depth = -0.0035; }},
      {"chorus ramp 0", [](Profile& p) { p.chorus_ramp = 0.0; }},
      {"chorus ramp beyond single precision", [](Profile& p) { p.chorus_ramp = 1e39; }},
      {"chorus line over a second", [](Profile& p) { p.chorus_max_delay = 1.5; }},
      {"negative chorus delay", [](Profile& p) { p.chorus_delay = -0.001f; }},
      {"crossover at 0 Hz", [](Profile& p) { p.crossover_frequency = 0.0; }},
      {"crossover Q 0", [](Profile& p) { p.crossover_q = 0.0; }},
      {"drum swing beyond its line", [](Profile& p) { p.drum.doppler = 0.0021f; }},
      {"horn ramp negative", [](Profile& p) { p.horn.ramp = -1.0; }},
      {"horn width NaN", [](Profile& p) { p.horn.width = std::numeric_limits<float>::quiet_NaN(); }},
      {"speed infinite", [](Profile& p) { p.speeds[2][1] = std::numeric_limits<double>::infinity(); }},
      {"input gain infinite", [](Profile& p) { p.input_gain = std::numeric_limits<float>::infinity(); }},
  };
  for (const Case& k : invalid) {
    // A new copy for each case keeps the edits from adding up.
    Profile p = vorn_dsp::voice_fixture::rotary();
    k.edit(p);
    EXPECT_FALSE(p.valid()) << k.name;
    const auto c = Cabinet::prepare_profile(p, vorn_base::ProcessSpec{rate});
    // Leaves the test here on an unexpected success, as `error()` may only be read when there is
    // no value.
    ASSERT_FALSE(c.has_value()) << k.name;
    EXPECT_EQ(c.error(), Error::InvalidParameter) << k.name;
  }
}

TEST(OrganCabinet, ProcessRefusalsChangeNothing) {
  Profile p = vorn_dsp::voice_fixture::rotary();
  auto idle = Cabinet::prepare_profile(p, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(idle.has_value());
  // The outputs start at 7 so that any write by a refused call can be seen. `short_right` is one
  // frame short of the others.
  std::vector<float> in(64, 0.5f), left(64, 7.0f), right(64, 7.0f), short_right(63, 7.0f);
  // Prepared but not yet activated, the cabinet refuses to process.
  EXPECT_EQ(idle->process(in, left, right).error(), Error::NotPrepared);

  Cabinet c = started(p);
  Cabinet fresh = started(p);
  EXPECT_EQ(c.process(in, left, short_right).error(), Error::UnequalChannels);
  // The NaN sits in the last frame, so a check made while rendering would already have overwritten
  // the 63 frames before it.
  in.back() = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(c.process(in, left, right).error(), Error::InvalidParameter);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_TRUE(left[i] == 7.0f && right[i] == 7.0f) << i;
  EXPECT_EQ(c.frame(), 0u);
  EXPECT_TRUE(c.process({}, {}, {}).has_value());

  // Still on its first frame: the refused block left no trace.
  const auto x = tone(1000);
  const Stereo a = run(c, x);
  const Stereo b = run(fresh, x);
  EXPECT_EQ(vorn_test::first_difference<float>(a.left, b.left), std::nullopt);
  EXPECT_EQ(vorn_test::first_difference<float>(a.right, b.right), std::nullopt);

  // Two frames bring the counter exactly to its largest value and a third would wrap it to 0, so a
  // block of three is refused whole and the block of two still fits.
  Cabinet late = started(p, std::numeric_limits<std::uint64_t>::max() - 2);
  std::vector<float> three(3, 0.1f), l3(3), r3(3);
  EXPECT_EQ(late.process(three, l3, r3).error(), Error::InvalidParameter);
  EXPECT_TRUE(late.process(std::span(three).first(2), std::span(l3).first(2), std::span(r3).first(2)).has_value());
  // The refusal before activation did not use up the one activation this cabinet gets; a second is
  // refused even with the same choices.
  EXPECT_EQ(idle->activate(0, 0, 0).has_value(), true);
  EXPECT_EQ(idle->activate(0, 0, 0).error(), Error::PreparationAfterStart);
}

TEST(OrganCabinet, BlockSizesAndRepeatsRenderTheSameFrames) {
  Profile p = vorn_dsp::voice_fixture::rotary();
  const auto x = tone(3000);
  Cabinet whole = started(p, 1000);
  const Stereo reference = run(whole, x, 256);
  // 3000 frames are no multiple of 32, 128 or 256, so those runs end in a short block, while the
  // sizes 1 and 3000 cover a call for each frame and a single call.
  for (const std::size_t block : {1u, 32u, 128u, 256u, 3000u}) {
    Cabinet c = started(p, 1000);
    const Stereo s = run(c, x, block);
    EXPECT_EQ(vorn_test::first_difference<float>(s.left, reference.left), std::nullopt) << block;
    EXPECT_EQ(vorn_test::first_difference<float>(s.right, reference.right), std::nullopt) << block;
  }
}

// A plain delay: no chorus, no crossover colour in the drum band, no swing.
Profile plain_delay() {
  // Starts from the full fixture, so a setting not replaced here keeps the fixture's value.
  Profile p = vorn_dsp::voice_fixture::rotary();
  p.crossover_frequency = 23000.0;
  p.chorus_settings.fill(ChorusSetting{0.0, 0.0});
  p.drum = {0.0, 1.0, 0.004, 0.001f, 0.0f, 1.0f, 0.0f, 0.0f};
  p.horn = {0.0, 1.0, 0.004, 0.001f, 0.0f, 0.0f, 0.0f, 0.0f};
  p.input_gain = 1.0f;
  return p;
}

TEST(OrganCabinet, DrumDelaysByItsCentreDelayAndCentresWithoutWidth) {
  for (const double r : {8000.0, 44100.0, 48000.0, 96000.0}) {
    auto c = Cabinet::prepare_profile(plain_delay(), vorn_base::ProcessSpec{r});
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->activate(0, 0, 0).has_value());
    // The drum's 0.001 s in whole frames: 8 at 8000 Hz, 44 at 44100 (from 44.1), 48 at 48000 and
    // 96 at 96000.
    const std::size_t delay = static_cast<std::size_t>(std::lround(0.001 * r));
    std::vector<float> x(delay + 200, 0.0f), left(x.size()), right(x.size());
    // A single impulse, so the first frame that sounds shows the delay.
    x[0] = 1.0f;
    ASSERT_TRUE(c->process(x, left, right).has_value());
    for (std::size_t i = 0; i < delay; ++i) {
      // The horn has amplitude 0, so the bands before the delay carry nothing
      // only if the delay is exact (the interpolated read may touch one
      // neighbour sample at most).
      ASSERT_LT(std::fabs(left[i]), 1e-6) << r << " Hz, frame " << i;
    }
    // At 44100 Hz the delay falls between frames 44 and 45, so the impulse may be split over two
    // frames and both are counted.
    EXPECT_GT(std::fabs(left[delay]) + std::fabs(left[delay + 1]), 0.1) << r << " Hz";
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(left[i], right[i]) << r << " Hz, frame " << i;
  }
  // Steady DC through the centred drum: cos(π/4) of it on each side.
  Cabinet c = started(plain_delay(), 0, 0, 0);
  // About 0.42 s at 48 kHz, which leaves the filters time to settle before the last frame is read.
  // The expected level is about 0.7071.
  const std::vector<float> dc(20000, 1.0f);
  const Stereo s = run(c, dc);
  EXPECT_NEAR(s.left.back(), std::cos(M_PI / 4), 1e-4);
  EXPECT_NEAR(s.right.back(), std::cos(M_PI / 4), 1e-4);
}

TEST(OrganCabinet, ActivationFadesFromTheInitialChorusIntoTheChoice) {
  Profile p = vorn_dsp::voice_fixture::rotary();
  Profile settled = p;
  // `settled` begins on the very chorus that both cabinets are activated with, so it has nothing
  // to fade and the difference between the two outputs is the fade alone.
  settled.chorus_initial = p.chorus_settings[1];
  const auto x = tone(static_cast<std::size_t>(0.8 * rate));
  Cabinet fading = started(p, 0, 0, 1);
  Cabinet steady = started(settled, 0, 0, 1);
  const Stereo a = run(fading, x);
  const Stereo b = run(steady, x);
  // Early on the wet path is still near 0; after ten time constants the two
  // agree.
  double early = 0.0, late = 0.0;
  // Frames 500 to 1499 cover roughly 10 to 31 ms after activation. The late window is the last
  // 2000 of 38400 frames, from about 0.76 s on.
  for (std::size_t i = 500; i < 1500; ++i) early = std::max(early, static_cast<double>(std::fabs(a.left[i] - b.left[i])));
  for (std::size_t i = x.size() - 2000; i < x.size(); ++i) {
    late = std::max(late, static_cast<double>(std::fabs(a.left[i] - b.left[i])));
  }
  EXPECT_GT(early, 0.01);
  EXPECT_LT(late, 1e-4) << "early " << early;
}

TEST(OrganCabinet, StillSpeedFreezesTheRotors) {
  Profile p = plain_delay();
  p.drum = {0.5, 0.05, 0.004, 0.002f, 0.001f, 1.0f, 0.5f, 1.0f};
  // Speed 2 is set to 0 for both rotors and chosen at activation below.
  p.speeds[2] = {0.0, 0.0};
  Cabinet c = started(p, 0, 2, 0);
  const Stereo s = run(c, std::vector<float>(static_cast<std::size_t>(2.0 * rate), 1.0f));
  // Once the ramp has run out, DC comes out steady on both sides.
  const std::size_t n = s.left.size();
  // The two frames lie 5000 apart, about 104 ms, so a level still drifting would show between
  // them.
  EXPECT_NEAR(s.left[n - 1], s.left[n - 5000], 1e-6);
  EXPECT_NEAR(s.right[n - 1], s.right[n - 5000], 1e-6);
}

TEST(OrganDestinations, ActivateWithTheRecordedChoices) {
  Profile p = vorn_dsp::voice_fixture::rotary();
  // No destinations at all is refused, as are a bad profile and a bad rate, before anything can be
  // activated.
  EXPECT_EQ(vorn_dsp::organ::Destinations::with_profile(0, p, vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
  Profile bad = p;
  bad.chorus_ramp = 0.0;
  EXPECT_EQ(vorn_dsp::organ::Destinations::with_profile(2, bad, vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
  EXPECT_EQ(vorn_dsp::organ::Destinations::with_profile(2, p, vorn_base::ProcessSpec{1000.0}).error(), Error::InvalidSampleRate);

  auto d = vorn_dsp::organ::Destinations::with_profile(2, p, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->current_speed(), 0u);
  EXPECT_EQ(d->current_chorus(), 1u);
  // With two destinations the valid indices are 0 and 1.
  EXPECT_EQ(d->activate(2, 0).error(), Error::InvalidParameter);
  // Choices made before any activation are picked up by it.
  VORN_EXPECT_NO_ALLOC({
    EXPECT_TRUE(d->speed(1).has_value());
    EXPECT_TRUE(d->chorus(2).has_value());
    EXPECT_TRUE(d->activate(1, 480).has_value());
    EXPECT_TRUE(d->activate(1, 999).has_value());
  });
  EXPECT_FALSE(d->destinations()[0].active);
  EXPECT_TRUE(d->destinations()[1].active);
  // The second activation, at 999, succeeded but changed nothing: the cabinet keeps its first
  // start frame.
  EXPECT_EQ(d->destinations()[1].cabinet.activation_frame(), 480u);

  // A lone cabinet with the same start frame and the choices made above, speed 1 and chorus 2,
  // must give the same samples as the destination's.
  Cabinet direct = started(p, 480, 1, 2);
  const auto x = tone(4000);
  const Stereo a = run(d->destinations()[1].cabinet, x);
  const Stereo b = run(direct, x);
  EXPECT_EQ(vorn_test::first_difference<float>(a.left, b.left), std::nullopt);
  EXPECT_EQ(vorn_test::first_difference<float>(a.right, b.right), std::nullopt);

  // A speed change glides every active destination from its current frame.
  ASSERT_TRUE(d->speed(0).has_value());
  // Gives the lone cabinet the same change by hand. Both have run the same 4000 frames, so their
  // glides start from the same point and must match sample for sample.
  direct.retarget_speed(0);
  const Stereo c2 = run(d->destinations()[1].cabinet, x);
  const Stereo d2 = run(direct, x);
  EXPECT_EQ(vorn_test::first_difference<float>(c2.left, d2.left), std::nullopt);
}

}  // namespace
