/*
 * Tests an electric piano voice from the rules of its profile up to rendered stereo. The early
 * tests drive a State by hand through key-up, pedal and stop times without rendering; the later
 * ones build a Bank for the shared tables and delay lines, make a voice with start, and step it
 * through render, whose callback injects events just before a given frame. A State, its sources
 * and its Delay all carry over from frame to frame, so renders that are compared use a new voice
 * each and either a slot of their own or a reset delay. The last tests hold Glide to the exact
 * bits of std::pow.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/src/pitch.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"
#include "test-support/src/voices/voice_fixtures.h"

using namespace vorn_dsp;
using namespace vorn_dsp::rhodes;

namespace {

constexpr double rate = 48000.0;

TineProfile tine() {
  TineProfile p = voice_fixture::plain_tine();
  p.hammer_level = 0.3f;
  p.drive = 0.8f;
  return p;
}

// A tonebar level: 1 for 0.1 s, then down to 0.5 by 1 s.
blocks::Stages tonebar_level() { return voice_fixture::stages(1, 0.5f, 1, 1, 0.1); }

Bank make_bank(std::size_t slots = 2, double r = rate) {
  const NoiseBurst b = voice_fixture::hammer();
  // The noise is cut to the burst's length at this same rate, because create refuses a buffer that
  // is too short: at 48 kHz 192 samples pass and 191 fail.
  auto bank = Bank::create(slots, voice_fixture::host_noise(b.length(r)), b, vorn_base::ProcessSpec{r});
  // Aborts since a function returning a Bank cannot use gtest's ASSERT macros.
  if (!bank) std::abort();
  return std::move(*bank);
}

struct Voice {
  State state;
  std::array<Source, source_count> sources{};
};

// Builds the state and then sets the source frequencies by hand. The bell's factor of 7 and the
// tonebar's 0.5 are fixed here and not read from the profile's ratios, so editing those in a test
// does not move these frequencies.
Voice start(const TineProfile& p, double note, double velocity, double onset, double r = rate) {
  auto s = State::create(note, velocity, onset, p, vorn_base::ProcessSpec{r}, onset);
  if (!s) std::abort();
  Voice v{std::move(*s), {}};
  const double hz = vorn_base::hz_of_note(note);
  v.sources[Tone].frequency = hz;
  v.sources[Carrier].frequency = hz;
  v.sources[Modulator].frequency = hz;
  v.sources[Bell].frequency = hz * 7.0;
  v.sources[Tonebar].frequency = hz * 0.5;
  // The tonebar sounds only when the profile has one; the other sources keep their default
  // setting.
  v.sources[Tonebar].enabled = p.tonebar.has_value();
  return v;
}

// Renders frames [from, from + n) with `event(frame)` called before each,
// under the allocation trap; returns interleaved stereo.
template <typename Event>
std::vector<float> render(const Tables& tables, Delay& delay, Voice& v, std::uint64_t from, std::size_t n,
                          Event&& event, const scope::Read* mods = nullptr) {
  std::vector<float> out;
  // Reserved before the trap is set, as a push_back that had to grow the vector would itself
  // allocate. Two floats are needed per frame.
  out.reserve(2 * n);
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t f = from; f < from + n; ++f) {
      // The event runs inside the trap too, so a release or stop made from it must not allocate
      // either.
      event(f);
      const auto lr = tables.render(delay, v.state, f, v.sources, mods, 1.0f);
      out.push_back(lr[0]);
      out.push_back(lr[1]);
    }
  });
  return out;
}

std::vector<float> render(const Tables& tables, Delay& delay, Voice& v, std::uint64_t from, std::size_t n) {
  return render(tables, delay, v, from, n, [](std::uint64_t) {});
}

double rms(std::span<const float> x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  // An empty span gives 0 instead of dividing by zero.
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

// A fixed modulator value per channel.
struct Constant final : scope::Read {
  std::array<float, 2> values{};
  // The frame is ignored, and channels past the second read 0.
  float at(std::size_t c, std::uint64_t) const noexcept override { return c < 2 ? values[c] : 0.0f; }
};

}  // namespace

TEST(TineProfile, ValidityRules) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the edits capture nothing; each gets a fresh
    // profile, so no case inherits another's change.
    void (*edit)(TineProfile&);
    bool valid;
  };
  const Case cases[] = {
      {"reference", [](TineProfile&) {}, true},
      {"seeded hammer", [](TineProfile& p) { p.hammer.random = blocks::Random::seeded(1); }, false},
      {"attack 0", [](TineProfile& p) { p.attack = 0.0; }, false},
      {"lift above 1", [](TineProfile& p) { p.lift = 1.01f; }, false},
      {"ratio NaN", [](TineProfile& p) { p.ratios[3] = std::nan(""); }, false},
      {"index end sum 0", [](TineProfile& p) { p.index_end = {0.2, -0.2}; }, false},
      {"filter NaN", [](TineProfile& p) { p.lowpass.q = std::nan(""); }, false},
      {"negative delay", [](TineProfile& p) { p.delay_time = -0.001f; }, false},
      {"delay modulator missing", [](TineProfile& p) { p.delay_modulator = 0; }, false},
      {"delay 0.04 + depth 0.01",
       [](TineProfile& p) {
         // Time plus depth comes to 0.05 s, the very length that the bank's delay lines are sized
         // for, so the limit is inclusive. The next case reaches 0.06 s and is refused.
         p.modulators.count = 1;
         p.modulators.modulators[0].terms[0] = {1.0f, 0.01f};
         p.delay_modulator = 0;
         p.delay_time = 0.04f;
       },
       true},
      {"delay 0.04 + depth 0.02",
       [](TineProfile& p) {
         p.modulators.count = 1;
         p.modulators.modulators[0].terms[0] = {1.0f, 0.02f};
         p.delay_modulator = 0;
         p.delay_time = 0.04f;
       },
       false},
      {"pan 0.5 + depth 0.5",
       [](TineProfile& p) {
         // The depth of 0.5 counts the terms by size, 0.3 + 0.2, whatever their sign. Around a pan
         // of 0.5 that spans exactly 0 to 1, which is still allowed.
         p.modulators.count = 2;
         p.modulators.modulators[1].terms[0] = {1.0f, -0.3f};
         p.modulators.modulators[1].terms[1] = {2.0f, 0.2f};
         p.modulators.modulators[1].term_count = 2;
         p.pan_modulator = 1;
         p.pan = 0.5f;
       },
       true},
      {"pan 0.5 + depth 0.6",
       [](TineProfile& p) {
         // The count is 2 because the pan names modulator 1; with fewer the profile would fail for
         // a missing modulator and not for its depth.
         p.modulators.count = 2;
         p.modulators.modulators[1].terms[0] = {1.0f, -0.6f};
         p.pan_modulator = 1;
         p.pan = 0.5f;
       },
       false},
      {"offset 0.1 on the curve", [](TineProfile& p) { p.pickup_offset = 0.1f; p.pickup_reed = 7.0f; }, true},
      {"offset 0.1 on a pickup", [](TineProfile& p) { p.pickup_offset = 0.1f; p.pickup = Pickup::Flux; }, false},
      {"reed 1.5 on a pickup", [](TineProfile& p) { p.pickup_reed = 1.5f; p.pickup = Pickup::Emf; }, false},
      {"tonebar ratio 0", [](TineProfile& p) { p.tonebar = ToneBar{tonebar_level(), 0.0}; }, false},
      {"tonebar", [](TineProfile& p) { p.tonebar = ToneBar{tonebar_level(), 0.5}; }, true},
      {"damper negative level", [](TineProfile& p) { p.damper = Damper{{800.0, 1.0, 0.0}, -0.1f}; }, false},
      {"tone stages invalid", [](TineProfile& p) { p.tone_level.end[1] = p.tone_level.end[0]; }, false},
  };
  for (const auto& c : cases) {
    TineProfile p = tine();
    c.edit(p);
    EXPECT_EQ(p.valid(), c.valid) << c.name;
  }
}

TEST(TineProfile, RingSeconds) {
  TineProfile p = tine();
  EXPECT_FALSE(p.ring_seconds());  // lift 0: the felt lands fully

  p.lift = 0.5f;
  // Last stage falls from 1 to 0.05 over 1.998 s; extended to 1e-5 of the
  // first target 1.
  const double slope = std::log(static_cast<double>(0.05f)) / 1.998;
  const double b = 2.0 + std::log(1e-5 / static_cast<double>(0.05f)) / slope;
  ASSERT_TRUE(p.ring_seconds());
  EXPECT_DOUBLE_EQ(*p.ring_seconds(), ((b + 0.1) + 0.1) + 0.05);

  // A rising stage cannot be extended down to silence, so the ring counts from the stage's own
  // end: 2.0 + 0.25 s.
  p.tone_level = voice_fixture::stages(0.5f, 1.0f, 2.0, 0.01f, 0.002);  // rising last stage
  EXPECT_DOUBLE_EQ(*p.ring_seconds(), 2.25);
  p.tone_level = voice_fixture::stages(1.0f, 1e-6f, 2.0, 0.01f, 0.002);  // already below -100 dB
  EXPECT_DOUBLE_EQ(*p.ring_seconds(), 2.25);
}

TEST(TineBank, PreparesOneDelayLinePerSlotAndRefusesBadInput) {
  const Bank bank = make_bank(3);
  EXPECT_EQ(bank.slots(), 3u);
  EXPECT_EQ(bank.samples().size(), 192u);
  EXPECT_EQ(bank.curve().points().size(), 2049u);
  Bank b = make_bank(1);
  // 48000 · 0.05 is 2400 frames, plus 128 more.
  EXPECT_EQ(b.delay(0).buffer().size(), 2528u);  // ceil(48000 · 0.05) + 128
  EXPECT_EQ(b.delay(0).rate(), 48000.0f);

  NoiseBurst seeded = voice_fixture::hammer();
  seeded.random = blocks::Random::seeded(5);
  // A burst with seeded noise is refused here, just as the profile's rules refuse a seeded hammer.
  EXPECT_EQ(Bank::create(1, {}, seeded, vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
  EXPECT_EQ(Bank::create(1, voice_fixture::host_noise(191), voice_fixture::hammer(), vorn_base::ProcessSpec{rate}).error(),
            Error::InvalidParameter);
  // Half a hertz over 384000, a rate that SoundsAndFallsSilentAtEveryRate renders at.
  EXPECT_EQ(Bank::create(1, voice_fixture::host_noise(192), voice_fixture::hammer(), vorn_base::ProcessSpec{384000.5}).error(),
            Error::InvalidSampleRate);
  // The noise is empty as well, yet the rate's error is the one reported.
  EXPECT_EQ(Bank::create(1, {}, voice_fixture::hammer(), vorn_base::ProcessSpec{std::nan("")}).error(), Error::InvalidSampleRate);
}

TEST(TineDelay, ResetSilencesThePreviousVoicesEcho) {
  Bank bank = make_bank(1);
  Delay& d = bank.delay(0);
  // Fills the line with ones so that anything left after the reset would show.
  for (int i = 0; i < 100; ++i) d.process(1.0f, 10.0);
  EXPECT_EQ(d.position(), 100u);
  // A 10-sample delay reads what was written 10 samples ago; 2.5 interpolates.
  EXPECT_EQ(d.process(0.0f, 10.0), 1.0f);
  d.reset();
  EXPECT_EQ(d.position(), 0u);
  for (float x : d.buffer()) ASSERT_EQ(x, 0.0f);
  d.process(4.0f, 0.0);
  d.process(0.0f, 0.0);
  // The samples one and two frames back are 0 and 4, so a delay of 1.5 lies halfway between them
  // and gives 2.
  EXPECT_EQ(d.process(0.0f, 1.5), 2.0f);
}

TEST(TineState, BuildsTheFiltersOrRefuses) {
  TineProfile p = tine();
  auto s = State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gates[6].hold, 0.05);
  // 128 frames, about 2.7 ms at this rate.
  EXPECT_EQ(s->gates[1].hold, 128.0 / rate);
  EXPECT_FLOAT_EQ(s->swing_scale, 1.2f);
  EXPECT_EQ(State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{0.0}, 0.0).error(), Error::InvalidSampleRate);
  // An infinite gain gives no usable filter, and create reports it as a parameter error, distinct
  // from the rate error above.
  p.high_shelf.gain = INFINITY;
  EXPECT_EQ(State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0).error(), Error::InvalidParameter);
  // The pickup's two terms both have unit slope at rest.
  p = tine();
  p.pickup = Pickup::Flux;
  p.pickup_offset = 0.7f;
  p.pickup_reed = 0.4f;
  auto k = State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_TRUE(k);
  EXPECT_NEAR(k->pickup_at(0.0f), 0.0f, 1e-6f);
  // A central difference over ±0.001 estimates the slope at rest. With a slope of 1 and no offset,
  // a very quiet swing passes the pickup unchanged, whatever its offset and reed.
  EXPECT_NEAR((k->pickup_at(1e-3f) - k->pickup_at(-1e-3f)) / 2e-3f, 1.0f, 1e-3f);
}

TEST(TineState, ReleaseTimingAndLevels) {
  const double onset = 1.0;
  // The onset is 1 s and not 0, so that a time taken from zero instead of from the onset would
  // fail.
  State s = *State::create(60, 1.0, onset, tine(), vorn_base::ProcessSpec{rate}, onset);
  // A key up 1 ms after the onset starts 3 ms after it, from the profile level.
  EXPECT_EQ(s.release(onset + 0.001, onset + 0.001, 0.2), onset + 0.003);
  ASSERT_TRUE(s.release_segment);
  EXPECT_EQ(s.release_segment->level, 0.5f);
  // Adds in the same order as the start above, since EXPECT_EQ on doubles allows no rounding
  // difference.
  EXPECT_EQ(s.release_segment->end, (onset + 0.003) + 0.2);
  EXPECT_EQ(s.envelope(s.release_segment->end), 0.0001f);
  // Halfway through the 0.2 s fade an exponential stands at the geometric mean of its ends: 0.5 ·
  // sqrt(0.0001 / 0.5), about 0.0071.
  EXPECT_FLOAT_EQ(s.envelope(onset + 0.103), static_cast<float>(0.5 * std::sqrt(0.0001 / 0.5)));
  EXPECT_EQ(s.ring_mode, RingMode::None);

  // Later key ups start at the key up from the last envelope value.
  State later = *State::create(60, 1.0, onset, tine(), vorn_base::ProcessSpec{rate}, onset);
  // Set by hand because no frame has been rendered that would have stored it.
  later.last_envelope = 0.3f;
  // The key-up was asked for at 0.5 s but arrives at 0.6 s, and the fade starts at the later time
  // instead of jumping to a point already inside it.
  EXPECT_EQ(later.release(onset + 0.5, onset + 0.6, 0.2), onset + 0.6);
  EXPECT_EQ(later.release_segment->level, 0.3f);
}

TEST(TineState, RingAndDamperDecisions) {
  TineProfile p = tine();
  p.damper = Damper{{900.0, 1.0, 0.0}, 0.5f};
  struct Case {
    const char* name;
    float lift;
    bool pedal;
    double release;
    RingMode mode;
    bool damper;
  };
  const Case cases[] = {
      {"felt lands", 0.0f, false, 0.2, RingMode::None, true},
      {"short release never rings nor damps", 0.5f, false, 0.011, RingMode::None, false},
      {"short release, felt lands", 0.0f, false, 0.011, RingMode::None, false},
      {"grazing felt", 0.5f, false, 0.2, RingMode::Felt, true},
      {"lifted felt", 1.0f, false, 0.2, RingMode::Felt, false},
      {"pedal holds", 0.0f, true, 0.2, RingMode::Pedal, false},
      {"pedal holds a grazing felt", 0.5f, true, 0.2, RingMode::Pedal, false},
  };
  for (const auto& c : cases) {
    p.lift = c.lift;
    State s = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
    // The pedal has to be set before the key-up, because release picks the ring mode from the
    // pedal as it stands.
    s.set_sustain(c.pedal, 0.0);
    const double at = s.release(0.5, 0.4, c.release);  // ahead of now: from the profile level
    EXPECT_EQ(at, 0.5) << c.name;
    EXPECT_EQ(s.ring_mode, c.mode) << c.name;
    EXPECT_EQ(s.damper_start.has_value(), c.damper) << c.name;
    // A ringing voice has no release segment; its level comes from the ring instead.
    if (c.mode != RingMode::None) {
      EXPECT_FALSE(s.release_segment) << c.name;
      EXPECT_EQ(s.ring_start, 0.5) << c.name;
      // The number is ln(10000), so the felt's rate brings the level down to 0.0001 within the
      // release time: for 0.2 s it is about 46 per second.
      EXPECT_DOUBLE_EQ(s.felt_rate, 9.210340371976184 / c.release) << c.name;
      EXPECT_EQ(s.envelope(0.6), 0.5f) << c.name;  // the ring starts at the held level
    }
  }
}

TEST(TineState, PedalCatchesAFadingReleaseOnlyWhileItFades) {
  TineProfile p = tine();
  p.damper = Damper{{900.0, 1.0, 0.0}, 0.5f};
  State s = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  s.release(1.0, 1.0, 0.2);
  EXPECT_FALSE(s.set_sustain(true, 1.2));  // exactly at the segment's end: over
  EXPECT_EQ(s.ring_mode, RingMode::None);
  EXPECT_FALSE(s.set_sustain(false, 1.2));

  State c = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  c.release(1.0, 1.0, 0.2);
  ASSERT_TRUE(c.set_sustain(true, 1.1));
  EXPECT_EQ(c.ring_mode, RingMode::Pedal);
  // The pedal catches the fade halfway through its 0.2 s, where it has gone from 1 to the square
  // root of 0.0001, which is 0.01. The ring goes on from that level and does not jump back up.
  EXPECT_EQ(c.ring_level, static_cast<float>(std::pow(0.0001, 0.5)));  // from the last envelope, 1
  EXPECT_DOUBLE_EQ(c.release_seconds, 0.2);
  // Releasing the pedal twice starts the damper only once (it had started at
  // the key up: the felt landed).
  const auto first = c.damper_start;
  // Lifting the pedal hands the ring to the felt even though the lift is 0, and pressing it again
  // takes the ring back.
  c.set_sustain(false, 1.5);
  EXPECT_EQ(c.ring_mode, RingMode::Felt);
  c.set_sustain(true, 1.6);
  EXPECT_EQ(c.ring_mode, RingMode::Pedal);
  c.set_sustain(false, 1.7);
  EXPECT_EQ(c.damper_start, first);

  p.lift = 0.5f;
  State g = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  // With the pedal already down at the key-up the felt stays off, so the damper noise waits for
  // the pedal to rise at 2 s. A second pedal press and release must not move that start to 3 s.
  g.set_sustain(true, 0.0);
  g.release(1.0, 1.0, 0.2);
  EXPECT_FALSE(g.damper_start);
  g.set_sustain(false, 2.0);
  EXPECT_EQ(g.damper_start, 2.0);
  g.set_sustain(true, 2.5);
  g.set_sustain(false, 3.0);
  EXPECT_EQ(g.damper_start, 2.0);
}

TEST(TineState, StopsWaitForTheRingToDie) {
  TineProfile p = tine();
  p.lift = 0.5f;
  State held = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  EXPECT_EQ(held.deferred_stop(0.7), 0.7);  // no ring: at once
  // Without a key-up ring_end gives the tone's natural end, not 0.5 + 0.2.
  EXPECT_EQ(held.ring_end(0.5, 0.2), *held.natural_end());

  State s = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  s.release(1.0, 1.0, 0.2);
  const double r = *s.natural_end();
  // ring_seconds carries 0.25 s on top of the tone's own decay, while the natural end carries 0.1
  // s, hence the swap.
  EXPECT_DOUBLE_EQ(r, *p.ring_seconds() - 0.25 + 0.1);
  // A stop asked for during the ring waits until 0.1 s after the natural end; one asked for at 100
  // s, when the ring is long over, keeps its time.
  EXPECT_EQ(s.deferred_stop(1.5), r + 0.1);
  EXPECT_EQ(s.deferred_stop(100.0), 100.0);
  EXPECT_EQ(s.ring_end(100.0, 1.0), 101.0);
  EXPECT_EQ(*s.finish_time(), r + 0.15);

  // A tone without stages has no natural end.
  s.profile.tone_level.count = 0;
  EXPECT_FALSE(s.natural_end());
  // With no stages to give an end, the wait falls back to the key-up at 1.0 plus the 0.2 s release
  // plus 0.1 s.
  EXPECT_DOUBLE_EQ(s.deferred_stop(0.0), 1.0 + 0.2 + 0.1);
  EXPECT_EQ(s.ring_end(3.0, 1.0), 4.0);

  // A stopped voice no longer defers a further stop, and the pedal cannot catch it.
  s.stop(2.0);
  EXPECT_EQ(s.deferred_stop(2.5), 2.5);
  EXPECT_FALSE(s.set_sustain(true, 2.1));
}

TEST(TineState, EnvelopeCommand) {
  TineProfile p = tine();
  p.damper = Damper{{900.0, 1.0, 0.0}, 0.5f};
  State s = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  // The command is due at 1.0 with 5 ms of fade but is applied at 1.2, when that fade would be
  // over. The segment therefore has no length, and no damper noise starts.
  s.apply_envelope(1.0, 0.25, 0.005, 1.2);  // a stop-short release from b
  EXPECT_EQ(s.release_segment->start, 1.2);
  EXPECT_EQ(s.release_segment->end, 1.2);
  EXPECT_FALSE(s.damper_start);
  // Applied 0.1 s late, the fade starts at 1.1 but still ends at 1.0 + 0.3, so lateness shortens
  // it to 0.2 s and does not push its end back.
  s.apply_envelope(1.0, 0.25, 0.3, 1.1);
  EXPECT_EQ(s.release_segment->start, 1.1);
  EXPECT_EQ(s.release_segment->end, 1.3);
  EXPECT_EQ(s.damper_start, 1.1);
}

TEST(TineState, AReleaseAheadOfTimeStartsFromTheVoicesLevel) {
  // The control asks for a later release at the full level, 1: the voice
  // fades from where it stands, never stepping up at the key-up.
  TineProfile p = tine();
  p.level = 0.45f;
  p.lift = 0.0f;
  State s = *State::create(60, 1.0, 0.0, p, vorn_base::ProcessSpec{rate}, 0.0);
  s.apply_envelope(2.0, 1.0, 0.3, 1.5);
  EXPECT_EQ(s.release_segment->level, 0.45f);
  // Compares the level just before the key-up with the level at it, where a step up would be heard
  // as a click.
  EXPECT_LE(s.envelope(2.0), s.envelope(1.99));
  s.apply_envelope(2.0, 0.25, 0.3, 1.5);
  EXPECT_EQ(s.release_segment->level, 0.25f) << "a measured level below it stays";
}

TEST(TineRender, SameNoteRendersTheSameSamplesTwice) {
  Bank bank = make_bank(2);
  TineProfile p = tine();
  p.damper = Damper{{900.0, 1.0, 0.0}, 0.2f};
  p.tonebar = ToneBar{voice_fixture::stages(0.3f, 0.05f, 1.5, 0.01f, 0.003), 0.5};
  p.delay_time = 0.01f;
  p.delay_mix = 0.3f;
  // Falls between frames 1000 and 1001, so rendering from 990 gives 11 silent frames before the
  // first that sounds.
  const double onset = 1000.37 / rate;
  std::vector<float> takes[2];
  for (auto& take : takes) {
    // The mix is on, so echoes of the first take left in the line would make the second differ.
    bank.delay(0).reset();
    Voice v = start(p, 64.3, 0.8, onset);
    take = render(bank.tables(), bank.delay(0), v, 990, 6000, [&](std::uint64_t f) {
      if (f == 4000) v.state.release(4000 / rate, 4000 / rate, 0.1);
    });
  }
  EXPECT_EQ(vorn_test::first_difference<float>(takes[0], takes[1]), std::nullopt);
  for (float x : takes[0]) ASSERT_TRUE(std::isfinite(x));
  // Silent before the onset frame, sounding after.
  for (std::size_t i = 0; i < 2 * 11; ++i) EXPECT_EQ(takes[0][i], 0.0f) << i;
  // Frames 1090 to 3089, past the start of the note and before the key-up at 4000.
  const double loud = rms(std::span(takes[0]).subspan(2 * 100, 2 * 2000));
  EXPECT_GT(loud, 0.01) << "held note rms";
}

TEST(TineRender, OnsetOnAFrameStartsOscillatorsWithoutAdvance) {
  Bank bank = make_bank(1);
  Voice v = start(tine(), 60, 1.0, 256.0 / rate);
  EXPECT_EQ(v.state.frac, 0.0);
  EXPECT_EQ(v.state.start_frame, 256u);
  // Frames 250 to 256, so the last one rendered is the onset frame itself.
  render(bank.tables(), bank.delay(0), v, 250, 7);
  EXPECT_EQ(v.state.first_frame, 256u);
  EXPECT_EQ(v.state.hammer_position, 1.0);  // read at 0, then advanced
  for (std::size_t s : {std::size_t{Tone}, std::size_t{Bell}}) EXPECT_TRUE(v.sources[s].phase_initialized);

  // A fractional onset starts the hammer at the distance to the next frame.
  Voice w = start(tine(), 60, 1.0, 256.25 / rate);
  // The onset rounds up to the next whole frame, 257. That leaves frac at 256.25 - 257 = -0.75 and
  // starts the hammer 0.75 samples in; one rendered frame takes it to 1.75.
  EXPECT_EQ(w.state.onset_frame, 257u);
  EXPECT_NEAR(w.state.frac, -0.75, 1e-9);
  EXPECT_NEAR(w.state.start_distance, 0.75, 1e-9);
  render(bank.tables(), bank.delay(0), w, 250, 8);
  EXPECT_NEAR(w.state.hammer_position, 1.75, 1e-9);
}

TEST(TineRender, FeltLandingFadesToSilenceWhilePedalRings) {
  Bank bank = make_bank(2);
  TineProfile p = tine();
  const std::size_t n = 48000;
  Voice felt = start(p, 60, 1.0, 0.0);
  Voice held = start(p, 60, 1.0, 0.0);
  held.state.set_sustain(true, 0.0);
  auto key_up = [](Voice& v) {
    return [&v](std::uint64_t f) {
      if (f == 9600) v.state.release(0.2, 0.2, 0.1);
    };
  };
  const auto a = render(bank.tables(), bank.delay(0), felt, 0, n, key_up(felt));
  const auto b = render(bank.tables(), bank.delay(1), held, 0, n, key_up(held));
  // Looks at 0.1 s of sound from frame 30000, about 0.43 s after the key-up and so well past the
  // 0.1 s release.
  const double felt_tail = rms(std::span(a).subspan(2 * 30000, 2 * 4800));
  const double pedal_tail = rms(std::span(b).subspan(2 * 30000, 2 * 4800));
  EXPECT_LT(felt_tail, 1e-4) << "felt landed";
  EXPECT_GT(pedal_tail, 0.01) << "pedal down";
  EXPECT_EQ(held.state.felt_gain, 1.0);
}

TEST(TineRender, GrazingFeltDampsOnlyALoudSwing) {
  Bank bank = make_bank(2);
  TineProfile p = tine();
  p.lift = 0.5f;
  auto ring = [&](double velocity, std::size_t slot) {
    Voice v = start(p, 60, velocity, 0.0);
    // Released before the first frame is rendered, so both runs share their timing and differ only
    // in how far the velocity makes the tine swing.
    v.state.release(0.01, 0.01, 0.2);
    render(bank.tables(), bank.delay(slot), v, 0, 9600);
    return v.state.felt_gain;
  };
  EXPECT_EQ(ring(0.2, 0), 1.0) << "quiet swing never reaches the felt";
  EXPECT_LT(ring(1.0, 1), 0.9) << "loud swing is damped";
}

TEST(TineRender, DamperNoisePlaysOnceAndFadesAfterAStop) {
  Bank bank = make_bank(2);
  TineProfile p = tine();
  p.damper = Damper{{900.0, 1.0, 0.0}, 1.0f};
  // Sources all stopped before the key up, so only the damper sounds later.
  auto play = [&](bool stop, std::size_t slot) {
    Voice v = start(p, 60, 1.0, 0.0);
    // Stopping the sources at 0.1 s leaves nothing but damper noise to be heard around the key-up
    // at 0.5 s.
    for (auto& s : v.sources) s.stop_frame = 4800;
    return render(bank.tables(), bank.delay(slot), v, 0, 48000, [&](std::uint64_t f) {
      if (f == 24000) v.state.release(0.5, 0.5, 0.1);
      if (stop && f == 24010) v.state.stop(24010 / rate);
    });
  };
  const auto free = play(false, 0);
  const auto stopped = play(true, 1);
  // Long after the sources stopped the chain is exactly silent...
  for (std::size_t i = 2 * 20000; i < 2 * 24000; ++i) ASSERT_EQ(free[i], 0.0f) << i / 2;
  // ...until the damper's burst plays from the key up.
  const double burst = rms(std::span(free).subspan(2 * 24000, 2 * 192));
  EXPECT_GT(burst, 1e-3);
  // The last 92 of the burst's 192 frames, which begin 90 frames after the stop and so leave its
  // fade time to act.
  const double after_stop = rms(std::span(stopped).subspan(2 * 24100, 2 * 92));
  const double free_late = rms(std::span(free).subspan(2 * 24100, 2 * 92));
  EXPECT_LT(after_stop, 0.1 * free_late) << "damper after a stop";
  // Silence after the burst shows that the noise plays once and does not loop.
  for (std::size_t i = 2 * 25000; i < free.size(); ++i) ASSERT_EQ(free[i], 0.0f) << i / 2;
}

TEST(TineRender, CarrierFrequencyIsClampedAndOutputStaysFinite) {
  Bank bank = make_bank(1);
  TineProfile p = tine();
  // An index this large would push the carrier far outside the audible range were its frequency
  // not clamped.
  p.index_from = 1e7f;
  p.index_to = 1e7f;
  p.index_end = {0.0, 1e-6};  // the sweep ends right after the onset
  p.pickup = Pickup::Emf;
  p.pickup_offset = 0.6f;
  Voice v = start(p, 100, 1.0, 0.0);
  const auto out = render(bank.tables(), bank.delay(0), v, 0, 4800);
  for (float x : out) ASSERT_TRUE(std::isfinite(x));
  // Finite output alone would also pass if the voice were mute.
  EXPECT_GT(rms(out), 0.0);
}

TEST(TineRender, ModulatedPanAndDelayFollowTheModulators) {
  Bank bank = make_bank(2);
  TineProfile p = tine();
  p.modulators.count = 2;
  p.modulators.modulators[0].terms[0] = {1.0f, 0.5f};
  p.modulators.modulators[1].terms[0] = {1.0f, 0.01f};
  p.pan_modulator = 0;
  p.delay_modulator = 1;
  p.delay_mix = 0.5f;
  ASSERT_TRUE(p.valid());
  Constant left;
  // Channel 0 feeds the pan and channel 1 the delay, matching the two modulator indices set above.
  left.values = {-1.0f, 0.0f};  // hard left, no delay
  Voice v = start(p, 60, 1.0, 0.0);
  const auto out = render(bank.tables(), bank.delay(0), v, 0, 2000, [](std::uint64_t) {}, &left);
  double right = 0.0;
  // Odd positions of the interleaved output are the right channel. The sum has a small bound
  // instead of zero, to allow for rounding in the pan.
  for (std::size_t i = 1; i < out.size(); i += 2) right += std::fabs(out[i]);
  EXPECT_LT(right, 1e-6);
  EXPECT_GT(rms(out), 0.0);
}

TEST(TineRender, TonebarStopsWithTheTone) {
  Bank bank = make_bank(1);
  TineProfile p = tine();
  p.tonebar = ToneBar{voice_fixture::stages(0.3f, 0.05f, 1.5, 0.01f, 0.003), 0.5};
  Voice v = start(p, 60, 1.0, 0.0);
  v.sources[Tone].stop_frame = 1000;
  // The tonebar's own stop lies beyond the 1200 rendered frames, so it can stop here only by
  // following the tone at 1000.
  v.sources[Tonebar].stop_frame = 5000;
  render(bank.tables(), bank.delay(0), v, 0, 1200);
  EXPECT_TRUE(v.sources[Tonebar].stopped);
  EXPECT_EQ(v.sources[Tonebar].stop_frame, 1000u);
  EXPECT_EQ(v.state.stopped_at[Tonebar], 1000u);
  EXPECT_EQ(v.state.stopped_at[Tone], 1000u);
  EXPECT_FALSE(v.state.stopped_at[Bell]);
}

TEST(TineRender, DetuneOfAnOctaveMatchesDoubledFrequencies) {
  Bank bank = make_bank(2);
  const TineProfile p = tine();
  Voice detuned = start(p, 60, 1.0, 10.5 / rate);
  Voice doubled = start(p, 60, 1.0, 10.5 / rate);
  // Not the carrier: its detune also scales the modulation.
  for (std::size_t s : {std::size_t{Tone}, std::size_t{Modulator}, std::size_t{Bell}}) {
    // 1200 cents is a ratio of exactly 2, which is why the detuned render can be held to the
    // doubled one sample for sample.
    detuned.sources[s].detune = Target::at_rest(1200.0f);
    doubled.sources[s].frequency *= 2.0;
  }
  const auto a = render(bank.tables(), bank.delay(0), detuned, 0, 3000);
  const auto b = render(bank.tables(), bank.delay(1), doubled, 0, 3000);
  EXPECT_EQ(vorn_test::first_difference<float>(a, b), std::nullopt);
  EXPECT_EQ(detuned.state.detune[Tone].ratio, 2.0f);
}

TEST(TineRender, SoundsAndFallsSilentAtEveryRate) {
  for (double r : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    Bank bank = make_bank(1, r);
    EXPECT_EQ(bank.delay(0).buffer().size(), static_cast<std::size_t>(std::ceil(r * 0.05)) + 128) << r;
    TineProfile p = tine();
    p.delay_time = 0.02f;
    p.delay_mix = 0.4f;
    Voice v = start(p, 60, 1.0, 0.0, r);
    // The key goes up at 0.1 s with a release of 0.1 s, and the tail is read from 0.5 to 0.6 s,
    // when the fade and the 20 ms echoes of its louder part are long past.
    const auto n = static_cast<std::size_t>(r * 0.6);
    const auto key_up = static_cast<std::uint64_t>(r * 0.1);
    const auto out = render(bank.tables(), bank.delay(0), v, 0, n, [&](std::uint64_t f) {
      if (f == key_up) v.state.release(0.1, 0.1, 0.1);
    });
    const double held = rms(std::span(out).subspan(0, 2 * key_up));
    // Doubled after the cast, so the span stays a whole number of stereo frames even where the
    // rate times 0.1 is not whole.
    const double tail = rms(std::span(out).subspan(out.size() - static_cast<std::size_t>(r * 0.1) * 2));
    EXPECT_GT(held, 0.01) << r;
    EXPECT_LT(tail, 1e-3 * held) << r;  // the envelope holds its -80 dB floor
  }
}

// A glide's level through exp and its rounding check is the pow's float in
// every case: ratios up and down, steep and shallow, x across and past its
// unit range, levels near the float range's ends, and a scale of either sign.
TEST(TineGlide, GivesThePowsBitsEverywhere) {
  struct Case {
    double from, to;
  };
  const Case cases[] = {{0.01, 1.0},  {1.0, 0.05}, {0.6, 0.02},   {600.0, 40.0}, {0.0001, 0.5},
                        {0.5, 0.0001}, {1.0, 1.0}, {1e-30, 1e30}, {3.0, 3.0000001}, {1e-38, 1e-37}};
  // Compares bits because == treats 0.0 and -0.0 as equal.
  const auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
  // One Glide runs through all the cases, so anything it keeps for one pair of levels must not
  // carry over to the next.
  Glide g;
  for (const Case& c : cases) {
    for (int i = -2000; i <= 202000; ++i) {
      // Runs x from about -0.01 to 1.01, with a tiny offset that changes from step to step and
      // moves most points off the plain grid.
      const double x = static_cast<double>(i) / 200000.0 + static_cast<double>(i % 7) * 1e-13;
      const auto want = static_cast<float>(c.from * std::pow(c.to / c.from, x));
      ASSERT_TRUE(same(g.level(c.from, c.to, x), want)) << c.from << " → " << c.to << " at " << x;
      for (double by : {0.731, -1.37e-3}) {
        // The scale is applied in double and the product rounded to float once; rounding the level
        // first could change the last bit.
        const auto scaled = static_cast<float>((c.from * std::pow(c.to / c.from, x)) * by);
        ASSERT_TRUE(same(g.scaled(c.from, c.to, x, by), scaled)) << c.from << " → " << c.to << " at " << x;
      }
    }
  }
  // Where the level lies within an ulp or two of a float rounding edge the
  // exp's own error decides the rounding, and the pow must answer.
  for (const Case& c : cases) {
    const double lq = std::log(c.to / c.from);
    // Equal levels have a log ratio of zero, which could not be divided by below.
    if (lq == 0.0) continue;
    for (int i = 1; i < 4000; ++i) {
      const auto v = static_cast<float>(c.from * std::pow(c.to / c.from, static_cast<double>(i) / 4000.0));
      // The midpoint between a float and the next one up is held exactly by a double. A level on
      // either side of it rounds to a different float.
      const double edge = (static_cast<double>(v) + static_cast<double>(std::nextafter(v, 2.0f * v))) / 2.0;
      double x = std::log(edge / c.from) / lq;
      // Tries the x that inverts to the edge and the next three doubles above it.
      for (int k = 0; k < 4; ++k, x = std::nextafter(x, 2.0)) {
        const auto want = static_cast<float>(c.from * std::pow(c.to / c.from, x));
        ASSERT_TRUE(same(g.level(c.from, c.to, x), want)) << c.from << " → " << c.to << " at edge " << x;
      }
    }
  }
  // A NaN position must come out as NaN and not settle on one of the levels.
  EXPECT_TRUE(std::isnan(g.level(1.0, 2.0, std::numeric_limits<double>::quiet_NaN())));
}

// The tine's stage levels through a glide follow Stages::level_at exactly,
// inside each stage, at its ends and past the last.
TEST(TineGlide, StageLevelsMatchTheStages) {
  blocks::Stages s = voice_fixture::stages(1.0f, 0.05f, 4.0);
  s.count = 3;
  s.to[2] = 0.3f;
  s.end[2] = 5.0;
  s.over[2] = 0.5;
  Glide g;
  // Covers times from about 2 ms before zero to 6.25 s, past the last stage's end at 5 s.
  for (int i = -100; i <= 300000; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(level_at(s, g, t)), std::bit_cast<std::uint32_t>(s.level_at(t))) << t;
  }
}
