/*
 * Checks a sampled piano voice from profile validation through attachment to rendered audio.
 * Helpers build short sine recordings, install them in a bank and turn a profile into a state,
 * either attached at once from the bank or pending until a later attach supplies tokens. Rendering
 * then pulls one stereo frame at a time from the state, with the bank and a two-entry voice passed
 * in on each call. The voice carries stop times in and ended flags out, so one voice has to stay
 * with one note across calls. Retaining and releasing change reader counts in the bank, which
 * decide when a retired sample can be taken back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/voices/src/piano/piano.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

using vorn_dsp::Error;
using vorn_dsp::piano::Key;
using vorn_dsp::piano::Mechanics;
using vorn_dsp::piano::SampledProfile;
using vorn_dsp::piano::State;
using vorn_dsp::piano::VoiceSource;
using vorn_dsp::piano::resources::Bank;
using vorn_dsp::piano::resources::PreparedSample;
using vorn_dsp::piano::resources::SampleToken;

namespace {

// The recordings are made at this rate too, so a test that also renders at it, unbent, moves one
// recorded frame per output frame and can count in frames directly.
constexpr double rate = 48000.0;
constexpr double inf = std::numeric_limits<double>::infinity();
using Voice = std::array<VoiceSource, 2>;

// Piano key 60 in layers 7 (mono, slot 1) and 11 (stereo, slot 2); a pad
// sample in slot 3.
constexpr SampleToken soft{1, 1}, loud{1, 2}, pad{1, 3};

// Frequency is given in cycles per frame, not hertz: 0.01 repeats every 100 frames, which is 480
// Hz at 48000. The first value is zero because the phase starts at 0.
std::vector<float> tone(std::size_t n, double cycles, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(i)));
  }
  return v;
}

// Returns void because gtest's fatal assertions need it. A failure here leaves only this helper;
// the calling test carries on.
void put(Bank& b, SampleToken t, Key k, std::vector<float> left, std::optional<std::vector<float>> right) {
  auto pcm = vorn_dsp::sample::Pcm::create(rate, std::move(left), std::move(right));
  ASSERT_TRUE(pcm);
  ASSERT_TRUE(b.install(PreparedSample{std::move(*pcm), t, k}));
}

// The lengths are part of the fixture: later tests count on the soft layer running out at 2000
// frames and the loud one at 3000. Change them and those frame counts must follow.
Bank bank() {
  Bank b = Bank::create();
  put(b, soft, {60, 7}, tone(2000, 0.01, 0.5f), std::nullopt);
  put(b, loud, {60, 11}, tone(3000, 0.013, 0.4f), tone(3000, 0.007, 0.3f));
  put(b, pad, {0, 0}, tone(500, 0.02, 0.5f), std::nullopt);
  return b;
}

// Leaves pan, width, noises and damper at their defaults, which keeps the mechanics off. Tests
// edit a copy of this to change one thing at a time.
SampledProfile two_layers() {
  SampledProfile p;
  p.layers = {{{0.7, 7}, {0.3, 11}}};
  p.layer_count = 2;
  p.root = 60;
  p.cutoff = 9000.0;
  p.lowpass_q = 0.5;
  p.shelf_hz = 300.0;
  p.shelf_gain_db = 3.0;
  return p;
}

// Adds noises, a damper, width and pan to the plain profile, so that the mechanics run. The fixed
// seed makes the noise repeatable from one state to the next.
SampledProfile with_mechanics() {
  SampledProfile p = two_layers();
  p.hammer = {0.05, 2500.0, 1.2, 0.004};
  p.damper_noise = {0.02, 800.0, 0.9, 0.01};
  p.damper = 0.05;
  p.width = 0.6;
  p.pan = 0.3;
  p.seed = 77;
  return p;
}

// The note time is in seconds while the frame is a count, so a note at frame 1024 is passed as
// 1024.0 / rate.
State built(const Bank& b, const SampledProfile& p, double note_time = 0.0, std::uint64_t frame = 0) {
  auto s = State::with_profile(b, frame, p, vorn_base::ProcessSpec{rate}, note_time);
  EXPECT_TRUE(s) << (s ? "" : vorn_dsp::message(s.error()));
  return *s;
}

// Returns interleaved samples: left of frame i is at 2 * i and right at 2 * i + 1. A failed frame
// adds two zeros, which keeps later indices in step.
std::vector<float> play(State& s, const Bank& b, Voice& v, std::size_t frames) {
  std::vector<float> out;
  // Space is taken before the guarded loop, since a push_back that had to grow the vector would
  // count as an allocation made while rendering.
  out.reserve(2 * frames);
  VORN_EXPECT_NO_ALLOC(for (std::size_t i = 0; i < frames; ++i) {
    auto f = s.sample(b, v);
    EXPECT_TRUE(f);
    out.push_back(f ? f->left : 0.0f);
    out.push_back(f ? f->right : 0.0f);
  });
  return out;
}

}  // namespace

// Each case edits a fresh valid profile, so a refusal can come only from that edit. A limit is
// usually tried on both sides, as with width 2 and 2.01. The gain of 1e300 is finite as a double
// but beyond the float maximum of about 3.4e38.
TEST(SampledProfile, Validity) {
  const struct {
    const char* what;
    std::function<void(SampledProfile&)> edit;
    bool valid;
  } cases[] = {
      {"two layers", [](SampledProfile&) {}, true},
      {"three layers", [](SampledProfile& p) { p.layer_count = 3; }, false},
      {"no layer", [](SampledProfile& p) { p.layer_count = 0; }, false},
      {"root off the grid", [](SampledProfile& p) { p.root = 61; }, false},
      {"root 0 takes any layer",
       [](SampledProfile& p) {
         p.root = 0;
         p.layers[1].layer = 200;
       },
       true},
      {"bad layer", [](SampledProfile& p) { p.layers[1].layer = 8; }, false},
      {"unused bad layer",
       [](SampledProfile& p) {
         // Validation looks only at the first layer_count entries, so layer 8, refused in the case
         // above, does no harm in the second entry here.
         p.layer_count = 1;
         p.layers[1].layer = 8;
       },
       true},
      {"gain beyond single precision", [](SampledProfile& p) { p.layers[0].gain = 1e300; }, false},
      {"speed 0", [](SampledProfile& p) { p.speed = 0.0f; }, false},
      {"attack 0", [](SampledProfile& p) { p.attack = 0.0; }, false},
      {"release 0", [](SampledProfile& p) { p.release = 0.0; }, true},
      {"offset negative", [](SampledProfile& p) { p.offset = -0.001; }, false},
      {"shelf q NaN", [](SampledProfile& p) { p.shelf_q = std::nan(""); }, false},
      {"hammer hz 0", [](SampledProfile& p) { p.hammer.hz = 0.0; }, false},
      {"damper noise level negative", [](SampledProfile& p) { p.damper_noise.level = -0.1; }, false},
      {"width 2", [](SampledProfile& p) { p.width = 2.0; }, true},
      {"width above 2", [](SampledProfile& p) { p.width = 2.01; }, false},
      {"pan beyond -1", [](SampledProfile& p) { p.pan = -1.01; }, false},
      {"align 0.05", [](SampledProfile& p) { p.align = 0.05; }, true},
      {"align above 0.05", [](SampledProfile& p) { p.align = 0.051; }, false},
  };
  for (const auto& c : cases) {
    SampledProfile p = two_layers();
    c.edit(p);
    EXPECT_EQ(p.valid(), c.valid) << c.what;
  }
}

TEST(Piano, MechanicsSetUp) {
  const Bank b = bank();
  EXPECT_EQ(built(b, two_layers()).mechanics(), Mechanics::Off);
  SampledProfile p = two_layers();
  p.pan = -1.0;
  const State left = built(b, p);
  EXPECT_EQ(left.mechanics(), Mechanics::Ready);
  // The two gains keep the sum of their squares at 2: hard left gives 2 + 0, and the centre gives
  // 1 + 1, so a centred voice passes at unit gain.
  EXPECT_FLOAT_EQ(left.pan_gains()[0], static_cast<float>(std::numbers::sqrt2));
  EXPECT_NEAR(left.pan_gains()[1], 0.0f, 1e-7f);
  p.pan = 0.0;
  p.width = 0.999;
  p.seed = 5;
  const State centre = built(b, p);
  EXPECT_EQ(centre.mechanics(), Mechanics::Ready);
  EXPECT_FLOAT_EQ(centre.pan_gains()[0], 1.0f);
  EXPECT_FLOAT_EQ(centre.pan_gains()[1], 1.0f);
  // The arithmetic wraps at 32 bits: for seed 5 the sum is 3041712686, and the final or makes it
  // 3041712687. That bit keeps the generator's state odd and therefore never zero.
  EXPECT_EQ(centre.noise_seed(), (5u * 0x9E3779B1u + 0x9E3779B9u) | 1u);
  EXPECT_EQ(centre.release_step(), 1.0f) << "damper 0: no fade";
  const State fading = built(b, with_mechanics());
  // The damper time is a time constant: 0.05 s is 2400 frames, so each frame multiplies the gain
  // by exp(-1/2400), about 0.99958. The hammer decay works alike, with 192 frames for 0.004 s.
  EXPECT_FLOAT_EQ(fading.release_step(), static_cast<float>(std::exp(-1.0 / (rate * 0.05))));
  EXPECT_FLOAT_EQ(fading.hammer().decay_step, static_cast<float>(std::exp(-1.0 / (0.004 * rate))));
}

TEST(Piano, ResidentStartNeedsEveryLayer) {
  Bank b = Bank::create();
  put(b, soft, {60, 7}, tone(100, 0.01, 0.5f), std::nullopt);
  SampledProfile p = two_layers();
  p.layers[1].gain = 0.0;
  auto s = State::with_profile(b, 0, p, vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::NotPrepared) << "the missing layer counts even at gain 0";
  p.layer_count = 1;
  EXPECT_TRUE(State::with_profile(b, 0, p, vorn_base::ProcessSpec{rate}, 0.0));
  // Root 0 passes validation but cannot be looked up by key, so such a profile has to get its
  // samples as tokens through attach.
  p.root = 0;
  EXPECT_EQ(State::with_profile(b, 0, p, vorn_base::ProcessSpec{rate}, 0.0).error(), Error::NotPrepared) << "root 0 is never indexed";
  // Root 63 is a valid root with no sample installed, hence NotPrepared. A root off the grid, such
  // as 61, fails validation instead.
  p.root = 63;
  EXPECT_EQ(State::with_profile(b, 0, p, vorn_base::ProcessSpec{rate}, 0.0).error(), Error::NotPrepared);
}

// Layers too quiet to matter are dropped and the rest move down, so a source index is not a layer
// index. Here a gain of 0.0009 drops the soft layer and leaves the stereo one at index 0.
TEST(Piano, LayerPacking) {
  const Bank b = bank();
  SampledProfile p = two_layers();
  p.layers[0].gain = 0.0009;
  const State second = built(b, p);
  ASSERT_TRUE(second.sources()[0]);
  EXPECT_FALSE(second.sources()[1]);
  EXPECT_EQ(second.sources()[0]->token, loud) << "the second layer plays as the first source";
  EXPECT_EQ(second.channels(), 2u);

  p.layers[1].gain = 0.0;
  State none = built(b, p);
  EXPECT_TRUE(none.attached());
  EXPECT_FALSE(none.sources()[0]);
  EXPECT_TRUE(none.ended()) << "nothing to play";
  Voice v;
  // A state with nothing to play has already ended, yet sampling it still succeeds and gives
  // silence rather than an error.
  const auto out = play(none, b, v, 256);
  for (float x : out) EXPECT_EQ(x, 0.0f);
}

TEST(Piano, AttachAndRetainRules) {
  Bank b = bank();
  const SampledProfile p = two_layers();
  auto pending = State::pending_profile(p, vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->attached());
  EXPECT_EQ(pending->retain(b), std::unexpected(Error::InvalidParameter)) << "nothing attached to retain";

  const struct {
    const char* what;
    std::optional<SampleToken> first, second;
    double bend;
    Error expected;
  } refusals[] = {
      {"bend not finite", soft, loud, std::nan(""), Error::InvalidParameter},
      {"missing token", soft, std::nullopt, 0.0, Error::NotPrepared},
      {"wrong key for the layer", loud, soft, 0.0, Error::NotPrepared},
      {"pad sample", pad, loud, 0.0, Error::NotPrepared},
      {"stale generation", SampleToken{2, 1}, loud, 0.0, Error::NotPrepared},
      {"bend too large for single precision", soft, loud, 1e37, Error::InvalidParameter},
  };
  // Attach returns a new state and leaves the pending one as it was, which is why one pending
  // state serves every case. Tokens must match the profile's layers in order, so the right pair
  // swapped is refused. A bend of 1e37 semitones is 1e39 cents, too large for a float.
  for (const auto& c : refusals) {
    auto r = pending->attach(b, 0, {c.first, c.second}, vorn_base::ProcessSpec{rate}, c.bend);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    EXPECT_FALSE(pending->attached()) << c.what;
  }
  SampledProfile one = p;
  one.layer_count = 1;
  auto single = State::pending_profile(one, vorn_base::ProcessSpec{rate}, 0.0);
  EXPECT_EQ(single->attach(b, 0, {soft, loud}, vorn_base::ProcessSpec{rate}, 0.0).error(), Error::InvalidParameter)
      << "a token beyond the layer count";

  auto attached = pending->attach(b, 0, {soft, loud}, vorn_base::ProcessSpec{rate}, 0.5);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->attach(b, 0, {soft, loud}, vorn_base::ProcessSpec{rate}, 0.0).error(), Error::InvalidParameter);
  ASSERT_TRUE(attached->retain(b));
  EXPECT_EQ(attached->retain(b), std::unexpected(Error::InvalidParameter));
  EXPECT_EQ(b.slot(1).readers, 1u);
  EXPECT_EQ(b.slot(2).readers, 1u);
  attached->release(b);
  // The second release must do nothing: counting down again would show up as a release fault in
  // the bank.
  attached->release(b);
  EXPECT_EQ(b.slot(1).readers, 0u) << "released once";
  EXPECT_EQ(b.release_faults(), 0u);

  // A retired slot can no longer be retained.
  auto again = pending->attach(b, 0, {soft, loud}, vorn_base::ProcessSpec{rate}, 0.0);
  // Only the second slot is retired, so a retain that takes the slots in turn would succeed on the
  // first. The reader count checked below shows that nothing is left held.
  ASSERT_TRUE(b.retire(loud));
  EXPECT_EQ(again->retain(b), std::unexpected(Error::NotPrepared));
  EXPECT_FALSE(again->retained());
  EXPECT_EQ(b.slot(1).readers, 0u) << "all or nothing";
}

TEST(Piano, PendingVoiceAttachesLateAndPlaysFromItsStart) {
  // Attaching at frame 1024 a note that began at 0 must sound exactly like a
  // resident note that begins at 1024. (The noise generator runs from the
  // first frame either state renders, so the noises stay silent here.)
  SampledProfile quiet = with_mechanics();
  quiet.hammer.level = 0.0;
  quiet.damper_noise.level = 0.0;
  for (const SampledProfile& p : {two_layers(), quiet}) {
    const Bank b = bank();
    auto pending = State::pending_profile(p, vorn_base::ProcessSpec{rate}, 0.0);
    ASSERT_TRUE(pending);
    Voice v;
    const auto silence = play(*pending, b, v, 1024);
    for (float x : silence) ASSERT_EQ(x, 0.0f);
    EXPECT_FALSE(pending->ended());
    // With no source attached, a bend has nothing to act on and succeeds even for NaN, whereas
    // detune names a source by index and so must fail.
    EXPECT_TRUE(pending->bend(std::nan(""))) << "no source to bend";
    EXPECT_EQ(pending->detune(0, 10.0, 0.1), std::unexpected(Error::InvalidParameter));

    // The note time of 0 has already passed, so the source starts at the attach frame instead of
    // skipping into the recording.
    auto late = pending->attach(b, 1024, {soft, loud}, vorn_base::ProcessSpec{rate}, 0.0);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->sources()[0]->source.start_frame(), 1024u);
    const auto heard = play(*late, b, v, 2048);

    State resident = built(b, p, 1024.0 / rate);
    Voice w;
    const auto reference = play(resident, b, w, 1024 + 2048);
    // Skips 2048 floats, which is 1024 stereo frames: the silence before the resident note begins.
    const std::span<const float> tail(reference.begin() + 2048, reference.end());
    EXPECT_EQ(vorn_test::first_difference<float>(heard, tail), std::nullopt) << "mechanics " << p.mechanics_on();
    float peak = 0.0f;
    for (float x : heard) peak = std::max(peak, std::fabs(x));
    // Guards against two silent renders passing as equal.
    EXPECT_GT(peak, 0.2f);
  }
}

TEST(Piano, SameNoteRendersTheSameTwice) {
  const Bank b = bank();
  State a = built(b, with_mechanics()), c = built(b, with_mechanics());
  Voice va, vc;
  auto first = play(a, b, va, 500);
  auto second = play(c, b, vc, 500);
  // Releasing midway brings the damper noise and the fade into the second comparison, so both
  // noises are covered.
  a.key_up(500.0 / rate);
  c.key_up(500.0 / rate);
  const auto rest_a = play(a, b, va, 3000);
  const auto rest_c = play(c, b, vc, 3000);
  EXPECT_EQ(vorn_test::first_difference<float>(first, second), std::nullopt);
  EXPECT_EQ(vorn_test::first_difference<float>(rest_a, rest_c), std::nullopt);
}

TEST(Piano, MechanicsOffPlaysTheFilteredLayersAlone) {
  // An open low-pass and a flat shelf pass the layer through untouched.
  const Bank b = bank();
  SampledProfile p = two_layers();
  p.layer_count = 1;
  p.layers[0].gain = 0.5;
  // This is half the output rate, the highest frequency the signal can hold.
  p.cutoff = 24000.0;
  p.shelf_gain_db = 0.0;
  State s = built(b, p);
  Voice v;
  const auto out = play(s, b, v, 2000);
  const auto data = b.slot(1).sample->pcm.left();
  float worst = 0.0f;
  for (std::size_t i = 0; i < 2000; ++i) {
    worst = std::max(worst, std::fabs(out[2 * i] - 0.5f * data[i]));
    // The recording is mono, so the same samples are expected on the right channel as well.
    worst = std::max(worst, std::fabs(out[2 * i + 1] - 0.5f * data[i]));
  }
  EXPECT_LT(worst, 1e-6f);
  EXPECT_TRUE(s.ended());
  EXPECT_TRUE(v[0].ended);
}

TEST(Piano, StopTimes) {
  const Bank b = bank();
  State s = built(b, two_layers());
  Voice v;
  // The initial +inf stop equals the one already seen, so it is not checked.
  ASSERT_TRUE(s.sample(b, v));
  // A changed stop is validated on the next sample call, and a refused value can simply be
  // replaced by a good one.
  v[0].stop = -1.0;
  EXPECT_EQ(s.sample(b, v).error(), Error::InvalidParameter);
  v[0].stop = std::nan("");
  EXPECT_EQ(s.sample(b, v).error(), Error::InvalidParameter);
  // 0.01 s is frame 480, so the 600 frames rendered below run well past it.
  v[0].stop = 0.01;
  v[1].stop = 0.01;
  play(s, b, v, 600);
  EXPECT_EQ(s.sources()[0]->source.ended_at(), 480u);
  EXPECT_TRUE(v[0].ended);
  EXPECT_TRUE(v[1].ended);
  EXPECT_TRUE(s.ended());
}

TEST(Piano, ReleaseFadeAndEnd) {
  const Bank b = bank();
  // Without a damper the fade never starts: the voice ends with its sources.
  SampledProfile p = with_mechanics();
  p.damper = 0.0;
  State held = built(b, p);
  Voice v;
  play(held, b, v, 100);
  held.key_up(0.0);
  EXPECT_EQ(held.mechanics(), Mechanics::Released);
  play(held, b, v, 2000);
  EXPECT_EQ(held.release_gain(), 1.0f);
  // At 2100 frames the soft layer has run out but the loud one has not, so the voice goes on
  // although the key is up.
  EXPECT_FALSE(held.ended());
  play(held, b, v, 1000);
  EXPECT_TRUE(held.ended()) << "the 3000-frame layer has finished";

  // With a damper the layers fade and the voice ends once the noises are done.
  p.damper = 0.002;
  p.hammer.decay = 0.001;
  p.damper_noise.decay = 0.001;
  State damped = built(b, p);
  Voice w;
  play(damped, b, w, 100);
  damped.key_up(std::nan(""));
  EXPECT_EQ(damped.mechanics(), Mechanics::Ready) << "only a finite release time";
  damped.key_up(100.0 / rate);
  std::size_t n = 0;
  // The frame limit keeps a voice that never ends from hanging the test.
  while (!damped.ended() && n < 3000) {
    ASSERT_TRUE(damped.sample(b, w));
    ++n;
  }
  EXPECT_TRUE(damped.ended());
  EXPECT_LT(n, 1500u);
  // Exactly zero, not merely small: with a time constant of 96 frames, 1500 frames still leave
  // about 1.6e-7, so the fade has to be cut to zero at some low level.
  EXPECT_EQ(damped.release_gain(), 0.0f);
  EXPECT_TRUE(damped.damper_noise().fired);
  EXPECT_FALSE(damped.sources()[1]->source.finished()) << "ended by the mechanics, not the samples";
}

TEST(Piano, FilterHistoryFollowsTheChannelCount) {
  for (bool stereo : {false, true}) {
    const Bank b = bank();
    SampledProfile p = two_layers();
    p.layer_count = 1;
    p.layers[0] = {1.0, static_cast<std::uint8_t>(stereo ? 11 : 7)};
    State s = built(b, p);
    EXPECT_EQ(s.channels(), stereo ? 2u : 1u);
    Voice v;
    v[0].stop = 1000.0 / rate;
    play(s, b, v, 1024);  // the source ends at 1000; the next control step sees it
    EXPECT_NE(s.lowpass()[0].y1, 0.0) << stereo;
    // The earlier call rendered frames 0 to 1023, so this one is frame 1024, the control step that
    // notices the ended source.
    play(s, b, v, 1);
    EXPECT_EQ(s.channels(), 1u);
    EXPECT_EQ(s.lowpass()[0].y2 == 0.0, stereo)
        << (stereo ? "stereo falls back to one channel and clears" : "mono keeps ringing");
    EXPECT_TRUE(s.lowpass_active()) << "the low-pass rings out for its tail";
  }
}

TEST(Piano, BendAndDetune) {
  const Bank b = bank();
  State s = built(b, two_layers());
  EXPECT_EQ(s.bend(std::nan("")), std::unexpected(Error::InvalidParameter));
  EXPECT_EQ(s.bend(1e37), std::unexpected(Error::InvalidParameter));
  ASSERT_TRUE(s.bend(2.0));
  EXPECT_FLOAT_EQ(s.sources()[0]->source.detune().first()->goal, 200.0f);
  EXPECT_FLOAT_EQ(s.sources()[1]->source.detune().first()->goal, 200.0f);

  const struct {
    std::size_t index;
    double cents, seconds;
    bool ok;
  } cases[] = {{0, 50.0, 0.1, true},   {1, -30.0, 0.01, true}, {2, 0.0, 0.1, false},
               {0, std::nan(""), 0.1, false}, {0, 1e39, 0.1, false}, {0, 10.0, 0.0, false},
               {0, 10.0, -1.0, false}, {0, 10.0, 1e-50, false}, {0, 10.0, inf, false}};
  // A fresh state per case keeps an accepted detune from affecting the next. The time of 1e-50 s
  // is positive as a double but becomes zero as a float, so it is refused like 0.
  for (const auto& c : cases) {
    State t = built(b, two_layers());
    auto r = t.detune(c.index, c.cents, c.seconds);
    EXPECT_EQ(r.has_value(), c.ok) << c.index << " " << c.cents << " " << c.seconds;
    if (!c.ok) {
      EXPECT_EQ(r.error(), Error::InvalidParameter);
    }
  }
  SampledProfile one = two_layers();
  one.layer_count = 1;
  State single = built(b, one);
  EXPECT_EQ(single.detune(1, 10.0, 0.1), std::unexpected(Error::InvalidParameter)) << "absent source";

  // Bending raises the pitch: a 12-semitone bend plays the sample out in half the time.
  State up = built(b, one);
  // Twelve semitones double the speed, so 2000 recorded frames last about 1000. The bound of 1600
  // lies between that and the unbent length.
  ASSERT_TRUE(up.bend(12.0));
  Voice v;
  std::size_t n = 0;
  while (!up.ended() && n < 4000) {
    ASSERT_TRUE(up.sample(b, v));
    ++n;
  }
  EXPECT_LT(n, 1600u) << "unbent it takes 2000 frames";
}

TEST(Piano, RetiredSampleKeepsPlayingUntilReleased) {
  Bank b = bank();
  State s = built(b, two_layers());
  ASSERT_TRUE(s.retain(b));
  ASSERT_TRUE(b.retire(soft));
  ASSERT_TRUE(b.retire(loud));
  EXPECT_FALSE(b.take_retired()) << "the voice still reads both";
  Voice v;
  const auto out = play(s, b, v, 256);
  // Index 200 is the left side of frame 100. The soft tone has made one whole cycle there and is
  // near zero, but the loud one is at 1.3 cycles, close to its peak.
  EXPECT_NE(out[200], 0.0f);
  s.release(b);
  // Each call hands back one retired sample, so two are needed for the two layers.
  EXPECT_TRUE(b.take_retired());
  EXPECT_TRUE(b.take_retired());
  EXPECT_EQ(s.sample(b, v).error(), Error::NotPrepared) << "its slot is gone";
}

TEST(Piano, AlignStartsBeforeTheRecordedOnset) {
  Bank b = Bank::create();
  std::vector<float> x(4800, 0.0f);
  for (std::size_t i = 960; i < x.size(); ++i) x[i] = 0.5f;  // onset at 0.02 s
  put(b, soft, {60, 7}, std::move(x), std::nullopt);
  SampledProfile p = two_layers();
  p.layer_count = 1;
  p.align = 0.005;
  p.offset = 0.001;
  const State s = built(b, p);
  // The onset at 0.02 s less the 0.005 s alignment gives 0.015 s, and the offset moves the start
  // on to 0.016 s, or recorded frame 768.
  EXPECT_DOUBLE_EQ(s.sources()[0]->source.position(), (0.015 + 0.001) * rate);
}

TEST(Piano, PlaysAtEveryOutputRate) {
  const Bank b = bank();
  // At 8000 Hz the profile's 9000 Hz cutoff lies above half the output rate, and the output must
  // still stay finite. The bounds on the peak also catch silence and runaway gain.
  for (double out_rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    auto s = State::with_profile(b, 0, with_mechanics(), vorn_base::ProcessSpec{out_rate}, 0.0);
    ASSERT_TRUE(s) << out_rate;
    Voice v;
    // Rendering a fixed 0.02 s rather than a fixed count covers the same stretch of the note at
    // each rate: 160 frames at 8000 Hz and 7680 at 384000 Hz.
    const std::size_t frames = static_cast<std::size_t>(0.02 * out_rate);
    std::vector<float> out;
    out.reserve(2 * frames);
    VORN_EXPECT_NO_ALLOC(for (std::size_t i = 0; i < frames; ++i) {
      auto f = s->sample(b, v);
      EXPECT_TRUE(f);
      out.push_back(f ? f->left : 0.0f);
      out.push_back(f ? f->right : 0.0f);
    });
    float peak = 0.0f;
    bool finite = true;
    for (float x : out) {
      peak = std::max(peak, std::fabs(x));
      finite &= std::isfinite(x);
    }
    EXPECT_TRUE(finite) << out_rate;
    EXPECT_GT(peak, 0.1f) << out_rate;
    EXPECT_LT(peak, 2.0f) << out_rate;
    EXPECT_LE(s->lowpass_tail(), 30.0 * out_rate);
  }
}
