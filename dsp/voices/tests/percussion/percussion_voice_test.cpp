/*
 * Checks a percussion voice, its sample reader and the pool that owns many voices, mostly by exact
 * comparison. A test creates a voice for a sample rate, starts it with a pad, a seed and a
 * velocity, then pulls stereo frames until the voice reports that it has ended or a limit is
 * reached. Two layers of checks meet here: internal fields read straight after a start, and
 * rendered sound compared bit for bit with a second voice or a stored digest. Synthesized hits run
 * at twice the output rate, so expected frame counts at 48 kHz are often worked out from 96000.
 * Sample hits also need the recording passed in on each render call, with the length given at the
 * start.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/voices/src/percussion/percussion_voice.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/voices/voice_fixtures.h"
#include "test-support/src/signals.h"

using vorn_dsp::Error;
using vorn_dsp::percussion::PadParams;
using vorn_dsp::percussion::SampleParams;
using vorn_dsp::percussion_sample::SampleBody;
using vorn_dsp::percussion_sample::Svf;
using vorn_dsp::percussion_sample::ToneMode;
using vorn_dsp::percussion_voice::PercussionVoice;
using vorn_dsp::percussion_voice::Pool;
using vorn_dsp::percussion_voice::SampleHit;
using vorn_dsp::sample::Pcm;

namespace {

PercussionVoice voice(double rate = 48000.0) {
  auto v = PercussionVoice::create(vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

// Leaving out the right channel makes a mono recording. The vectors are taken by value and moved
// on, so a caller can pass a temporary without a second copy.
Pcm pcm(std::vector<float> left, std::optional<std::vector<float>> right = std::nullopt, double rate = 48000.0) {
  auto p = Pcm::create(rate, std::move(left), std::move(right));
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// The pitch is in cycles per frame, so it does not depend on a sample rate: 0.01 repeats every 100
// frames, which is 480 Hz at 48 kHz.
std::vector<float> sine(std::size_t n, double cycles_per_frame, float amplitude = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles_per_frame * static_cast<double>(i)));
  }
  return v;
}

// Renders until the voice ends or `limit` frames, interleaved.
std::vector<float> render(PercussionVoice& v, std::size_t limit, const Pcm* data = nullptr) {
  std::vector<float> out;
  // Room for both channels of every frame is taken before the guarded loop. Without it push_back
  // would grow the vector inside the no-allocation check and fail the test for a reason unrelated
  // to the voice.
  out.reserve(2 * limit);
  VORN_EXPECT_NO_ALLOC(for (std::size_t i = 0; i < limit && !v.ended(); ++i) {
    const auto f = v.render(data);
    out.push_back(f.left);
    out.push_back(f.right);
  });
  return out;
}

// FNV-1a over the bits of every frame of a hit rendered until it ends (or a
// second), choked at `choke_at` when that comes first.
std::uint64_t hit_digest(const vorn_dsp::percussion::PadParams& pad, std::uint32_t seed, float velocity,
                                std::size_t choke_at) {
  auto made = vorn_dsp::percussion_voice::PercussionVoice::create(vorn_base::ProcessSpec{48000.0});
  vorn_dsp::percussion_voice::PercussionVoice v = std::move(*made);
  // A refused start gives 0 instead of a digest, which matches none of the stored values, so the
  // comparison in HitsRenderAsBefore fails.
  if (!v.start(pad, seed, velocity)) return 0;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Takes the bytes from the lowest up by shifting, so the digest does not depend on the byte
  // order of the machine. Working on the bits makes even 0.0 and -0.0 count as different.
  const auto mix = [&](float x) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
    for (int i = 0; i < 4; ++i) {
      h ^= (b >> (8 * i)) & 0xffU;
      h *= 0x100000001b3ULL;
    }
  };
  for (std::size_t n = 0; n < 48000 && !v.ended(); ++n) {
    // The choke comes before the frame is rendered, so with 3000 frame number 3000 is the first
    // one affected. SIZE_MAX is never reached, since n stays below 48000, and so means no choke.
    if (n == choke_at) v.choke();
    const vorn_base::Frame f = v.render(nullptr);
    mix(f.left);
    mix(f.right);
  }
  return h;
}

// One hit to be digested. The name only labels a failure; the other fields are the full input of
// hit_digest.
struct DigestCase {
  const char* name;
  vorn_dsp::percussion::PadParams pad;
  std::uint32_t seed;
  float velocity;
  std::size_t choke_at;
};

// The order is fixed: HitsRenderAsBefore pairs these cases with its stored digests by position, so
// a new case goes at the end or its digest goes in at the same index.
std::vector<DigestCase> digest_cases() {
  namespace vf = vorn_dsp::voice_fixture;
  vorn_dsp::percussion::PadParams few_metals = vf::hat(true);
  few_metals.metal_bandpass = 0.0f;
  few_metals.metal_count = 3;
  few_metals.metal_low_level = 0.3f;
  vorn_dsp::percussion::PadParams bare_noise;
  bare_noise.noise_level = 0.5f;
  bare_noise.noise_bursts = 2;
  bare_noise.noise_spacing = 0.003f;
  bare_noise.click_level = 0.4f;
  return {
      {"kick", vf::kick(), 1, 0.8f, SIZE_MAX},
      {"plain kick, soft", vf::plain_kick(), 9, 0.3f, SIZE_MAX},
      {"snare", vf::snare(), 2, 0.9f, SIZE_MAX},
      {"closed hat", vf::hat(false), 3, 1.0f, SIZE_MAX},
      {"open hat choked", vf::hat(true), 4, 0.7f, 3000},
      {"three metals, no bandpass", few_metals, 5, 0.6f, SIZE_MAX},
      {"noise and click only", bare_noise, 6, 0.5f, SIZE_MAX},
  };
}

}  // namespace

TEST(PercussionVoice, Construction) {
  // Both ends of the range belong to it: 8000 and 384000 are accepted while one hertz beyond
  // either is refused. NaN and infinity need their own rows, because a comparison with NaN is
  // false whichever way it is written.
  const struct {
    double rate;
    bool ok;
  } cases[] = {{7999.0, false}, {8000.0, true}, {44100.0, true}, {384000.0, true}, {384001.0, false},
               {std::nan(""), false}, {std::numeric_limits<double>::infinity(), false}};
  for (const auto& c : cases) {
    auto v = PercussionVoice::create(vorn_base::ProcessSpec{c.rate});
    EXPECT_EQ(v.has_value(), c.ok) << c.rate;
    if (!c.ok) {
      EXPECT_EQ(v.error(), Error::InvalidSampleRate);
      // The pool must refuse the same rates with the same error, so a caller can treat both
      // factories alike.
      EXPECT_EQ(Pool::create(4, vorn_base::ProcessSpec{c.rate}).error(), Error::InvalidSampleRate);
    }
  }
  const PercussionVoice v = voice();
  EXPECT_NEAR(v.dc_pole, 0.99934550, 1e-7);
  // This is 1/192: a fade of 4 ms at 48 kHz lasts 0.004 × 48000 = 192 frames. ChokeFadesOutIn4ms
  // checks the same length by ear, so to speak, on the rendered frames.
  EXPECT_NEAR(v.choke_step, 0.0052083, 1e-7);
  // A time constant of 57.6 frames is 1.2 ms at 48 kHz.
  EXPECT_NEAR(v.tail_coefficient, std::exp(-1.0 / 57.6), 1e-7);
  EXPECT_EQ(v.pan_cos, 0.7071f);
  EXPECT_EQ(v.level, 0.0f);
  EXPECT_FALSE(v.started);
  // A voice that has not been started still costs 1, not 0.
  EXPECT_EQ(v.render_cost(), 1u);
  // The half-band filter passes DC with gain 1 and its outer taps are tiny.
  double dc = v.centre_tap;
  // The filter is symmetric, so each stored odd tap stands for two, one on either side of the
  // centre, and the centre tap counts once.
  for (float t : v.odd_taps) dc += 2.0 * t;
  EXPECT_NEAR(dc, 1.0, 1e-6);
  EXPECT_GT(v.odd_taps[0], 0.3f);
  EXPECT_LT(v.odd_taps[1], 0.0f);
  EXPECT_LT(std::fabs(v.odd_taps[15]), 1e-4f);
}

TEST(PercussionVoice, SampleKernelSumsToOneAtWholeFrames) {
  const SampleBody b = SampleBody::create();
  const auto& k = b.kernel();
  double s = k[0];
  // The table holds 512 steps per frame, so k[512 * x] is the weight of a frame x whole frames
  // away. Each counts twice, for the two sides of the centre. A sum of 1 means a constant signal
  // keeps its level.
  for (std::size_t x = 1; x <= 15; ++x) s += 2.0 * k[512 * x];
  EXPECT_NEAR(s, 1.0, 1e-6);
  // 8192 is 16 × 512, the far edge of a kernel with a half width of 16 frames. The weight there
  // must be exactly zero.
  EXPECT_EQ(k[8192], 0.0f);
  EXPECT_FALSE(b.playing());
  EXPECT_EQ(b.half_width(), 16u);
  // The largest 64-bit value stands for a fade that never begins.
  EXPECT_EQ(b.fade_start(), std::numeric_limits<std::uint64_t>::max());
}

TEST(PercussionVoice, StartCoefficients) {
  PercussionVoice v = voice();
  PadParams p = vorn_dsp::voice_fixture::kick();
  p.body_strike = 0.0f;
  ASSERT_TRUE(v.start(p, 1, 1.0f));
  // A strike of no length still takes one frame, and its step is 0.5, not the 1/1 that the general
  // rule below would give.
  EXPECT_EQ(v.strike_frames, 1u);
  EXPECT_EQ(v.strike_step, 0.5f);
  // The longest hit is 12 seconds, counted at the synthesis rate of 2 × 48000 = 96000.
  EXPECT_EQ(v.max_frames, 12u * 96000u);
  p.body_strike = 0.01f;
  ASSERT_TRUE(v.start(p, 1, 1.0f));
  // The count is in synthesis frames: 0.01 × 96000 = 960, although the output runs at 48 kHz.
  EXPECT_EQ(v.strike_frames, 960u) << "0.01 s at 48 kHz";
  EXPECT_FLOAT_EQ(v.strike_step, 1.0f / 960.0f);

  // Velocity 0 with curve 2 gives 0.0001², not silence.
  p.response_curve = 2.0f;
  ASSERT_TRUE(v.start(p, 1, 0.0f));
  EXPECT_NEAR(v.modes[0].amplitude, 1e-8, 1e-14);
  ASSERT_TRUE(v.start(p, 1, 1.0f));
  EXPECT_EQ(v.modes[0].amplitude, 1.0f);

  // The noise lowpass stays off at and above 0.45 × the synthesis rate.
  PadParams n = vorn_dsp::voice_fixture::snare();
  n.response_tone = 0.0f;
  // The limit at this rate is 0.45 × 96000 = 43200, so this value lies exactly on it and the
  // filter stays off. One hertz less, below, turns it on.
  n.noise_lowpass = 43200.0f;
  ASSERT_TRUE(v.start(n, 1, 1.0f));
  EXPECT_EQ(v.noise_lowpass.on, 0u);
  n.noise_lowpass = 43199.0f;
  ASSERT_TRUE(v.start(n, 1, 1.0f));
  EXPECT_EQ(v.noise_lowpass.on, 1u);

  // Refusals leave the voice silent.
  n.level = 9.0f;
  // The voice was started successfully just before, so this also checks that a refused start drops
  // the earlier hit and does not let it ring on.
  EXPECT_FALSE(v.start(n, 1, 1.0f));
  EXPECT_FALSE(v.started);
  // The pad is valid here; the NaN velocity alone must cause the refusal.
  EXPECT_FALSE(v.start(vorn_dsp::voice_fixture::snare(), 1, std::nanf("")));
  EXPECT_TRUE(v.ended());
  EXPECT_EQ(v.render(nullptr).left, 0.0f);
}

TEST(PercussionVoice, SeedsVaryOnlyWhatTheyShould) {
  PadParams fixed = vorn_dsp::voice_fixture::snare();
  // With the three variations at zero the seed may not touch tuning, amplitude or decay. It still
  // places the noise bursts, sets the metal phases and seeds the noise, which is what a and b then
  // show. Voice c repeats the seed of a to prove that those follow from the seed alone.
  fixed.variation_cents = fixed.variation_db = fixed.variation_decay = 0.0f;
  PercussionVoice a = voice(), b = voice(), c = voice();
  ASSERT_TRUE(a.start(fixed, 11, 0.8f));
  ASSERT_TRUE(b.start(fixed, 12345, 0.8f));
  ASSERT_TRUE(c.start(fixed, 11, 0.8f));
  EXPECT_EQ(a.increment, b.increment);
  EXPECT_EQ(a.modes[0].amplitude, b.modes[0].amplitude);
  EXPECT_EQ(a.modes[0].decay, b.modes[0].decay);
  EXPECT_EQ(a.noise_amplitude, b.noise_amplitude);
  EXPECT_NE(a.burst_onsets, b.burst_onsets);
  EXPECT_NE(a.metal_phase, b.metal_phase);
  EXPECT_NE(a.noise_state, b.noise_state);
  EXPECT_EQ(a.burst_onsets, c.burst_onsets);
  EXPECT_EQ(a.metal_phase, c.metal_phase);
  // Gaps are the spacing jittered by at most 15 %.
  for (std::size_t i = 1; i < 8; ++i) {
    const double gap = static_cast<double>(a.burst_onsets[i]) - static_cast<double>(a.burst_onsets[i - 1]);
    // The spacing is 0.008 × 96000 = 768 frames, so the jitter allows 652.8 to 883.2. The extra
    // frame on either side covers onsets being whole frames.
    EXPECT_GE(gap, 0.85 * 0.008 * 96000.0 - 1.0);
    EXPECT_LE(gap, 1.15 * 0.008 * 96000.0 + 1.0);
  }
  PercussionVoice d = voice();
  ASSERT_TRUE(d.start(vorn_dsp::voice_fixture::snare(), 12345, 0.8f));
  EXPECT_NE(a.increment, d.increment) << "with variation the seed moves the tuning";
}

TEST(PercussionVoice, SameHitRendersTheSameTwice) {
  for (const PadParams& p : {vorn_dsp::voice_fixture::kick(), vorn_dsp::voice_fixture::snare()}) {
    PercussionVoice a = voice(), b = voice();
    ASSERT_TRUE(a.start(p, 99, 0.7f));
    const auto first = render(a, 4800);
    ASSERT_TRUE(b.start(p, 99, 0.7f));
    const auto second = render(b, 4800);
    // An empty result means that the two renders have no differing sample.
    EXPECT_EQ(vorn_test::first_difference<float>(first, second), std::nullopt);
    // A reused voice repeats itself too.
    ASSERT_TRUE(a.start(p, 99, 0.7f));
    const auto again = render(a, 4800);
    EXPECT_EQ(vorn_test::first_difference<float>(first, again), std::nullopt);
  }
}

// Every frame of each hit, bit for bit, as it rendered when these digests
// were taken: the layers' loops may be reshaped for speed, never their sums.
TEST(PercussionVoice, HitsRenderAsBefore) {
  const std::uint64_t want[] = {0x7f19adbad29d58adULL, 0xc1072b2915d9a829ULL, 0xa9c8bd406851318dULL,
                                0x23d0c4d48ffaf4bcULL, 0x1351d885cdee4e97ULL, 0x453cf0cbcd93c4e2ULL,
                                0x7279ddf05a204dedULL};
  const std::vector<DigestCase> cases = digest_cases();
  // This has to stop the test, not just record a failure, because the loop indexes want with the
  // positions of cases.
  ASSERT_EQ(cases.size(), std::size(want));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DigestCase& c = cases[i];
    EXPECT_EQ(hit_digest(c.pad, c.seed, c.velocity, c.choke_at), want[i]) << c.name;
  }
}

// The layers run over runs of frames; a run of any length must give the bits
// of the same frames one at a time, through every layer and its options.
TEST(PercussionVoice, RunsOfFramesMatchFramesOneAtATime) {
  // The pads are chosen so that layers run with their optional filters both present and absent; a
  // shortcut taken in only one of those loops would otherwise go unseen.
  PadParams bare_noise;  // no noise filter, no body
  bare_noise.noise_level = 0.5f;
  bare_noise.noise_bursts = 2;
  bare_noise.noise_spacing = 0.003f;
  PadParams few_metals = vorn_dsp::voice_fixture::hat(true);  // no metal bandpass, three oscillators
  few_metals.metal_bandpass = 0.0f;
  few_metals.metal_count = 3;
  few_metals.metal_low_level = 0.3f;
  const PadParams pads[] = {vorn_dsp::voice_fixture::kick(), vorn_dsp::voice_fixture::snare(),
                            vorn_dsp::voice_fixture::hat(false), bare_noise, few_metals};
  for (const PadParams& p : pads) {
    // A run of 1 checks the block call against the single call, 7 does not divide 4096 and so
    // shifts the run borders, and 128 fills many frames at once. With 7 the last run starts at
    // 4095 and ends past 4096, which is harmless as both voices go on together.
    for (std::size_t run : {std::size_t{1}, std::size_t{7}, std::size_t{128}}) {
      PercussionVoice single = voice(), runs = voice();
      ASSERT_TRUE(single.start(p, 5, 0.9f));
      ASSERT_TRUE(runs.start(p, 5, 0.9f));
      std::vector<float> got(run);
      for (std::size_t at = 0; at < 4096; at += run) {
        runs.synthesize(got);
        // The test moves the clocks by hand here: by the whole run for one voice, by one per frame
        // for the other. Both must stand at the same frame before the next run, or envelopes and
        // onsets would be compared at different times.
        runs.clock += static_cast<std::uint32_t>(run);
        for (std::size_t k = 0; k < run; ++k) {
          const float want = single.synthesize();
          ++single.clock;
          // Comparing bits tells 0.0 from -0.0 and lets equal NaN patterns match, neither of which
          // a float comparison does.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want))
              << "frame " << at + k << " in runs of " << run;
        }
      }
    }
  }
}

// A voice renders ahead of the frames asked for; a restart partway through
// must forget what it had rendered.
TEST(PercussionVoice, RestartPartwayThroughARunStartsAfresh) {
  const PadParams p = vorn_dsp::voice_fixture::snare();
  PercussionVoice fresh = voice(), reused = voice();
  ASSERT_TRUE(fresh.start(p, 8, 0.6f));
  const auto want = render(fresh, 2000);
  ASSERT_TRUE(reused.start(vorn_dsp::voice_fixture::kick(), 3, 1.0f));
  render(reused, 1000);
  reused.choke();
  // A choke takes 192 frames at 48 kHz, so 37 leave its fade unfinished. The restart below must
  // drop that fade as well as the old hit's layers and any frames rendered ahead.
  render(reused, 37);
  ASSERT_TRUE(reused.start(p, 8, 0.6f));
  EXPECT_EQ(vorn_test::first_difference<float>(want, render(reused, 2000)), std::nullopt);
}

TEST(PercussionVoice, HitsSoundAndEndAtEveryRate) {
  for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    for (const PadParams& p : {vorn_dsp::voice_fixture::kick(), vorn_dsp::voice_fixture::snare()}) {
      PercussionVoice v = voice(rate);
      ASSERT_TRUE(v.start(p, 5, 1.0f));
      // Three seconds is only a cap. The voice has to end before it, which the size check further
      // down confirms.
      const std::size_t limit = static_cast<std::size_t>(3.0 * rate);
      const auto out = render(v, limit);
      float peak = 0.0f;
      bool finite = true;
      for (float x : out) {
        peak = std::max(peak, std::fabs(x));
        // Tracked apart from the peak because std::max keeps its first argument when the second is
        // NaN, so a NaN would leave no trace in peak.
        finite &= std::isfinite(x);
      }
      EXPECT_TRUE(finite) << rate;
      EXPECT_GT(peak, 0.05f) << rate;
      EXPECT_LT(peak, 4.0f) << rate;
      EXPECT_TRUE(v.ended()) << "a short hit ends by silence at " << rate << " after " << out.size() / 2;
      EXPECT_LT(out.size() / 2, limit);
      // The bound is about -110 dB relative to full scale.
      EXPECT_LT(v.remaining(), 0.0000032f);
    }
  }
}

TEST(PercussionVoice, BodyRingsAtItsFrequency) {
  // A pure, unswept body: count the zero crossings of its second tenth of a second.
  for (double rate : {8000.0, 48000.0, 96000.0}) {
    PadParams p;
    p.body_level = 0.5f;
    p.body_hz = 440.0f;
    p.body_decay = 5.0f;
    PercussionVoice v = voice(rate);
    ASSERT_TRUE(v.start(p, 1, 1.0f));
    const auto out = render(v, static_cast<std::size_t>(0.2 * rate));
    int crossings = 0;
    const std::size_t from = static_cast<std::size_t>(0.1 * rate);
    for (std::size_t i = from + 1; i < out.size() / 2; ++i) {
      // Frames are interleaved, so 2 * i is the left sample and 2 * i - 2 the left sample one
      // frame earlier. A change of sign between them adds one.
      crossings += (out[2 * i] > 0.0f) != (out[2 * i - 2] > 0.0f);
    }
    // 440 Hz runs through 44 cycles in 0.1 s and each crosses zero twice, giving 88. The margin of
    // 2 covers crossings at the edges of the window.
    EXPECT_NEAR(crossings, 88, 2) << rate;
    // Centre pan: equal power on both sides.
    EXPECT_NEAR(out[2 * from], out[2 * from + 1], 1e-6);
    float peak = 0.0f;
    for (std::size_t i = from; i < out.size() / 2; ++i) peak = std::max(peak, std::fabs(out[2 * i]));
    // 0.1 s into a 5 s decay the body has fallen 0.06 decades.
    EXPECT_NEAR(peak, 0.5 * 0.7071 * std::pow(10.0, -0.06), 0.003) << "unit gain through the decimator at " << rate;
  }
}

TEST(PercussionVoice, ChokeFadesOutIn4ms) {
  PercussionVoice v = voice();
  PadParams p = vorn_dsp::voice_fixture::kick();
  // The long decay ensures that it is the choke, not the body dying away, that ends the hit.
  p.body_decay = 5.0f;
  ASSERT_TRUE(v.start(p, 3, 1.0f));
  render(v, 1000);
  ASSERT_FALSE(v.ended());
  v.choke();
  const auto out = render(v, 1000);
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 192.0, 1.0) << "4 ms at 48 kHz";
  EXPECT_TRUE(v.ended());
  // The last frame's left sample sits two from the end. The fade must have reached silence by
  // then, or the end would click.
  EXPECT_LT(std::fabs(out[out.size() - 2]), 1e-6f);
}

TEST(PercussionVoice, RenderCost) {
  PercussionVoice v = voice();
  PadParams body;
  body.body_level = 1.0f;
  body.body_sweep = 12.0f;
  ASSERT_TRUE(v.start(body, 1, 1.0f));
  // Work per synthesis frame is doubled because two are made for each output frame. A sweeping
  // mode counts 3 and a settled one 1, so the total drops from 24 to 20 once the sweep is over.
  EXPECT_EQ(v.render_cost(), 2u * (1u + 3u) + 16u) << "one mode, sweeping";
  render(v, 9600);
  EXPECT_TRUE(v.sweep_finished);
  EXPECT_EQ(v.render_cost(), 2u * (1u + 1u) + 16u);

  PadParams s = vorn_dsp::voice_fixture::snare();
  // With the body and its partials gone only click, noise and metal are counted: 2 × 17 + 16 = 50.
  s.body_level = 0.0f;
  s.partials = {};
  s.click_level = 0.5f;
  ASSERT_TRUE(v.start(s, 1, 1.0f));
  // click 1, noise 1 + 3 filters, metal 6 + 4 + band-pass.
  EXPECT_EQ(v.render_cost(), 2u * (1u + 1u + 4u + 11u) + 16u);

  const Pcm mono = pcm(sine(4800, 0.01));
  // At unit rate a channel costs 2, and a tone filter adds 1. Other ratios pay for the
  // interpolation kernel: its half width is 16 frames, stretched to 24 at ratio 1.5, so mono costs
  // 2 × 24 + 1 = 49. Below 1 it stays at 16 and costs 33. Drive makes the reader run twice per
  // output frame, which is why ratio 1 no longer gets the cheap path.
  const struct {
    float ratio, tone, drive;
    bool stereo;
    unsigned cost;
  } cases[] = {
      {1.0f, 0.5f, 0.0f, false, 2},
      {1.0f, 0.5f, 0.0f, true, 4},
      {1.0f, 1.0f, 0.0f, true, 2 * 3},
      {1.5f, 0.5f, 0.0f, false, 2 * 24 + 1},
      {0.5f, 0.0f, 0.0f, false, 1 + 33},
      {1.0f, 0.5f, 0.5f, false, 2 * 33 + 32},  // oversampled: step 0.5
  };
  for (const auto& c : cases) {
    PadParams pad;
    pad.drive = c.drive;
    const SampleParams sp{{1, 1}, c.ratio, 0.5f, c.tone, 1.0f};
    ASSERT_TRUE(v.start_sample(pad, sp, 4800, c.stereo, 1, 1.0f));
    EXPECT_EQ(v.render_cost(), c.cost) << "ratio " << c.ratio << " tone " << c.tone << " drive " << c.drive;
  }
  v.sample.stop();
  EXPECT_EQ(v.render_cost(), 1u) << "a reader that stopped";
}

TEST(PercussionVoice, SampleReaderSetUp) {
  PercussionVoice v = voice();
  PadParams pad;
  // Below a decay of 0.5 the start of the fade halves for each tenth: 0.25 gives 3199 × 2^-2.5, or
  // frame 565, and 0 gives 3199 / 32, or frame 99. 3199 is the last frame of the 3200. From 0.5 up
  // there is no fade. A tone within a hair of 0.5 counts as the centre and switches the filter
  // off.
  const struct {
    float decay, tone;
    std::uint64_t fade_start;
    ToneMode mode;
    double hz;
  } cases[] = {
      {0.5f, 0.5f, std::numeric_limits<std::uint64_t>::max(), ToneMode::None, 0.0},
      {1.0f, 0.50005f, std::numeric_limits<std::uint64_t>::max(), ToneMode::None, 0.0},
      {0.0f, 1.0f, 3199 / 32, ToneMode::Highpass, 1280.0},
      {0.25f, 0.0f, static_cast<std::uint64_t>(3199.0 * std::exp2(-2.5)), ToneMode::Lowpass, 312.5},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(v.start_sample(pad, SampleParams{{1, 1}, 1.0f, c.decay, c.tone, 1.0f}, 3200, false, 1, 1.0f));
    EXPECT_EQ(v.sample.fade_start(), c.fade_start) << c.decay;
    EXPECT_EQ(v.sample.mode(), c.mode) << c.tone;
    if (c.mode != ToneMode::None) {
      const Svf expected = Svf::tuned(c.hz, 48000.0, 1.4144272f);
      EXPECT_EQ(v.sample.tone_filter().a1, expected.a1) << c.tone;
      EXPECT_EQ(v.sample.tone_filter().a2, expected.a2) << c.tone;
    }
  }
  // One frame is too short a recording, and the next line's ratio of 4.5 is too high. Both
  // refusals must also clear the hit that the loop left started.
  EXPECT_FALSE(v.start_sample(pad, SampleParams{{1, 1}, 1.0f, 0.5f, 0.5f, 1.0f}, 1, false, 1, 1.0f));
  EXPECT_FALSE(v.start_sample(pad, SampleParams{{1, 1}, 4.5f, 0.5f, 0.5f, 1.0f}, 100, false, 1, 1.0f));
  EXPECT_FALSE(v.started);
  pad.pan = 0.5f;
  ASSERT_TRUE(v.start_sample(pad, SampleParams{{1, 1}, 2.0f, 0.5f, 0.5f, 1.0f}, 100, true, 1, 1.0f));
  // For stereo, pan works as a balance: turning right by 0.5 lowers the left side to cos(π/4),
  // about 0.707, and leaves the right at full level.
  EXPECT_FLOAT_EQ(v.balance_left, static_cast<float>(std::cos(std::numbers::pi / 4.0)));
  EXPECT_EQ(v.balance_right, 1.0f);
  // Reading at twice the speed widens the kernel from 16 to 32 frames and halves its scale, so
  // that the weights still sum to about one.
  EXPECT_EQ(v.sample.half_width(), 32u);
  EXPECT_EQ(v.sample.kernel_scale(), 0.5f);
  EXPECT_EQ(v.flush, 0u);
}

TEST(PercussionVoice, SampleReaderPlaysTheRecording) {
  const Pcm data = pcm(sine(2000, 0.01));
  SampleBody b = SampleBody::create();
  // Unit rate reads the frames themselves, then stops at the end.
  b.start(2000, false, 1.0, 1.0, 48000.0, 1.0, 0.5, 0.5f);
  ASSERT_TRUE(b.unit_rate());
  std::size_t n = 0;
  float worst = 0.0f;
  while (b.playing()) {
    const auto x = b.tick(data);
    worst = std::max(worst, std::fabs(x.left - 0.5f * data.left()[n]));
    ++n;
  }
  EXPECT_EQ(n, 2000u);
  // Exact equality holds because unit rate takes the recorded frames without interpolation; only
  // the gain of 0.5 is applied.
  EXPECT_EQ(worst, 0.0f);
  EXPECT_EQ(b.tick(data).left, 0.0f);

  // Twice the speed plays the sine at twice its frequency for half as long.
  b.start(2000, false, 1.0, 2.0, 48000.0, 1.0, 0.5, 1.0f);
  EXPECT_FALSE(b.unit_rate());
  const auto expected = sine(1000, 0.02);
  n = 0;
  worst = 0.0f;
  while (b.playing()) {
    const auto x = b.tick(data);
    // The first and last 40 frames are left out since the kernel reaches past the recording there.
    // At this speed it spans 32 recorded frames each way, or 16 output frames, so 40 leaves a
    // margin.
    if (n >= 40 && n < 960) worst = std::max(worst, std::fabs(x.left - expected[n]));
    ++n;
  }
  EXPECT_EQ(n, 1000u);
  EXPECT_LT(worst, 0.005f);

  // Data of another length is never read.
  const Pcm other = pcm(sine(10, 0.01));
  b.start(2000, false, 1.0, 1.0, 48000.0, 1.0, 0.5, 1.0f);
  // The start announced 2000 frames and this recording has 10. The reader compares the two, gives
  // silence and stops, so it cannot index past the end.
  EXPECT_EQ(b.tick(other).left, 0.0f);
  EXPECT_FALSE(b.playing());
}

TEST(PercussionVoice, SampleHitsRenderDeterministically) {
  const Pcm mono = pcm(sine(4800, 0.013));
  const Pcm stereo = pcm(sine(4800, 0.013), sine(4800, 0.007));
  for (float drive : {0.0f, 0.6f}) {
    for (const Pcm* data : {&mono, &stereo}) {
      PadParams pad;
      pad.drive = drive;
      pad.level = 1.0f;
      // At ratio 1.2 the 4800 frames last 4000 output frames, well within the limit of 20000 given
      // to render. The hit must therefore end by itself.
      const SampleParams sp{{1, 1}, 1.2f, 0.2f, 0.7f, 1.0f};
      PercussionVoice a = voice(), b = voice();
      ASSERT_TRUE(a.start_sample(pad, sp, data->frames(), data->channels() == 2, 7, 0.9f));
      ASSERT_TRUE(b.start_sample(pad, sp, data->frames(), data->channels() == 2, 7, 0.9f));
      const auto first = render(a, 20000, data);
      const auto second = render(b, 20000, data);
      EXPECT_EQ(vorn_test::first_difference<float>(first, second), std::nullopt);
      float peak = 0.0f;
      for (float x : first) peak = std::max(peak, std::fabs(x));
      EXPECT_GT(peak, 0.1f) << "drive " << drive;
      EXPECT_TRUE(a.ended()) << "drive " << drive;
      // The decay control fades the recording out from an eighth of its length;
      // what is left is the DC blocker settling after the drive.
      float late = 0.0f;
      // A decay of 0.2 starts the fade at 1/8 of the recording, near frame 600, which is output
      // frame 500 at this ratio. Measuring from output frame 1200 leaves 700 frames for the fade.
      // The index is doubled for interleaving.
      for (std::size_t i = 2 * 1200; i < first.size(); ++i) late = std::max(late, std::fabs(first[i]));
      EXPECT_LT(late, 5e-3f * peak) << "drive " << drive;
    }
  }
}

TEST(PercussionPool, StartAndAdmit) {
  auto pool = Pool::create(96, vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 96u);
  EXPECT_EQ(&pool->voice(0).sample.kernel(), &pool->voice(95).sample.kernel()) << "one shared kernel";
  // With nothing admitted the earliest onset is the largest value, so any real onset compares as
  // earlier.
  EXPECT_EQ(pool->earliest_onset(), std::numeric_limits<std::uint64_t>::max());
  std::uint64_t first = 0, second = 0;
  VORN_EXPECT_NO_ALLOC(first = pool->admit(500), second = pool->admit(200));
  // Admissions are numbered from 1 in the order they come, whatever their onsets.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(pool->earliest_onset(), 200u);
  pool->admit(300);
  // A later onset must not replace the minimum: 200 still stands after 300 is admitted.
  EXPECT_EQ(pool->earliest_onset(), 200u);

  const PadParams pad = vorn_dsp::voice_fixture::snare();
  const SampleParams sp{{1, 1}, 1.0f, 0.5f, 0.5f, 1.0f};
  VORN_EXPECT_NO_ALLOC(pool->start(3, &pad, std::nullopt, 1, 1.0f));
  EXPECT_TRUE(pool->voice(3).started);
  EXPECT_FALSE(pool->voice(3).sample_mode);
  // A leftover value is planted so that the next start can be seen to clear it when the slot
  // changes from a synthesized hit to a sample.
  pool->voice(3).tail_left = 0.5f;
  VORN_EXPECT_NO_ALLOC(pool->start(3, &pad, SampleHit{&sp, 100, false}, 1, 1.0f));
  EXPECT_TRUE(pool->voice(3).sample_mode);
  EXPECT_EQ(pool->voice(3).tail_left, 0.0f);
  VORN_EXPECT_NO_ALLOC(pool->start(3, nullptr, std::nullopt, 1, 1.0f));
  EXPECT_FALSE(pool->voice(3).started) << "no pad: the voice only forgets its hit";
}

TEST(PercussionPool, SlotPastTheEndIsCountedNotFatal) {
  auto pool = Pool::create(4, vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(pool);
  const PadParams pad = vorn_dsp::voice_fixture::kick();
#ifdef NDEBUG
  // Slot 4 is the first one past the end of a pool of 4. With NDEBUG defined a bad slot is counted
  // and leaves every voice alone; otherwise the same call ends the process with a message.
  VORN_EXPECT_NO_ALLOC(pool->start(4, &pad, std::nullopt, 1, 1.0f));
  pool->start(1000, &pad, std::nullopt, 1, 1.0f);
  EXPECT_EQ(pool->start_faults(), 2u);
  for (std::size_t i = 0; i < pool->size(); ++i) EXPECT_FALSE(pool->voice(i).started);
  pool->start(3, &pad, std::nullopt, 1, 1.0f);
  EXPECT_TRUE(pool->voice(3).started);
#else
  EXPECT_DEATH(pool->start(4, &pad, std::nullopt, 1, 1.0f), "percussion slot");
#endif
}

TEST(PercussionVoice, FadedLayersStopBeforeTheirStatesTurnDenormal) {
  PercussionVoice v = voice();
  PadParams p = vorn_dsp::voice_fixture::kick();
  p.body_decay = 10.0f;
  // Without a sweep the body's cost stays constant, so the cost can change only through the click.
  p.body_sweep = 0.0f;
  ASSERT_TRUE(v.start(p, 1, 1.0f));
  const std::uint16_t with_click = v.render_cost();
  render(v, 24000);
  ASSERT_FALSE(v.ended());
  EXPECT_FALSE(v.has_click) << "a 4 ms click is long gone after half a second";
  // The click counts 1 per synthesis frame and two of those make an output frame, hence 2.
  EXPECT_EQ(v.render_cost(), with_click - 2);
  for (const auto& m : v.modes) {
    // min() is the smallest normal float, so each state must be exactly zero or normal. Denormal
    // values can slow arithmetic down a great deal on common processors.
    EXPECT_TRUE(m.re == 0.0f || std::fabs(m.re) >= std::numeric_limits<float>::min());
    EXPECT_TRUE(m.im == 0.0f || std::fabs(m.im) >= std::numeric_limits<float>::min());
  }
}

TEST(PercussionVoice, SamplesPlayAtTheirRateWithOrWithoutDrive) {
  const Pcm data = pcm(sine(2000, 0.01));
  // The three values cover no drive, a drive almost too small to hear and a strong one.
  for (float drive : {0.0f, 1e-5f, 0.5f}) {
    PercussionVoice v = voice();
    PadParams pad;
    pad.drive = drive;
    ASSERT_TRUE(v.start_sample(pad, SampleParams{{1, 1}, 1.0f, 0.5f, 0.5f, 1.0f}, 2000, false, 1, 1.0f));
    std::size_t n = 0;
    // The cap of 5000 stops the loop if the reader never finishes. It lies above 4000, so a driven
    // hit playing at half speed would still show its real length.
    VORN_EXPECT_NO_ALLOC(while (v.sample.playing() && n < 5000) {
      v.render(&data);
      ++n;
    });
    EXPECT_NEAR(static_cast<double>(n), 2000.0, 1.0) << "drive " << drive;
  }
}
