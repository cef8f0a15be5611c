/*
 * Drives single voices through start_with, rendering, bending, release and relift, and checks the
 * state they expose as well as the sound. The helpers build small keys whose levels, times and
 * mode order can be worked out by hand; strings come first, partial by partial, and body modes
 * last. Starting levels are read from pending_amplitude right after start_with, before a frame is
 * rendered. The later tests play the same note twice, or in blocks of different sizes, and compare
 * the output bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "dsp/voices/src/resonator_piano/voice.h"
#include "test-support/src/alloc_guard.h"

namespace rp = vorn_dsp::resonator_piano;

namespace {

constexpr double rate = 48000.0;

rp::Partial partial(float hz, float level_db, int strings, float t60 = 3.0f) {
  rp::Partial p;
  p.hz = hz;
  p.level_db = level_db;
  for (int i = 0; i < strings; ++i) p.strings.push_back({0.2f * static_cast<float>(i), t60, 1.0f, 0.3f});
  return p;
}

// A small key: three partials (the fundamental with three strings), one body
// mode, a knock mode and a noise band.
rp::Key small_key(std::uint8_t midi, float hz) {
  rp::Key k;
  k.midi = midi;
  k.partials = {partial(hz, -6.0f, 3), partial(2.0f * hz, -12.0f, 2), partial(3.0f * hz, -18.0f, 1)};
  k.body = {partial(180.0f, -30.0f, 1, 0.5f)};
  k.knock.modes = {{700.0f, -20.0f, 0.05f, 1.0f}};
  k.knock.noise = {{3000.0f, -30.0f, 0.02f, 1.0f}};
  k.knock.pulse_s = 0.002f;
  k.knock.pulse_exponent = 0.5f;
  // One row of 16 columns per partial, partial after partial. Rows 1 and 2 stay at 0 dB, so the
  // hammer table moves only the fundamental; column 7 of its row adds 3.5 dB.
  k.hammer.assign(16 * 3, 0.0f);
  for (int c = 0; c < 16; ++c) k.hammer[c] = static_cast<float>(c) * 0.5f;  // the fundamental's row
  return k;
}

rp::Key damped_key(std::uint8_t midi, float hz) {
  rp::Key k = small_key(midi, hz);
  k.damper.damped = true;
  k.damper.partial_rates = {20.0f, 30.0f, 40.0f};
  k.damper.body_rates = {10.0f};
  // At 48 kHz this delay is 384 frames and the landing below is 1200 frames, the numbers
  // LandingTiming expects.
  k.damper.delay_s = 0.008f;
  k.damper.landing_s = 0.025f;
  k.damper.thump_db = -10.0f;
  k.damper.thump_pulse_s = 0.004f;
  return k;
}

rp::Tables tables(std::vector<rp::Key> keys, float reference = 0.5f) {
  auto t = rp::Tables::make(std::move(keys), reference);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

rp::Voice voice(double r = rate) {
  auto v = rp::Voice::make(vorn_base::ProcessSpec{r});
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

// Returns left and right interleaved. Whole blocks are rendered, so the frame count rounds up to a
// multiple of the block: 300 frames at 256 give 512. The buffers are not cleared between blocks,
// which relies on next_frames overwriting them.
std::vector<float> render(rp::Voice& v, std::size_t frames, std::size_t block = 256) {
  std::vector<float> out;
  std::vector<float> l(block), r(block);
  for (std::size_t done = 0; done < frames; done += block) {
    v.next_frames(l.data(), l.size(), r.data(), r.size());
    for (std::size_t i = 0; i < block; ++i) {
      out.push_back(l[i]);
      out.push_back(r[i]);
    }
  }
  return out;
}

// The first two entries are the left channel's quadrature pair and the last two the right's. The
// length of a pair is its level, whatever phase the string starts with.
double amplitude(const std::array<float, 4>& p) { return std::hypot(static_cast<double>(p[0]), static_cast<double>(p[1])); }

}  // namespace

TEST(ResonatorPianoVoice, RateRange) {
  // The finite rates lie 1 Hz outside the accepted range, whose ends, 8000 and 384000, are checked
  // after the loop.
  for (double r : {7999.0, 384001.0, std::nan(""), static_cast<double>(INFINITY)}) {
    auto v = rp::Voice::make(vorn_base::ProcessSpec{r});
    ASSERT_FALSE(v.has_value()) << r;
    EXPECT_EQ(v.error(), vorn_dsp::Error::InvalidSampleRate);
  }
  EXPECT_TRUE(rp::Voice::make(vorn_base::ProcessSpec{8000.0}).has_value());
  EXPECT_TRUE(rp::Voice::make(vorn_base::ProcessSpec{384000.0}).has_value());
}

TEST(ResonatorPianoVoice, UnknownKeysStaySilent) {
  const auto t = tables({small_key(60, 261.6f)});
  rp::Voice v = voice();
  // Key 61 is simply absent, while 200 lies outside the MIDI range. Both must leave the voice
  // idle, and an idle voice renders exact zeros.
  EXPECT_FALSE(v.start_with(t, 61, {}, 1u, 0.5f));
  EXPECT_FALSE(v.start_with(t, 200, {}, 1u, 0.5f));
  EXPECT_FALSE(v.active());
  for (float s : render(v, 512)) ASSERT_EQ(s, 0.0f);
}

TEST(ResonatorPianoVoice, LevelsAtTheReferenceVelocity) {
  const auto t = tables({small_key(60, 261.6f)}, 0.5f);
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  ASSERT_EQ(v.mode_count(), 7u);  // 3 + 2 + 1 strings, 1 body mode
  // Velocity 0.5: p1 = 7, so the fundamental's hammer value is column 7 exactly.
  const double fundamental = std::pow(10.0, (-6.0 + 3.5) / 20.0);
  // -6 + 3.5 = -2.5 dB, an amplitude of about 0.75.
  EXPECT_NEAR(amplitude(v.pending_amplitude(0)), fundamental, 1e-6);
  // Mode 3 is the second partial's first string, because the fundamental takes modes 0 to 2. Its
  // hammer row is zero, so the level stays at -12 dB.
  EXPECT_NEAR(amplitude(v.pending_amplitude(3)), std::pow(10.0, -12.0 / 20.0), 1e-6);
  // Without an attack or delay every mode starts at once and whole.
  EXPECT_EQ(v.rise(0), 1u);
  EXPECT_EQ(v.initial_delay(), 0u);
}

TEST(ResonatorPianoVoice, VelocityZeroExtrapolatesTheHammerTable) {
  const auto t = tables({small_key(60, 261.6f)}, 0.5f);
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.0f));
  // p1 = -1: column 0 extrapolated one column down (0 - 0.5 dB); dv = -0.5.
  EXPECT_NEAR(amplitude(v.pending_amplitude(0)), std::pow(10.0, (-6.0 - 0.5) / 20.0), 1e-6);
}

TEST(ResonatorPianoVoice, StringsAboveTheLimitSetNoModes) {
  // The partials fall at 23, 46 and 69 kHz. Even the first, though under half the sample rate, is
  // above the limit for strings.
  const auto t = tables({small_key(100, 23000.0f)});
  rp::Voice v = voice();
  EXPECT_TRUE(v.start_with(t, 100, {}, 1u, 0.5f));  // the knock still sounds
  EXPECT_EQ(v.mode_count(), 1u);                    // only the body mode
  rp::Key k = small_key(100, 23000.0f);
  k.body.clear();
  // With no body and no knock left, nothing can sound, so start_with returns false although the
  // key is in the tables.
  k.knock = {};
  const auto quiet = tables({k});
  EXPECT_FALSE(v.start_with(quiet, 100, {}, 1u, 0.5f));
}

TEST(ResonatorPianoVoice, DispersionShiftsOnsets) {
  rp::Key k = small_key(60, 261.6f);
  k.arrival = {261.6f, 0.02f, 0.3f};
  k.delay_s = 0.01f;
  k.rise_s = 0.002f;
  const auto t = tables({k});
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  // The wait shared by all modes is taken out as initial_delay, and onset(m) counts only what a
  // mode waits beyond it, so the earliest onset is 0. At 784.8 Hz the factor is about 0.82, a wait
  // of about 393 frames against 480 for the body mode, which leaves the body an onset of about 87.
  const auto& d = t.derived()[0];
  double smallest = 1.0;
  for (double a : d.arrival) smallest = std::min(smallest, a);
  std::uint32_t earliest = UINT32_MAX;
  for (std::size_t m = 0; m < v.mode_count(); ++m) {
    earliest = std::min(earliest, v.onset(m));
    EXPECT_EQ(v.rise(m), 96u);
  }
  EXPECT_EQ(earliest, 0u);
  // The body mode has arrival 1, the highest partial the smallest factor.
  EXPECT_EQ(v.initial_delay(), static_cast<std::uint32_t>(std::round(0.01f * smallest * rate)));
  EXPECT_FALSE(v.onset_complete());
  render(v, 2048);
  EXPECT_TRUE(v.onset_complete());
}

TEST(ResonatorPianoVoice, AttackIsALinearRamp) {
  rp::Key k = small_key(60, 261.6f);
  k.rise_s = 0.001f;  // 48 frames for the fundamental
  k.partials.resize(1);
  // The hammer table has to shrink with the partials, since Tables::make refuses one whose length
  // does not match.
  k.hammer.assign(16, 0.0f);
  k.body.clear();
  k.knock = {};
  const auto t = tables({k});
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  const std::uint32_t rise = v.rise(0);
  EXPECT_EQ(rise, 48u);
  // The attack is over once `rise` frames have passed since the onset.
  std::vector<float> l(rise), r(rise);
  // Exactly `rise` frames are rendered here. The attack is reported complete only once a render
  // goes past them, which is what the single extra frame below shows.
  v.next_frames(l.data(), l.size(), r.data(), r.size());
  EXPECT_FALSE(v.onset_complete());
  float one_l = 0, one_r = 0;
  v.render_add_stereo(&one_l, 1, &one_r, 1);
  EXPECT_TRUE(v.onset_complete());
  // The output envelope grows linearly: frame t carries (t + 1) / rise of the
  // amplitude, so early frames are far below later ones.
  EXPECT_LT(std::fabs(l[0]), std::fabs(l[rise - 1]) / 4.0f + 1e-9f);
}

TEST(ResonatorPianoVoice, CentrePullsLowStringsToTheMiddle) {
  rp::Key k = small_key(40, 100.0f);
  rp::Pan wide{-12.0f, 0.5f, 0.0f, -0.5f};
  rp::PartialPan pp;
  // Only the first entry is filled: a single pan applies to all strings of its partial.
  pp.entries[0] = wide;
  k.image.partials.assign(3, pp);
  const auto t = tables({k});
  // The string is at 100 Hz. A centre of 100 puts it on the centre frequency, where both sides
  // become equal; a centre of 50 puts it at twice that, where the stored -12 dB difference is back
  // in full; 0 turns the pull off.
  for (const float centre : {0.0f, 100.0f, 50.0f}) {
    rp::Voice v = voice();
    ASSERT_TRUE(v.start_with(t, 40, {0.0f, 0.0f, centre}, 1u, 0.5f));
    const auto& p = v.pending_amplitude(0);  // 100 Hz string
    const double left = std::hypot(static_cast<double>(p[0]), static_cast<double>(p[1]));
    const double right = std::hypot(static_cast<double>(p[2]), static_cast<double>(p[3]));
    if (centre == 100.0f) {
      EXPECT_NEAR(left, right, 1e-6);  // at the centre: equal-power levels
    } else {
      EXPECT_NEAR(left / right, std::pow(10.0, -12.0 / 20.0), 1e-5) << centre;  // at 2 × centre or with no centre
    }
  }
}

TEST(ResonatorPianoVoice, BendRotatesAndReturns) {
  const auto t = tables({small_key(60, 261.6f)});
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  v.bend(12.0f);
  EXPECT_EQ(v.bend_ratio(), 2.0f);
  for (std::size_t m = 0; m < v.mode_count(); ++m) {
    // The pole's angle is its turn per frame, so an octave up doubles it. The highest string,
    // 784.8 Hz, reaches only about 0.21 rad when doubled, far from where atan2 would wrap.
    EXPECT_NEAR(std::atan2(v.pole_im(m), v.pole_re(m)), 2.0 * v.angle(m), 1e-5) << m;
  }
  // The poles are saved after a return to zero bend and then compared exactly after another trip.
  // Turning them back by a further multiplication could leave rounding behind and drift with each
  // bend.
  v.bend(0.0f);
  std::vector<std::pair<float, float>> back;
  for (std::size_t m = 0; m < v.mode_count(); ++m) back.emplace_back(v.pole_re(m), v.pole_im(m));
  v.bend(0.3f);
  v.bend(0.0f);
  for (std::size_t m = 0; m < v.mode_count(); ++m) {
    EXPECT_EQ(v.pole_re(m), back[m].first);
    EXPECT_EQ(v.pole_im(m), back[m].second);
  }
  // A NaN bend must not reach the poles; the ratio stays at the 1 already in force.
  v.bend(std::nanf(""));
  EXPECT_EQ(v.bend_ratio(), 1.0f);
}

TEST(ResonatorPianoVoice, AbsorbMatchesTwins) {
  const auto t = tables({small_key(60, 261.6f)});
  rp::Voice a = voice(), b = voice();
  ASSERT_TRUE(a.start_with(t, 60, {}, 1u, 0.5f));
  // Same key, seed and velocity, then the same number of frames, so that each mode of b has an
  // exact partner in a.
  ASSERT_TRUE(b.start_with(t, 60, {}, 1u, 0.5f));
  render(a, 256);
  render(b, 256);
  // All 7 modes pair up exactly, so none is matched by angle or appended. The absorbed voice ends
  // up empty and inactive.
  const auto counts = a.absorb(b, 0.5f);
  EXPECT_EQ(counts.exact, 7u);
  EXPECT_EQ(counts.appended, 0u);
  EXPECT_EQ(counts.by_angle, 0u);
  EXPECT_EQ(counts.knock, 1u);
  EXPECT_EQ(b.mode_count(), 0u);
  EXPECT_FALSE(b.active());
}

TEST(ResonatorPianoVoice, RendersDeterministicallyWithoutAllocating) {
  const auto t = tables({damped_key(60, 261.6f), small_key(72, 523.3f)});
  rp::Voice a = voice(), b = voice();
  // The buffers are made before the guarded block, so an allocation caught there comes from the
  // voices.
  std::vector<float> la(256), ra(256), lb(256), rb(256);
  VORN_EXPECT_NO_ALLOC({
    a.start_with(t, 60, {0.5f, 0.2f, 0.0f}, 77u, 0.8f);
    b.start_with(t, 60, {0.5f, 0.2f, 0.0f}, 77u, 0.8f);
    for (int block = 0; block < 40; ++block) {
      // The release falls at frame 2560 of 10240, so the guard also covers the damper's wait of
      // 384 frames and its landing of 1200.
      if (block == 10) {
        a.release_lifted(0.3f, 0.0f);
        b.release_lifted(0.3f, 0.0f);
      }
      a.next_frames(la.data(), la.size(), ra.data(), ra.size());
      b.next_frames(lb.data(), lb.size(), rb.data(), rb.size());
      ASSERT_EQ(la, lb);
      ASSERT_EQ(ra, rb);
    }
  });
  // Two silent voices would compare equal too, so the last block must hold some sound.
  bool sound = false;
  for (float s : la) sound |= s != 0.0f;
  EXPECT_TRUE(sound);
}

TEST(ResonatorPianoDamper, LiftOneRingsOn) {
  const auto t = tables({damped_key(60, 261.6f)});
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  render(v, 256);
  const float pole = v.pole_re(0);
  // A lift of 1 keeps the damper off the strings: the key counts as released, but no landing
  // starts, the thump stays held and the poles do not change.
  v.release_lifted(0.3f, 1.0f);
  EXPECT_TRUE(v.released());
  EXPECT_FALSE(v.landing());
  EXPECT_EQ(v.thump().onset_countdown, rp::KnockBank::held);
  render(v, 2048);
  EXPECT_EQ(v.pole_re(0), pole);
  v.relift();
  EXPECT_FALSE(v.released());
}

TEST(ResonatorPianoDamper, LandingTiming) {
  const auto t = tables({damped_key(60, 261.6f)});
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  render(v, 256);
  v.release_lifted(0.3f, 0.0f);
  EXPECT_EQ(v.thump().onset_countdown, 384u);
  const float before = v.pole_re(0);
  float l = 0, r = 0;
  std::uint32_t changed_at = 0, landed_at = 0;
  // One frame per render gives exact frame numbers. Counting starts at 1, which leaves 0 free to
  // mean that the event has not been seen.
  for (std::uint32_t frame = 1; frame <= 2000; ++frame) {
    v.render_add_stereo(&l, 1, &r, 1);
    if (changed_at == 0 && v.pole_re(0) != before) changed_at = frame;
    if (landed_at == 0 && !v.landing()) landed_at = frame;
  }
  // The first 384 frames pass untouched and the next one is the first to turn with a changed pole.
  EXPECT_EQ(changed_at, 385u);
  EXPECT_EQ(landed_at, 384u + 1200u);
  // Landed at full felt share: the poles carry the exact final decay.
  const double expected = static_cast<double>(v.free_radius(0)) * std::exp(static_cast<double>(v.damper_rate(0)));
  EXPECT_NEAR(std::hypot(static_cast<double>(v.pole_re(0)), static_cast<double>(v.pole_im(0))), expected, 1e-6);
  EXPECT_FLOAT_EQ(v.current_radius(0), static_cast<float>(expected));
}

TEST(ResonatorPianoDamper, HalfLiftOnAQuietNoteDoesNotDamp) {
  const auto t = tables({damped_key(60, 261.6f)});
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.01f));
  render(v, 256);
  v.release_lifted(0.3f, 0.5f);
  // 4096 frames outlast the 384 + 1200 of a full landing, so a false landing() cannot mean that it
  // is still to come. The unchanged radius shows that the quiet note kept its free decay.
  render(v, 4096);
  EXPECT_FALSE(v.landing());
  EXPECT_FLOAT_EQ(v.current_radius(0), v.free_radius(0));
}

TEST(ResonatorPianoDamper, PlainDamperClampsTheDecay) {
  rp::Key k = small_key(60, 261.6f);
  k.partials[2].strings[0].t60 = 0.5f;  // already faster than 2 s
  const auto t = tables({k});
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  const float fast = v.current_radius(5);
  v.release_lifted(1.0f, 0.5f);
  // A decay of 60 dB is a factor of 1000, whose logarithm is 6.9077554; spread over T60 × rate
  // frames it gives the radius per frame. The release passes 1 s at half lift, and the limit it
  // sets is 2 s.
  const auto limit = static_cast<float>(std::exp(-6.9077554 / (2.0 * rate)));
  // Modes 0 to 4 are strings with a T60 of 3 s and are pulled down to the limit. Mode 5, at 0.5 s,
  // decays faster already and must not be slowed. No frame is rendered in between, so the change
  // is immediate.
  for (std::size_t m = 0; m < 5; ++m) {
    EXPECT_NEAR(std::hypot(static_cast<double>(v.pole_re(m)), static_cast<double>(v.pole_im(m))),
                static_cast<double>(limit), 1e-6);
  }
  EXPECT_EQ(v.current_radius(5), fast);
  // A T60 that is not positive leaves the voice alone.
  rp::Voice w = voice();
  w.start_with(t, 60, {}, 1u, 0.5f);
  const float p = w.pole_re(0);
  w.release_lifted(0.0f, 0.0f);
  EXPECT_EQ(w.pole_re(0), p);
}

// A key-up and a strike scheduled ahead: the damper lands and lifts at
// their frames, in blocks of any split that keeps the bits, to the bit of a
// release and a relift given at those frames.
TEST(ResonatorPianoDamper, WaitingChangesLandOnTheirFrames) {
  const auto t = tables({damped_key(60, 261.6f)});
  // 1000 and 3000 are not multiples of 32 or 128, so both changes fall inside a block. Landing
  // ends at 1000 + 384 + 1200 = 2584, before the lift, and all three block sizes divide 6144.
  constexpr std::size_t released = 1000, lifted = 3000, frames = 6144;
  std::vector<float> at_once;
  {
    rp::Voice v = voice();
    ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
    float l = 0, r = 0;
    for (std::size_t n = 0; n < frames; ++n) {
      // The change is made before frame n is rendered, so exactly n frames have passed, the same
      // count that release_after and relift_after take.
      if (n == released) v.release_lifted(0.3f, 0.0f);
      if (n == lifted) v.relift();
      v.next_frames(&l, 1, &r, 1);
      at_once.push_back(l);
    }
  }
  for (const std::size_t block : {std::size_t{1}, std::size_t{32}, std::size_t{128}}) {
    rp::Voice v = voice();
    ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
    // Both counts run from this moment, not one from the other: the relift comes 3000 frames after
    // the start, 2000 after the release.
    v.release_after(released, 0.3f, 0.0f);
    v.relift_after(lifted);
    std::vector<float> l(block), r(block), waited;
    for (std::size_t done = 0; done < frames; done += block) {
      v.next_frames(l.data(), block, r.data(), block);
      waited.insert(waited.end(), l.begin(), l.end());
    }
    EXPECT_FALSE(v.released()) << "lifted again";
    // Comparing bits is stricter than comparing floats, which would let 0 and -0 pass as equal.
    for (std::size_t n = 0; n < frames; ++n)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(waited[n]), std::bit_cast<std::uint32_t>(at_once[n]))
          << "block " << block << " frame " << n;
  }
  // One given at once replaces what waits.
  rp::Voice v = voice();
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  v.relift_after(10);
  v.release_lifted(0.3f, 0.0f);
  render(v, 256);
  EXPECT_TRUE(v.released()) << "the waiting relift was dropped";
}

TEST(ResonatorPianoVoice, CullsEveryFourthChunkAndNeverDuringOnsets) {
  rp::Key k = small_key(60, 261.6f);
  // A T60 of 0.002 s is 96 frames, so 16 chunks of 32 frames bring these strings down by about 320
  // dB. The body mode, at 0.5 s, loses only about 1.3 dB.
  for (auto& p : k.partials)
    for (auto& s : p.strings) s.t60 = 0.002f;  // inaudible within a few blocks
  k.knock = {};
  const auto t = tables({k});
  rp::Voice v = voice();
  v.set_cull_threshold(1e-11f);
  ASSERT_TRUE(v.start_with(t, 60, {}, 1u, 0.5f));
  std::vector<float> l(32), r(32);
  for (int chunk = 1; chunk <= 16; ++chunk) {
    const std::size_t before = v.mode_count();
    v.next_frames(l.data(), l.size(), r.data(), r.size());
    // Modes may disappear only in chunks 4, 8, 12 and 16, that is every 128 frames.
    if (chunk % 4 != 0) {
      EXPECT_EQ(v.mode_count(), before) << chunk;
    }
  }
  EXPECT_EQ(v.mode_count(), 1u);  // the slow body mode remains

  // With a long onset delay nothing is culled while modes wait.
  k.delay_s = 0.04f;
  k.arrival = {261.6f, 0.05f, 0.5f};
  const auto delayed = tables({k});
  rp::Voice w = voice();
  w.set_cull_threshold(1e-11f);
  ASSERT_TRUE(w.start_with(delayed, 60, {}, 1u, 0.5f));
  const std::size_t all = w.mode_count();
  // These 8 chunks are 256 frames and include two cull points, while the body mode waits 0.04 s,
  // or 1920 frames.
  for (int chunk = 0; chunk < 8; ++chunk) w.next_frames(l.data(), l.size(), r.data(), r.size());
  EXPECT_FALSE(w.onset_complete());
  EXPECT_EQ(w.mode_count(), all);
}

// Strings turn in runs of frames between attacks and landings; how the
// renders are split must not change a bit, mono or stereo, through the
// attack, a buzzing landing and the longitudinal chain. Splits that cull at
// the same frames (every 128) are compared.
TEST(ResonatorPianoVoice, SplitRendersKeepTheBits) {
  rp::Key mono = damped_key(60, 261.6f);
  mono.rise_s = 0.002f;
  mono.damper.buzz = 2.0f;
  rp::Key stereo = mono;
  stereo.midi = 62;
  // The loop serves only to add one pan per partial, the count the tables expect.
  for (const auto& p : stereo.partials) {
    rp::PartialPan pan;
    pan.count = 1;
    pan.entries[0] = {-1.0f, 0.2f, -4.0f, -0.3f};
    stereo.image.partials.push_back(pan);
    (void)p;
  }
  stereo.longitudinal = {{1046.0f, 0.0f, 0.3f}};
  // A longitudinal entry is refused when the spread is 0, so this has to be set with it.
  stereo.spread_hz = 300.0f;
  const auto t = tables({mono, stereo});
  for (const std::uint8_t key : {std::uint8_t{60}, std::uint8_t{62}}) {
    std::vector<std::vector<float>> renders;
    for (const std::size_t block : {std::size_t{1}, std::size_t{32}, std::size_t{128}}) {
      rp::Voice v = voice();
      ASSERT_TRUE(v.start_with(t, key, {0.5f, 0.0f, 0.0f}, 5u, 0.7f));
      std::vector<float> out;
      std::vector<float> l(block), r(block);
      for (std::size_t done = 0; done < 8192; done += block) {
        // Each block size divides 2048, so the release falls on the same frame in every split.
        if (done == 2048) v.release_lifted(0.3f, 0.0f);
        v.next_frames(l.data(), l.size(), r.data(), r.size());
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), r.begin(), r.end());
      }
      renders.push_back(std::move(out));
    }
    // Frames interleave differently per split; compare per channel and frame.
    auto frame = [](const std::vector<float>& out, std::size_t block, std::size_t i, std::size_t channel) {
      // A render is stored as a block of left, then a block of right. With block 32, frame 40 of
      // channel 1 is at 1 × 64 + 32 + 8 = 104.
      return out[(i / block) * 2 * block + channel * block + i % block];
    };
    const std::size_t blocks[] = {1, 32, 128};
    for (std::size_t s = 1; s < 3; ++s) {
      for (std::size_t i = 0; i < 8192; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(frame(renders[s], blocks[s], i, c)),
                    std::bit_cast<std::uint32_t>(frame(renders[0], 1, i, c)))
              << "key " << int{key} << " block " << blocks[s] << " frame " << i << " channel " << c;
        }
      }
    }
  }
}
