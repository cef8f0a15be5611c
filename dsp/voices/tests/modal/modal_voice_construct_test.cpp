/*
 * Builds modal voices and checks their starting state, then drives them through note-off, stop,
 * bend and folding and reads back the envelope and end times. A voice is either placed in an idle
 * slot by construct_into, which reports a status, or made by the test helper build. After that,
 * release_note and stop set a fade, envelope_sample turns a time into a level, and the end times
 * of modes and voice are derived from the end of that fade. Times are absolute seconds, converted
 * to frames with frame_of at the voice's rate. Expected values are mostly worked out by hand from
 * the profile fields each test sets.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/src/frame_of.h"
#include "base/src/seed.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace vorn_dsp {
namespace {

using modal_test::build;
using modal_test::sine_profile;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One call to construct_into with the status it must return. Among the refusals, 0 goes with a bad
// rate, 1 with a bad parameter and 2 with an onset earlier than now.
struct Refusal {
  const char* name;
  double rate;
  double note;
  double onset;
  double level;
  double now;
  double other;  // position 3
  std::uint8_t status;
};

TEST(ModalVoiceConstruct, RefusesBadRatesParametersAndPastOnsetsBeforeTouchingTheSlot) {
  // The note limits follow from 440 * 2^((note - 69) / 12): 12251 gives about 2^1023.95, which
  // still fits a double, while 12252 gives about 2^1024.03 and overflows. A level of 1e39 is a
  // valid double but exceeds the largest float, about 3.4e38. An onset equal to now is accepted,
  // so the check on past onsets is strict.
  const Refusal cases[] = {
      {"plain note", 48000.0, 60.0, 1.0, 1.0, 0.0, 0.0, status_success},
      {"lowest rate", 8000.0, 60.0, 1.0, 1.0, 0.0, 0.0, status_success},
      {"highest rate", 384000.0, 60.0, 1.0, 1.0, 0.0, 0.0, status_success},
      {"tiny positive rate", 1e-300, 60.0, 1.0, 1.0, 0.0, 0.0, 0},
      {"rate below 8 kHz", 7999.0, 60.0, 1.0, 1.0, 0.0, 0.0, 0},
      {"rate above 384 kHz", 384001.0, 60.0, 1.0, 1.0, 0.0, 0.0, 0},
      {"NaN rate", nan, 60.0, 1.0, 1.0, 0.0, 0.0, 0},
      {"note whose frequency overflows", 48000.0, 12252.0, 1.0, 1.0, 0.0, 0.0, 1},
      {"highest finite note", 48000.0, 12251.0, 1.0, 1.0, 0.0, 0.0, status_success},
      {"NaN in an unused position", 48000.0, 60.0, 1.0, 1.0, 0.0, nan, 1},
      {"infinite onset", 48000.0, 60.0, inf, 1.0, 0.0, 0.0, 1},
      {"level beyond single precision", 48000.0, 60.0, 1.0, 1e39, 0.0, 0.0, 1},
      {"onset equal to now", 48000.0, 60.0, 1.0, 1.0, 1.0, 0.0, status_success},
      {"onset a microsecond before now", 48000.0, 60.0, 1.0 - 1e-6, 1.0, 1.0, 0.0, 2},
  };
  for (const Refusal& c : cases) {
    // A fresh idle slot for each case keeps an earlier success from hiding a later refusal that
    // wrote to the slot. The slot's own rate is valid; the rate under test goes to construct_into.
    ModalVoice v = ModalVoice::idle(vorn_base::ProcessSpec{48000.0});
    VoiceParams p = VoiceParams::with(c.note, c.onset, c.level);
    // Set after VoiceParams::with, which takes just the note, onset and level, so that NaN can be
    // put in a field those three leave alone.
    p.release = c.other;
    const std::uint8_t status = ModalVoice::construct_into(v, p, 0, sine_profile(), {}, vorn_base::ProcessSpec{c.rate}, c.now);
    EXPECT_EQ(status, c.status) << c.name;
    if (status != status_success) {
      EXPECT_EQ(v.state, vorn_dsp::VoiceState::Ended) << c.name << ": a refusal must leave the idle slot";
    }
  }
}

TEST(ModalVoiceConstruct, PanGivesEqualPowerGainsAndNoneGivesUnity) {
  struct Case {
    std::optional<float> pan;
    float left, right;
  };
  // Centre is the square root of one half on both sides, so the squared gains sum to 1 as they do
  // at hard left. No pan is a different case from centre: both sides stay at 1. The 99 in the
  // messages below marks that case.
  const Case cases[] = {{-1.0f, 1.0f, 0.0f}, {0.0f, 0.70710677f, 0.70710677f}, {std::nullopt, 1.0f, 1.0f}};
  for (const Case& c : cases) {
    auto p = sine_profile();
    p.pan = c.pan;
    const ModalVoice v = build(p, 60.0, 0.0, 48000.0);
    EXPECT_EQ(v.pan_left, c.left) << (c.pan ? *c.pan : 99.0f);
    EXPECT_EQ(v.pan_right, c.right) << (c.pan ? *c.pan : 99.0f);
  }
}

TEST(ModalVoiceConstruct, SeedsMixOnsetFrameAndNoteWithFixedConstants) {
  // The note enters as 64 steps per semitone, so note 60 becomes 3840. The products below wrap
  // modulo 2^32, which unsigned arithmetic defines.
  const std::uint32_t frame = 48000, key = 64 * 60;
  EXPECT_EQ(voice_seed(48000, 60.0, 0xbb67ae85u), (frame * 0x9e3779b9u) ^ (key * 0x85ebca6bu) ^ 0xbb67ae85u);
  EXPECT_EQ(voice_seed(48000, 60.0, 0x2545f491u), (frame * 0x9e3779b9u) ^ (key * 0x85ebca6bu) ^ 0x2545f491u);
  // Negative notes clamp to key 0; a zero seed would stall xorshift.
  EXPECT_EQ(voice_seed(0, -5.0, 0x2545f491u), 0x2545f491u);
  // Frame, key and constant are all 0 here, so the mix is 0 and must be replaced by 1.
  EXPECT_EQ(voice_seed(0, 0.0, 0u), 1u);

  auto p = sine_profile();
  p.onset_noise = instrument::OnsetNoise{0.1f, 2000.0f, 0.01f};
  const ModalVoice v = build(p, 60.0, 1.0, 48000.0);
  ASSERT_TRUE(v.onset_noise);
  // An onset of 1 s at 48 kHz is frame 48000. Equality with the bare seed also shows that building
  // the voice draws nothing from this generator.
  EXPECT_EQ(v.onset_noise->state, voice_seed(48000, 60.0, onset_noise_mixing));
}

// A xorshift step is linear over XOR, so several steps can be folded into one table lookup.
// Stepping eleven times by hand gives the reference, from seeds with a single low bit, a single
// high bit, mixed bits and all bits set.
TEST(ModalVoiceConstruct, DriftJumpTablesAdvanceElevenSteps) {
  for (const std::uint32_t s : {1u, 0x80000000u, 0xdeadbeefu, 0x12345678u, 0xffffffffu}) {
    std::uint32_t x = s;
    for (int i = 0; i < 11; ++i) x = vorn_base::xorshift32(x);
    EXPECT_EQ(drift_jump(s), x) << std::hex << s;
  }
  // A linear map sends 0 to 0, so this entry must contribute nothing to the XOR.
  EXPECT_EQ(DRIFT_JUMP[0][0], 0u);
}

TEST(ModalVoiceConstruct, DriftStartsSettledWithTheRequestedSpread) {
  // Lanes start from the settled filter output: over many notes the spread
  // of the starting values matches the depth.
  auto p = sine_profile();
  p.drift = instrument::Drift{5.0, 2.0};
  double sum = 0.0, squares = 0.0;
  int count = 0;
  // Note and onset both change from voice to voice because they are what voice_seed mixes;
  // repeating them would repeat the starting values and shrink the sample.
  for (int k = 0; k < 200; ++k) {
    const ModalVoice v = build(p, 40.0 + 0.37 * k, 0.001 * k, 48000.0);
    for (const float c : v.drift->current) {
      sum += c;
      squares += static_cast<double>(c) * c;
      ++count;
    }
  }
  // The mean is taken out so that the check measures spread alone. The tolerance of 1 cent leaves
  // room for sampling error.
  const double mean = sum / count;
  const double sd = std::sqrt(squares / count - mean * mean);
  EXPECT_NEAR(sd, 5.0, 1.0) << "standard deviation of the starting drift, cents";
}

TEST(ModalVoiceConstruct, ModesFollowTheMaskAndStopAtTheListEnd) {
  auto p = sine_profile();
  p.modes[1] = {2.0, 0.5, 0.0, 1.0, 7.0, 0.25, 0.0f, 1, 1};
  p.modes[2].level = 0.3;  // masked off
  p.modes[3].release_mode = instrument::end_of_modes;
  p.modes[4].level = 0.2;  // after the end
  // Bits 0, 1, 3 and 4 are set. Mode 2 is therefore off by its mask bit, whereas modes 3 and 4 are
  // enabled by the mask and stay off just because mode 3 carries the end marker.
  p.mode_mask = 0b11011;
  const ModalVoice v = build(p, 69.0, 0.5, 48000.0);
  EXPECT_TRUE(v.modes[0].active);
  EXPECT_TRUE(v.modes[1].active);
  EXPECT_FALSE(v.modes[2].active);
  EXPECT_FALSE(v.modes[3].active);
  EXPECT_FALSE(v.modes[4].active);
  // Note 69 is 440 Hz and the mode's ratio is 2.
  EXPECT_EQ(v.modes[1].frequency, 880.0f);
  EXPECT_TRUE(v.modes[1].release_mode);
  EXPECT_EQ(v.modes[1].pitch.value, 7.0f);
  EXPECT_EQ(v.modes[0].end_frame, never_frame);
}

TEST(ModalVoiceConstruct, MaxLengthEndsModesNineSecondsAfterTheOnset) {
  auto p = sine_profile();
  p.max_length = true;
  for (const double rate : {8000.0, 44100.0, 96000.0}) {
    const ModalVoice v = build(p, 60.0, 0.3, rate);
    // The limit counts from the onset: 0.3 + 9 = 9.3 s, the same at each rate. The frame is then
    // taken from that time, so it does change with the rate.
    EXPECT_EQ(v.modes[0].end_time, 9.3) << rate;
    EXPECT_EQ(v.modes[0].end_frame, vorn_base::frame_of(9.3, rate)) << rate;
  }
}

TEST(ModalVoiceEnvelope, StopFadesOverEightMillisecondsAndEndsModesAfterTwentyEight) {
  const double rate = 48000.0;
  ModalVoice v = build(sine_profile(), 60.0, 0.0, rate);
  v.stop(1.0);
  EXPECT_EQ(v.state, vorn_dsp::VoiceState::Released);
  EXPECT_FLOAT_EQ(v.envelope_sample(1.0), 1.0f);
  EXPECT_FLOAT_EQ(v.envelope_sample(1.004), 0.5f);
  EXPECT_EQ(v.envelope_sample(1.008), 0.0f);
  // The fade ends at 1.008 s; modes end 20 ms after that and the voice 80 ms after it, giving
  // 1.028 and 1.088.
  EXPECT_DOUBLE_EQ(v.modes[0].end_time, 1.028);
  EXPECT_EQ(v.modes[0].end_frame, vorn_base::frame_of(1.028, rate));
  EXPECT_DOUBLE_EQ(v.end_time, 1.088);

  // A second stop fades from the level reached then.
  v.stop(1.004);
  EXPECT_FLOAT_EQ(v.envelope_sample(1.004), 0.5f);
  EXPECT_FLOAT_EQ(v.envelope_sample(1.008), 0.25f);
  EXPECT_EQ(v.envelope_sample(1.012), 0.0f);
  EXPECT_DOUBLE_EQ(v.modes[0].end_time, 1.032);
}

TEST(ModalVoiceEnvelope, ReleaseDuringTheAttackFadesFromTheAttackLevel) {
  auto p = sine_profile();
  p.attack = 1.0;
  p.peak = 0.8;
  p.release = 0.5;
  ModalVoice v = build(p, 60.0, 2.0, 48000.0);
  // A quarter of the 1 s attack has passed, so the level is 0.25 * 0.8 = 0.2. The release then
  // falls from 0.2 over its full 0.5 s, not from the peak.
  EXPECT_FLOAT_EQ(v.envelope_sample(2.25), 0.2f);
  v.release_note(2.25, 2.0);
  EXPECT_EQ(v.state, vorn_dsp::VoiceState::Released);
  EXPECT_EQ(v.released_time, 2.25);
  EXPECT_FLOAT_EQ(v.envelope_sample(2.25), 0.2f);
  EXPECT_FLOAT_EQ(v.envelope_sample(2.5), 0.1f);
  EXPECT_EQ(v.envelope_sample(2.75), 0.0f);
  EXPECT_DOUBLE_EQ(v.end_time, 2.25 + 0.5 + 0.08);
  // A released voice ignores a second note-off.
  v.release_note(2.3, 2.3);
  EXPECT_EQ(v.released_time, 2.25);
}

TEST(ModalVoiceEnvelope, ApplyEnvelopeStartsReleaseModesAndTurnsHoldsIntoHeldLevels) {
  auto p = sine_profile();
  p.modes[1] = {1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0f, 255, 1};
  p.mode_mask = 3;
  ModalVoice v = build(p, 60.0, 1.0, 48000.0);
  v.hold = 0.6f;
  v.apply_envelope(1.5, 0.6, 0.2, 1.6);
  // Counted from the onset: 1.5 - 1.0. Mode 0 is not a release mode, so its value stays infinite.
  EXPECT_EQ(v.modes[1].released_at, 0.5);
  EXPECT_TRUE(std::isinf(v.modes[0].released_at));
  EXPECT_FALSE(v.hold);
  ASSERT_TRUE(v.held_level);
  // The fade cannot start in the past.
  EXPECT_EQ(v.fade->start, 1.6);
  EXPECT_EQ(v.release_ramp->start, 1.5);
  // With NaN as the last argument there is no lower bound on the start, so the fade begins at the
  // requested 1.5 s and ends 0.2 s later.
  v.apply_envelope(1.5, 0.6, 0.2, nan);
  EXPECT_EQ(v.fade->start, 1.5);
  EXPECT_DOUBLE_EQ(v.fade->end, 1.7);
}

// The block form of the envelope against envelope_sample, bit for bit, for
// fades that start before, inside and after a block, that end inside it or
// before it, that take no time, and blocks of lengths that leave a remainder
// after whole vectors.
TEST(ModalVoiceEnvelope, BlockFormMatchesFramesThroughEveryFade) {
  struct Fade {
    const char* name;
    double start, end;
    bool held;
  };
  // The block starts at 1.0 s and 128 frames reach about 1.0027 s, so these times are placed
  // around that span. For example, 1.0011 s lies about 53 frames in: it is inside the blocks of 77
  // and 128 frames but after the shorter ones.
  const Fade fades[] = {{"starts inside", 1.0011, 1.2, false}, {"inside from before", 0.9, 1.2, false},
                        {"ends inside", 0.95, 1.0013, false},   {"over before", 0.5, 0.9, false},
                        {"takes no time", 1.0009, 1.0009, false}, {"after a held level", 1.0007, 1.01, true},
                        {"starts after", 1.5, 1.6, false}};
  const double rate = 48000.0;
  for (const bool curve : {false, true}) {
    for (const Fade& f : fades) {
      for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{77}, std::size_t{128}}) {
        auto p = sine_profile();
        p.attack = 0.3;
        // With the onset at 0.9 s and an attack of 0.3 s, the attack would run until 1.2 s, past
        // the whole block, so fades meet a level that is still rising.
        p.peak = 0.8;
        p.release_curve = curve;
        ModalVoice v = build(p, 60.0, 0.9, rate);
        if (f.held) v.held_level = 0.45f;
        v.fade = Ramp{f.start, f.end, 0.7};
        std::vector<double> times(n);
        // Each time is divided out from its own frame number, so no rounding error builds up along
        // the block.
        for (std::size_t k = 0; k < n; ++k) times[k] = static_cast<double>(48000 + k) / rate;
        std::vector<float> got(n);
        v.envelope_block(times, got);
        for (std::size_t k = 0; k < n; ++k) {
          const float want = v.envelope_sample(times[k]);
          // Comparing bit patterns also tells 0 from -0, which a float comparison would accept as
          // equal.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want))
              << f.name << (curve ? ", curved, " : ", ") << n << " frames, frame " << k << ": " << got[k]
              << " against " << want;
        }
      }
    }
  }
}

// A held sound's release falls as the fourth power of the straight ramp,
// over the same length; a stop inside it fades from the level reached.
TEST(ModalVoiceEnvelope, ACurvedReleaseFallsAsTheFourthPowerAndAStopStartsWhereItIs) {
  auto p = sine_profile();
  p.release = 0.4;
  p.release_curve = true;
  ModalVoice v = build(p, 60.0, 0.0, 48000.0);
  v.release_note(1.0, 1.0);
  EXPECT_FLOAT_EQ(v.envelope_sample(1.0), 1.0f);
  // Half of the ramp is left at 1.2 s, and 0.5^4 = 0.0625; at 1.3 s a quarter is left, and 0.25^4
  // = 0.00390625.
  EXPECT_FLOAT_EQ(v.envelope_sample(1.2), 0.0625f);
  EXPECT_FLOAT_EQ(v.envelope_sample(1.3), 0.00390625f);
  EXPECT_EQ(v.envelope_sample(1.4), 0.0f);
  EXPECT_DOUBLE_EQ(v.end_time, 1.0 + 0.4 + 0.08);
  v.stop(1.2);
  EXPECT_FLOAT_EQ(v.envelope_sample(1.2), 0.0625f);
  // The curve applies to the stop's fade as well: halfway through its 8 ms the factor is 1/16, not
  // 1/2.
  EXPECT_FLOAT_EQ(v.envelope_sample(1.204), 0.0625f / 16.0f);
  EXPECT_EQ(v.envelope_sample(1.208), 0.0f);
}

TEST(ModalVoiceEnvelope, HitsAndResonatorVoicesWaitForAnEndCommand) {
  const percussion_voice::PercussionProfile pad;
  ModalVoice hit = build(sine_profile(), 36.0, 0.0, 48000.0, &pad);
  hit.release_note(0.5, 0.5);
  // Neither note-off nor stop gives a hit an end time; it stays infinite until the voice is ended
  // explicitly.
  EXPECT_TRUE(std::isinf(hit.end_time));
  hit.stop(0.6);
  EXPECT_TRUE(std::isinf(hit.end_time));

  ModalVoice key = build(sine_profile(), 60.0, 0.0, 48000.0, ResonatorFamily{0.3f, 0.1f});
  // The two times differ on purpose: the damper frame must come from the second one.
  key.release_note(0.25, 0.5);
  EXPECT_EQ(key.resonator->damper_frame, vorn_base::frame_of(0.5, 48000.0));
  EXPECT_TRUE(std::isinf(key.end_time));
  EXPECT_EQ(key.modes[0].end_frame, never_frame) << "note-off alone must not cut a resonator voice";
}

TEST(ModalVoiceEnvelope, StopBeforeTheOnsetCancelsAnUnstruckHit) {
  const percussion_voice::PercussionProfile pad;
  ModalVoice hit = build(sine_profile(), 36.0, 1.0, 48000.0, &pad);
  hit.stop(0.5);
  EXPECT_TRUE(hit.percussion->cancelled);
  ModalVoice struck = build(sine_profile(), 36.0, 1.0, 48000.0, &pad);
  // Once struck, the hit is already sounding, so the same early stop must leave it uncancelled.
  struck.percussion->struck = true;
  struck.stop(0.5);
  EXPECT_FALSE(struck.percussion->cancelled);
}

TEST(ModalVoiceEnvelope, BendClampsAndGlidesEveryActiveMode) {
  auto p = sine_profile();
  p.modes[0].detune = 10.0;
  ModalVoice v = build(p, 60.0, 0.0, 48000.0);
  v.pitch_bend(0, 5.0, 48000.0);
  EXPECT_EQ(v.bend, 2.0);
  float cents = 0.0f;
  // The bend of 5 is limited to 2 semitones, and the 200 cents add to the detune of 10. Stepping
  // through one second of frames in order lets the glide finish.
  for (std::uint64_t n = 0; n <= 48000; ++n) cents = v.modes[0].pitch.value_moving(n, 48000.0);
  EXPECT_NEAR(cents, 210.0f, 1e-3f);
  EXPECT_TRUE(v.modes[0].modulated);

  v.stop(1.0);
  v.pitch_bend(48001, -1.0, 48000.0);
  EXPECT_EQ(v.bend, 2.0) << "a stopped voice takes no bend";
}

TEST(ModalVoiceEnvelope, FoldGainOnlyBetweenEquallyBentResonatorVoices) {
  ModalVoice a = build(sine_profile(), 60.0, 0.0, 48000.0, ResonatorFamily{});
  ModalVoice b = build(sine_profile(), 60.0, 0.0, 48000.0, ResonatorFamily{});
  b.level = Target::at_rest(0.5f);
  ASSERT_TRUE(a.fold_gain(b, 1.0));
  // The gain is the first voice's level over the receiver's, 1 / 0.5, so the receiver can carry
  // the folded sound at its old loudness. A receiver at level 0 would mean dividing by zero, hence
  // no value further down.
  EXPECT_FLOAT_EQ(*a.fold_gain(b, 1.0), 2.0f);

  b.resonator->bend = 1.0f;
  EXPECT_FALSE(a.fold_gain(b, 1.0)) << "differently bent voices do not fold";
  b.resonator->bend = 0.0f;
  b.resonator->absorbed = true;
  EXPECT_FALSE(a.fold_gain(b, 1.0));
  b.resonator->absorbed = false;
  b.level = Target::at_rest(0.0f);
  EXPECT_FALSE(a.fold_gain(b, 1.0)) << "a silent receiver gives no gain";

  const ModalVoice plain = build(sine_profile(), 60.0, 0.0, 48000.0);
  EXPECT_FALSE(a.fold_gain(plain, 1.0));
}

TEST(ModalVoiceEnvelope, NoFoldWhileEitherEnvelopeRises) {
  // The leader struck at 1 s with a 10 ms attack: at 1.004 s it stands at 0.4
  // of its peak, and a fold then would leave the follower 2.5 times too loud.
  ModalVoice follower = build(sine_profile(), 60.0, 0.0, 48000.0, ResonatorFamily{});
  ModalVoice leader = build(sine_profile(), 60.0, 1.0, 48000.0, ResonatorFamily{});
  leader.attack = 0.01;
  EXPECT_FALSE(follower.fold_gain(leader, 1.004));
  EXPECT_FALSE(leader.fold_gain(follower, 1.004)) << "nor with the rising voice folded";
  // The 10 ms attack is complete at 1.01 s, so the ratio of the two envelopes has settled and
  // folding is allowed again.
  ASSERT_TRUE(follower.fold_gain(leader, 1.01));
  EXPECT_FLOAT_EQ(*follower.fold_gain(leader, 1.02), follower.envelope_sample(1.02) / leader.envelope_sample(1.02));
}

TEST(ModalVoiceConstruct, IdleVoiceIsEndedAndSilent) {
  ModalVoice v = ModalVoice::idle(vorn_base::ProcessSpec{48000.0});
  EXPECT_EQ(v.state, vorn_dsp::VoiceState::Ended);
  EXPECT_EQ(v.end_time, 0.0);
  RenderContext ctx;
  EXPECT_EQ(v.sample(0, ctx), vorn_base::Frame{});
  EXPECT_EQ(v.end(1.0, 0.1, 1.0).second, 0.0);
}

}  // namespace
}  // namespace vorn_dsp
