// The organ's key click, bank and voice profile, and an organ voice rendered
// headless through the track clocks and the rotating cabinet.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "dsp/voices/src/organ/organ.h"
#include "dsp/engine/src/track_render/clocks.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"
#include "test-support/src/voices/modal_voice_support.h"

using namespace vorn_dsp::organ;
using vorn_dsp::Error;
namespace blocks = vorn_dsp::blocks;
namespace clocks = vorn_dsp::track_render::clocks;

namespace {

constexpr double rate = 48000.0;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Seeded noise, so each call describes the same samples and a test can prepare the expected burst
// on its own. At 48000 Hz the 4 ms make 192 samples.
blocks::NoiseBurst click_burst() {
  blocks::NoiseBurst b;
  b.seconds = 0.004;
  b.fade = blocks::Fade::decay(0.001);
  b.random = blocks::Random::seeded(77);
  return b;
}

TEST(OrganBank, RendersTheSeededClickBurst) {
  // Rates just outside both ends of the accepted range, plus NaN, which fails every ordered
  // comparison and so needs a check that does not let it through.
  for (const double r : {7999.9, 384000.1, nan, 0.0}) {
    const auto bank = Bank::with_burst(click_burst(), vorn_base::ProcessSpec{r});
    ASSERT_FALSE(bank.has_value()) << r;
    EXPECT_EQ(bank.error(), Error::InvalidSampleRate) << r;
  }
  // The limits themselves, 8000 and 384000, are accepted.
  for (const double r : {8000.0, 44100.0, 384000.0}) {
    const auto bank = Bank::with_burst(click_burst(), vorn_base::ProcessSpec{r});
    ASSERT_TRUE(bank.has_value()) << r;
    const auto expected = click_burst().prepare({}, vorn_base::ProcessSpec{r});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(vorn_test::first_difference<float>(bank->samples(), *expected), std::nullopt) << r;
    // The length is truncated, not rounded up: 0.004 s at 44100 Hz is 176.4 and gives 176 samples.
    EXPECT_EQ(bank->samples().size(), static_cast<std::size_t>(0.004 * r)) << r;
    EXPECT_EQ(bank->burst(), click_burst());
  }
  // No burst at all is a valid, silent bank, whereas a burst of zero length is refused further
  // down.
  const auto silent = Bank::with_burst(std::nullopt, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->burst());
  EXPECT_TRUE(silent->samples().empty());

  blocks::NoiseBurst host = click_burst();
  // The bank refuses host noise, although VoiceProfile::valid accepts it in a case below; the two
  // checks have different duties.
  host.random = blocks::Random::host();
  EXPECT_EQ(Bank::with_burst(host, vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
  blocks::NoiseBurst empty_length = click_burst();
  empty_length.seconds = 0.0;
  EXPECT_EQ(Bank::with_burst(empty_length, vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
}

// The valid starting point for the cases below. Percussion sits on source 3 and the click on
// source 9, so a mask has to contain both bits.
VoiceProfile clicking() {
  VoiceProfile p;
  p.percussion = Percussion{3, 0.5};
  p.leakage = 0.02f;
  p.click = Click{click_burst(), 9, 2000.0, 0.7, 0.5f};
  return p;
}

TEST(OrganVoiceProfile, ValidChecksSourcesAndTheClick) {
  constexpr std::uint32_t mask = 0x7FF;  // sources 0 … 10
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they use only
    // their argument and namespace constants.
    void (*edit)(VoiceProfile&);
    std::uint32_t mask;
    bool valid;
  };
  // Each case is meant to trip one rule. The source 11 cases pass a mask with all bits set, so
  // only the range limit can refuse them, while mask & ~(1u << 9) is 0x5FF and removes just the
  // click's source.
  const Case cases[] = {
      {"as built", [](VoiceProfile&) {}, mask, true},
      {"nothing at all", [](VoiceProfile& p) { p = VoiceProfile{}; }, 0, true},
      {"click on the percussion's source", [](VoiceProfile& p) { p.click->source = 3; }, mask, false},
      {"click source 11", [](VoiceProfile& p) { p.click->source = 11; }, 0xFFFFFFFFu, false},
      {"click source missing from the mask", [](VoiceProfile&) {}, mask & ~(1u << 9), false},
      {"percussion source missing from the mask", [](VoiceProfile&) {}, mask & ~(1u << 3), false},
      {"percussion source 11", [](VoiceProfile& p) { p.percussion->source = 11; }, 0xFFFFFFFFu, false},
      {"percussion stop negative", [](VoiceProfile& p) { p.percussion->stop = -0.1; }, mask, false},
      {"percussion stop NaN", [](VoiceProfile& p) { p.percussion->stop = nan; }, mask, false},
      {"shared since infinite", [](VoiceProfile& p) { p.shared_since = INFINITY; }, mask, false},
      {"shared since negative", [](VoiceProfile& p) { p.shared_since = -3.0; }, mask, true},
      {"leakage 1", [](VoiceProfile& p) { p.leakage = 1.0f; }, mask, true},
      {"leakage above 1", [](VoiceProfile& p) { p.leakage = 1.01f; }, mask, false},
      {"leakage NaN", [](VoiceProfile& p) { p.leakage = std::numeric_limits<float>::quiet_NaN(); }, mask, false},
      {"burst of 0 s", [](VoiceProfile& p) { p.click->burst.seconds = 0.0; }, mask, false},
      {"burst of 1 s", [](VoiceProfile& p) { p.click->burst.seconds = 1.0; }, mask, true},
      {"burst over 1 s", [](VoiceProfile& p) { p.click->burst.seconds = 1.01; }, mask, false},
      {"decay 0", [](VoiceProfile& p) { p.click->burst.fade = blocks::Fade::decay(0.0); }, mask, false},
      {"power 0", [](VoiceProfile& p) { p.click->burst.fade = blocks::Fade::power(0.0); }, mask, true},
      {"power negative", [](VoiceProfile& p) { p.click->burst.fade = blocks::Fade::power(-1.0); }, mask, false},
      {"power infinite", [](VoiceProfile& p) { p.click->burst.fade = blocks::Fade::power(INFINITY); }, mask, false},
      {"host noise is the engine's to compare", [](VoiceProfile& p) { p.click->burst.random = blocks::Random::host(); },
       mask, true},
      {"cutoff 0", [](VoiceProfile& p) { p.click->cutoff = 0.0; }, mask, true},
      {"cutoff negative", [](VoiceProfile& p) { p.click->cutoff = -1.0; }, mask, false},
      {"q 0", [](VoiceProfile& p) { p.click->q = 0.0; }, mask, false},
      {"gain NaN", [](VoiceProfile& p) { p.click->gain = std::numeric_limits<float>::quiet_NaN(); }, mask, false},
      {"no click, so no click rules", [](VoiceProfile& p) { p.click.reset(); }, mask & ~(1u << 9), true},
  };
  for (const Case& k : cases) {
    // Rebuilt for each case, so that one edit does not carry over into the next.
    VoiceProfile p = clicking();
    k.edit(p);
    EXPECT_EQ(p.valid(k.mask), k.valid) << k.name;
  }
}

// A click whose high-pass sits at 0 Hz passes the burst reads unchanged.
State open_click(float gain = 1.0f) {
  VoiceProfile p;
  // The burst given here is not what the tests hear, because clicks() passes its own samples to
  // State::click. Only the filter settings and the gain matter.
  p.click = Click{click_burst(), 0, 0.0, 0.7, gain};
  auto s = State::create(p, std::nullopt, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Calls click once per consecutive frame. The read position lives in the State, so a second call
// on the same State continues where the first stopped.
std::vector<float> clicks(State& s, std::span<const float> burst, std::size_t n, double onset_fraction,
                          std::uint64_t first_frame = 0, float cents = 0.0f) {
  std::vector<float> out(n);
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t i = 0; i < n; ++i) out[i] = s.click(burst, first_frame + i, true, onset_fraction, cents);
  });
  return out;
}

TEST(OrganClick, ReadsTheBurstFromTheOnsetFraction) {
  const std::vector<float> ramp = {0.0f, 1.0f, 2.0f, 3.0f};
  struct Case {
    double onset_fraction;
    std::vector<float> expected;
  };
  // The first read lies as far into the burst as the onset lies before the next whole frame: 0.25
  // starts at 1 - 0.25 = 0.75, and -0.25 starts at 0.25. Each read moves on by one sample, and a
  // position of 4 or more in this four-sample burst gives 0.
  const Case cases[] = {
      {0.0, {0.0f, 1.0f, 2.0f, 3.0f, 0.0f}},
      {0.25, {0.75f, 1.75f, 2.75f, 3.75f, 0.0f}},  // past the last sample: extrapolated
      {-0.25, {0.25f, 1.25f, 2.25f, 3.25f, 0.0f}},
  };
  for (const Case& k : cases) {
    // A new State for each case, since the previous one has already read past its burst.
    State s = open_click();
    EXPECT_EQ(clicks(s, ramp, 5, k.onset_fraction), k.expected) << "onset fraction " << k.onset_fraction;
  }
  // Off the end the line through the last two samples carries on.
  const std::vector<float> bend = {0.0f, 1.0f, 3.0f};
  State s = open_click();
  // Reads at 0.5, 1.5, 2.5 and 3.5. The third continues the last segment, 3 + 0.5 * (3 - 1) = 4,
  // and the fourth is past the end.
  EXPECT_EQ(clicks(s, bend, 4, 0.5), (std::vector<float>{0.5f, 2.0f, 4.0f, 0.0f}));
  // A one-sample burst plays once.
  const std::vector<float> one = {0.7f};
  State single = open_click(2.0f);
  // There is no second sample to draw a line through, so the sample is used alone: 0.7 times the
  // gain of 2 is 1.4.
  EXPECT_EQ(clicks(single, one, 3, 0.0), (std::vector<float>{1.4f, 0.0f, 0.0f}));
}

TEST(OrganClick, PitchFollowsTheDetuneOncePer128Frames) {
  std::vector<float> ramp(1024);
  // Each sample equals its index, so the output shows the read position directly.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  State s = open_click();
  // Started on frame 120 an octave up: the first read sets the step at once.
  std::vector<float> out = clicks(s, ramp, 3, 0.0, 120, 1200.0f);
  // 1200 cents double the step, so the positions are 0, 2 and 4 on frames 120 to 122.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 2.0f, 4.0f}));
  // Back to 0 cents: heard from frame 128 only.
  out = clicks(s, ramp, 7, 0.0, 123, 0.0f);
  // Covers frames 123 to 129. The old step of 2 still carries the read to 16 on frame 128, and the
  // new step of 1 first shows between 128 and 129.
  EXPECT_EQ(out, (std::vector<float>{6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 17.0f}));
  // A stopped source reads nothing; the filter runs on silence.
  EXPECT_EQ(s.click(ramp, 130, false, 0.0, 0.0f), 0.0f);
}

TEST(OrganClick, EmptyBurstAndNoClickAreSilent) {
  State s = open_click();
  // 300 frames cross the multiples of 128 at 128 and 256, so the pitch updates also run with
  // nothing to read.
  for (std::uint64_t f = 0; f < 300; ++f) ASSERT_EQ(s.click({}, f, true, 0.3, 0.0f), 0.0f) << f;
  State early = open_click();
  // An onset fraction beyond one whole frame, with no samples, must not lead to a read.
  EXPECT_EQ(early.click({}, 0, true, 1.5, 0.0f), 0.0f);
  const auto plain = State::create(VoiceProfile{}, std::nullopt, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(plain.has_value());
  // Without a click in the profile no filter is created, and the burst passed in below is ignored.
  EXPECT_FALSE(plain->click_filter);
  // Copied because click changes the State and the created one is const.
  State quiet = *plain;
  const std::vector<float> burst = {0.5f, 0.5f};
  EXPECT_EQ(quiet.click(burst, 0, true, 0.0, 0.0f), 0.0f);

  // The high-pass rings out after the burst, then falls silent.
  auto bank = Bank::with_burst(click_burst(), vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(bank.has_value());
  auto hp = State::create(clicking(), std::nullopt, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(hp.has_value());
  const std::size_t n = bank->samples().size();
  const std::vector<float> out = clicks(*hp, bank->samples(), n + 4000, 0.0);
  // The burst ends at index n - 1, so a value at n + 1 can only come from the filter's own memory.
  EXPECT_NE(out[n + 1], 0.0f);
  EXPECT_LT(std::fabs(out.back()), 1e-9f);
}

// A headless organ voice: nine drawbar sources tapping the wheels with their
// leakage, switched by their contacts, with the key click on source 9, summed
// into the destination's bus and played through its cabinet.
struct Render {
  std::vector<float> left;
  std::vector<float> right;
};

// Mixes the voice by hand, standing in for the engine's own organ rendering. For each block the
// clocks supply wheel and drawbar values, the nine sources and the click are summed into the bus,
// and the cabinet turns that into left and right. Onset is an absolute frame number, while the
// output starts at index 0.
Render render_organ(const VoiceProfile& profile, const std::optional<Contacts>& contacts, std::uint64_t onset,
                    std::size_t frames) {
  const auto bank = Bank::with_burst(click_burst(), vorn_base::ProcessSpec{rate});
  vorn_dsp::organ_cabinet::Profile cab;
  cab.drum = {0.8, 3.0, 0.004, 0.002f, 0.0005f, 1.0f, 0.1f, 0.5f};
  cab.horn = {0.9, 0.8, 0.002, 0.001f, 0.0004f, 0.8f, 0.3f, 0.9f};
  cab.speeds = {{{0.7, 0.8}, {6.5, 7.0}, {0.0, 0.0}}};
  cab.chorus_max_delay = 0.004;
  auto destinations = Destinations::with_profile(1, cab, vorn_base::ProcessSpec{rate});
  auto state = State::create(profile, contacts, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(bank && destinations && state);
  // An engine with the organ prepared, track 0's drawbars set and one voice
  // on bus 4 reading the wheels, so that the clocks carry wheels and drawbars.
  auto engine = std::move(*vorn_dsp::InstrumentEngine::boxed({rate}));
  EXPECT_EQ(engine->prepare_organ_with(std::nullopt), vorn_dsp::status_success);
  EXPECT_EQ(engine->set_track_drawbars(0, std::array<float, 9>{0.8f, 0.6f, 1.0f, 0.4f, 0.0f, 0.3f, 0.0f, 0.0f, 0.2f}),
            vorn_dsp::status_success);
  const auto slot = engine->admit(1, vorn_dsp::VoiceParams::with(69.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 4,
                                  vorn_dsp::modal_test::sine_profile(), std::nullopt, {});
  EXPECT_TRUE(slot.has_value());
  engine->voice_mut(*slot).wheel_leak = 0.0f;
  // Created for 256 frames, the largest block the loop below asks for.
  clocks::Clocks c = clocks::Clocks::create(256);
  constexpr std::array<std::size_t, 9> taps = {33, 52, 45, 57, 64, 69, 73, 76, 81};  // around A4

  Render out{std::vector<float>(frames), std::vector<float>(frames)};
  // Holds one block and is allocated here because the loop must not allocate.
  std::vector<float> bus(256);
  VORN_EXPECT_NO_ALLOC({
    EXPECT_TRUE(destinations->activate(0, onset).has_value());
    for (std::uint64_t start = onset; start < onset + frames; start += 256) {
      // The last block may be short: 4800 frames are 18 blocks of 256 and one of 192.
      const std::size_t n = std::min<std::size_t>(256, onset + frames - start);
      c.prepare(*engine, n);
      // Bus 4 and track 0 match the voice admitted above and the track whose drawbars were set.
      // The inputs are fetched again after each prepare.
      const clocks::Inputs in = c.inputs(4, 0);
      for (std::size_t f = 0; f < n; ++f) {
        const float* value = in.tonewheel_frames->data() + f * clocks::wheel_frame;
        // Each frame's row holds the values of all wheels first, followed by their leakage at the
        // same wheel index.
        const float* leak = value + wheel_count;
        // Seconds since the onset, worked out in double and narrowed only at the end.
        const float t = static_cast<float>(static_cast<double>(start + f - onset) / rate);
        float sum = 0.0f;
        for (std::size_t s = 0; s < 9; ++s) {
          const std::size_t w = taps[s];
          // In this harness a profile without leakage contributes no drawbar tone at all, so the
          // tests use one that sets it.
          const float osc = profile.leakage ? value[w] + *profile.leakage * leak[w] : 0.0f;
          const float gain = state->contacts ? state->contacts->gate(s, t, -INFINITY) : 1.0f;
          sum += osc * (*in.drawbar_frames)[f * 9 + s] * gain;
        }
        // Added once per frame outside the source loop, so neither the contact gates nor the
        // drawbar levels scale it. Frames are counted from the onset, so the pitch updates fall on
        // multiples of 128 from there.
        sum += state->click(bank->samples(), start + f - onset, true, 0.0, 0.0f);
        bus[f] = 0.1f * sum;
      }
      const auto r = destinations->destinations()[0].cabinet.process(
          std::span(bus).first(n), std::span(out.left).subspan(start - onset, n),
          std::span(out.right).subspan(start - onset, n));
      EXPECT_TRUE(r.has_value());
    }
  });
  return out;
}

// Each contact closes 0.5 ms after the one before, from 0 for the first to 4 ms for the ninth. The
// mask 0x1FF covers exactly these nine sources.
Contacts staggered() {
  Contacts c;
  c.mask = 0x1FF;
  for (std::size_t i = 0; i < 9; ++i) {
    c.press_delay[i] = 0.0005f * static_cast<float>(i);
    c.bounce_after[i] = 0.002f;
  }
  c.bounce = 0.0008f;
  c.ramp = 0.0003f;
  return c;
}

TEST(OrganVoice, RendersTheSameFramesTwiceAndClicksAtTheOnset) {
  VoiceProfile p = clicking();
  // render_organ sums only the drawbars and the click, so percussion would not be heard in it.
  p.percussion.reset();
  const Render a = render_organ(p, staggered(), 1000, 4800);
  const Render b = render_organ(p, staggered(), 1000, 4800);
  // Compares exactly: the noise is seeded and each render builds its own engine, State and
  // cabinet, so nothing carries over from the first.
  EXPECT_EQ(vorn_test::first_difference<float>(a.left, b.left), std::nullopt);
  EXPECT_EQ(vorn_test::first_difference<float>(a.right, b.right), std::nullopt);

  VoiceProfile silent_click = p;
  // Silences the click but keeps its source and filter in place, so the two renders differ in this
  // one value.
  silent_click.click->gain = 0.0f;
  const Render c = render_organ(silent_click, staggered(), 1000, 4800);
  // The click and the contact bounce sit in the first few milliseconds; the
  // held tone afterwards is the same with or without the click.
  double onset = 0.0;
  // The first 10 ms. Subtracting the two renders removes the drawbar tone they share and leaves
  // what the click adds.
  for (std::size_t i = 0; i < 480; ++i) onset = std::max(onset, static_cast<double>(std::fabs(a.left[i] - c.left[i])));
  EXPECT_GT(onset, 1e-3);
  // From 50 ms on. A small tolerance is allowed because the click's remainder fades gradually and
  // need not reach exactly zero.
  for (std::size_t i = 2400; i < 4800; ++i) ASSERT_NEAR(a.left[i], c.left[i], 1e-6) << i;
  for (const float v : a.left) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
