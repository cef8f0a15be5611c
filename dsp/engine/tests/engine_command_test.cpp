/*
 * Each test builds an engine, starts voices in it, sends commands through command() or
 * render_command(), and checks both the returned status and the state the voice is left in. Ids
 * are chosen by the caller, while voice(i) is read by slot, so here id 1 is found at voice(0), id
 * 2 at voice(1) and so on. Preparation comes first, then the clock anchor where a test needs one,
 * then the starts. Refused commands are often followed by a check that the voice did not change.
 * Commands wrapped in VORN_EXPECT_NO_ALLOC must also run without allocating.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/src/frame_of.h"
#include "dsp/voices/src/profile_check.h"
#include "test-support/src/engine/engine_family_support.h"
#include "test-support/src/engine/engine_start_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using start_test::engine;
using start_test::note;

constexpr std::uint8_t ok = status_success;
constexpr double rate = 48000.0;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::uint8_t code(Error e) { return to_status(e); }


// Returns the variant type, so rows of a case table can hold finished commands by value and send
// them later.
RenderCommand mode_pitch(std::uint64_t mode, double value, double start, double seconds) {
  return render::SetModePitch{mode, value, start, seconds};
}

// An engine whose clock stands at one second, so that "now" is not 0.
std::unique_ptr<InstrumentEngine> running(double at = 1.0) {
  // Throws because gtest's ASSERT macros need a function that returns void. The anchor is set
  // before a caller starts any voice, so notes given start time 1.0 begin at the clock.
  auto e = engine(rate);
  if (e->anchor_initial_frame(vorn_base::frame_of(at, rate)) != ok) throw std::runtime_error("anchor refused");
  return e;
}

// Three enabled sine modes; a ladder when asked.
instrument::InstrumentProfile three_modes(bool ladder = false) {
  // The mask 0b10011 sets bits 0, 1 and 4, the same three modes that are filled in here. Modes 2
  // and 3 stay disabled, and later tests use mode 2 as the disabled one that must be refused.
  instrument::InstrumentProfile p = start_test::plain();
  p.modes[1] = p.modes[0];
  p.modes[4] = p.modes[0];
  p.mode_mask = 0b10011;
  if (ladder) {
    // The ladder is optional, and its presence is what lets a voice accept a legato note. The
    // glide of 0.05 s feeds the coefficient worked out in the legato test.
    p.ladder = synth::Settings{};
    p.ladder->glide = 0.05f;
  }
  return p;
}

TEST(EngineCommand, UnknownIdsAndMissingOrganDestinations) {
  auto e = engine();
  // Nothing has been started, so both entry points must fail on the id itself, whatever the
  // command would do.
  EXPECT_EQ(e->command(steer::StopVoice{4}), code(Error::UnknownVoice));
  EXPECT_EQ(e->render_command(4, render::EndVoiceNow{}), code(Error::UnknownVoice));
  // The organ kinds carry a setting index, not a voice.
  EXPECT_EQ(e->command(steer::OrganSpeed{1}), code(Error::NotPrepared));
  EXPECT_EQ(e->command(steer::OrganChorus{1}), code(Error::NotPrepared));
}

TEST(EngineCommand, OrganSettingsReachTheDestinations) {
  auto e = engine();
  // The order matters: the organ is prepared, then its destinations, and only then is an organ
  // voice started. The two settings below are then read back from the destinations, not from the
  // voice.
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), ok);
  ASSERT_EQ(e->prepare_organ_destinations_with(2, engine_test::rotary(), 20), ok);
  instrument::InstrumentProfile p = start_test::plain();
  p.organ = organ::VoiceProfile{};
  ASSERT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, true, 0, vorn_base::TrackIndex{0}, 20)), ok);
  VORN_EXPECT_NO_ALLOC({
    EXPECT_EQ(e->command(steer::OrganSpeed{1}), ok);
    EXPECT_EQ(e->command(steer::OrganChorus{2}), ok);
  });
  EXPECT_EQ(e->destinations()->current_speed(), 1u);
  EXPECT_EQ(e->destinations()->current_chorus(), 2u);
}

TEST(EngineCommand, ReleaseStopAndEnd) {
  auto e = running();
  const instrument::InstrumentProfile p = three_modes();
  // Four equal voices, one for each way of ending: id 1 is released at a given time, 2 released
  // without one, 3 stopped and 4 ended.
  for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(vorn_dsp::to_status(e->start_profile(id, note(60, 1.0), p, vorn_base::TrackIndex{0}, 0)), ok);

  steer::ReleaseVoice release{1, std::nullopt};
  // A refused release must leave the voice sounding, so the same command object can be corrected
  // and sent again.
  release.time = inf;
  EXPECT_EQ(e->command(release), code(Error::InvalidParameter));
  EXPECT_EQ(e->voice(0).state, VoiceState::Sounding);
  release.time = 1.25;
  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->command(release), ok); });
  EXPECT_EQ(e->voice(0).state, VoiceState::Released);
  EXPECT_EQ(e->voice(0).released_time, 1.25);
  // The end lies 0.12 s after the release, at 1.25 + 0.1 + 0.02 = 1.37 s. The stop further down
  // puts 0.008 in place of 0.1 and so ends at 1.028 s.
  EXPECT_DOUBLE_EQ(e->voice(0).modes[0].end_time, 1.25 + 0.1 + 0.02);

  // Without a time the release is now.
  release.id = 2;
  release.time.reset();
  ASSERT_EQ(e->command(release), ok);
  EXPECT_EQ(e->voice(1).released_time, 1.0);

  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->command(steer::StopVoice{3}), ok); });
  EXPECT_EQ(e->voice(2).state, VoiceState::Released);
  // Mode 4 is the highest enabled mode and comes after a gap in the mask, so this also shows that
  // the end reaches modes beyond the disabled ones.
  EXPECT_DOUBLE_EQ(e->voice(2).modes[4].end_time, 1.0 + 0.008 + 0.02);

  ASSERT_EQ(e->command(steer::EndVoice{4}), ok);
  EXPECT_TRUE(e->voice(3).ended());
  // An ended voice still answers to its id.
  EXPECT_EQ(e->command(steer::StopVoice{4}), ok);
  EXPECT_TRUE(e->voice(3).ended());
}

TEST(EngineCommand, BendAndVolume) {
  auto e = engine();
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60), three_modes(), vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->command(steer::BendVoice{1, nan}), code(Error::InvalidParameter));
  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->command(steer::BendVoice{1, -0.5}), ok); });
  EXPECT_EQ(e->voice(0).bend, -0.5);
  // The bend counts semitones and the pitch goal counts cents: -0.5 * 100 = -50. Mode 1 is read to
  // show that the bend is not limited to the first mode.
  EXPECT_EQ(e->voice(0).modes[1].pitch.goal, -50.0f);

  // The order of rows matters. The last accepted volume is max_voice_level and only refused ones
  // follow, so the goal checked after the loop also proves that refusals leave it alone. 3.4e38
  // still fits in a float, so it is the level limit that refuses it and not a test for infinity;
  // -16.0 shows that the limit covers negative values too.
  const struct {
    double value;
    bool ok;
  } volumes[] = {{0.25, true}, {instrument::max_voice_level, true}, {16.0, false}, {-16.0, false},
                 {3.4e38, false}, {-inf, false}, {nan, false}};
  for (const auto& v : volumes) {
    // The bare ok is the file's status constant, while v.ok is the row's flag of the same name.
    EXPECT_EQ(e->command(steer::VoiceVolume{1, v.value}),
              v.ok ? ok : code(Error::InvalidParameter))
        << "volume " << v.value;
  }
  EXPECT_EQ(e->voice(0).level.goal, static_cast<float>(instrument::max_voice_level));
  EXPECT_TRUE(e->voice(0).level.moving);
}

TEST(EngineCommand, SampledPianoBendIsClampedToTwoAndIgnoredOnceReleased) {
  auto e = engine();
  e->prepare_piano_samples();
  ASSERT_EQ(vorn_dsp::to_status(e->start_sampled(1, note(60), start_test::sampled(), true, vorn_base::TrackIndex{0}, 0)), ok);
  // An excessive bend is accepted and clamped, 5.0 becoming 2.0, unlike an excessive volume, which
  // is refused.
  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->command(steer::BendVoice{1, 5.0}), ok); });
  EXPECT_EQ(e->voice(0).bend, 2.0);
  steer::ReleaseVoice release{1, std::nullopt};
  ASSERT_EQ(e->command(release), ok);
  // A bend after the release still reports success but changes nothing, so the status alone does
  // not tell whether it took effect.
  ASSERT_EQ(e->command(steer::BendVoice{1, -1.0}), ok);
  EXPECT_EQ(e->voice(0).bend, 2.0);
}

TEST(EngineCommand, LegatoGlidesRelativeToTheStartedNote) {
  auto e = engine();
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60), three_modes(true), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(2, note(60), three_modes(), vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->command(steer::LegatoNote{2, 64.0}), code(Error::InvalidParameter))
      << "a voice without ladder";
  EXPECT_EQ(e->command(steer::LegatoNote{1, inf}), code(Error::InvalidParameter));
  // The value is finite as a double, but (1e37 - 60) * 100 is about 1e39 cents, above the largest
  // float of about 3.4e38.
  EXPECT_EQ(e->command(steer::LegatoNote{1, 1e37}), code(Error::InvalidParameter))
      << "a glide to an infinite pitch";
  EXPECT_EQ(e->voice(0).glide_target, 0.0f);

  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->command(steer::LegatoNote{1, 64.0}), ok); });
  // The glide time is three time constants: 48000 * 0.05 / 3 = 800 frames, which gives a
  // coefficient of about 0.00125 and leaves e^-3, some 5 %, of the distance after 0.05 s. The
  // glide is written as 0.05f widened to double because the profile stores a float and the
  // comparison below is exact.
  const float coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (rate * static_cast<double>(0.05f) / 3.0)));
  // The target is the distance from the started note in cents: (64 - 60) * 100 = 400.
  EXPECT_EQ(e->voice(0).glide_target, 400.0f);
  EXPECT_EQ(e->voice(0).glide_coefficient, coefficient);
  ASSERT_EQ(e->command(steer::LegatoNote{1, 58.5}), ok);
  // Still measured from note 60: (58.5 - 60) * 100 = -150. Measured from the previous legato note
  // 64 it would be -550. The base must therefore stay at 60 through every glide.
  EXPECT_EQ(e->voice(0).glide_target, -150.0f);
  EXPECT_EQ(e->voice(0).ladder->legato_base, 60.0);

  // A glide time of 0 glides over a millisecond.
  instrument::InstrumentProfile snap = three_modes(true);
  snap.ladder->glide = 0.0f;
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(3, note(60), snap, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(e->command(steer::LegatoNote{3, 61.0}), ok);
  // A millisecond gives 48000 * 0.001 / 3 = 16 frames as the time constant, so the coefficient is
  // about 0.06 and the division by a zero glide time never arises.
  EXPECT_EQ(e->voice(2).glide_coefficient, static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.001 / 3.0))));
}

TEST(EngineCommand, LiveControlsReachTheLadderAndTheBowedSection) {
  auto e = engine();
  // The bowed voices have to be prepared before voice 2 can start with a bowed profile.
  ASSERT_EQ(e->prepare_bowed_voices(), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60), three_modes(true), vorn_base::TrackIndex{0}, 0)), ok);
  instrument::InstrumentProfile bowed = start_test::plain();
  bowed.bowed = bowed::Profile{};
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(2, note(55), bowed, vorn_base::TrackIndex{0}, 0)), ok);

  steer::LiveControls live{1, {}};
  live.live.ladder.values = {2000.0f, 1.0f, 0.5f, 1.0f, 1.0f};
  // Bits 0 and 2 pick the values 2000 and 0.5. The check below masks the voice's own bits, so it
  // says nothing about the other three.
  live.live.ladder.mask = 0b00101;
  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->command(live), ok); });
  EXPECT_EQ(e->voice(0).ladder->live_mask & 0b00101, 0b00101);

  // The command keeps its ladder values from above. Voice 2 has no ladder, yet finite ladder
  // values do not make the command fail.
  live.id = 2;
  live.live.apply_bowed = true;
  live.live.bowed.speed = nan;
  EXPECT_EQ(e->command(live), code(Error::InvalidParameter)) << "the section's refusal passes through";
  live.live.bowed = bowed::Live{};
  EXPECT_EQ(e->command(live), ok);
  // Without the flag the section is left alone.
  live.live.apply_bowed = false;
  // The same NaN that was refused a moment ago now passes, because apply_bowed decides whether the
  // section is looked at.
  live.live.bowed.speed = nan;
  EXPECT_EQ(e->command(live), ok);
}

TEST(EngineRenderCommand, TineEnvelopeChecks) {
  auto e = start_test::tine_engine();
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), start_test::tine(), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(2, note(60), three_modes(), vorn_base::TrackIndex{0}, 0)), ok);
  // Levels are judged after conversion to float. 0x1p-150 is half the smallest positive float and
  // rounds to 0, so it is refused, while 0x1p-149 is that smallest float and passes. 3.5e38 lies
  // above the float range. A start of 0 and a length of 0 are both allowed.
  const struct {
    double start, level, seconds;
    bool ok;
  } cases[] = {
      {0.1, 0.5, 0.2, true},           {-0.1, 0.5, 0.2, false},         {0.1, 0.5, -0.2, false},
      {0.1, 0x1p-150, 0.2, false},     {0.1, 0x1p-149, 0.2, true},      {0.1, 3.5e38, 0.2, false},
      {nan, 0.5, 0.2, false},          {0.1, 0.5, inf, false},          {0.0, 1.0, 0.0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e->render_command(1, render::TineEnvelope{c.start, c.level, c.seconds}), c.ok ? ok : code(Error::InvalidParameter))
        << "envelope " << c.start << ", " << c.level << ", " << c.seconds;
  }
  // Voice 2 is there for this check: the values are those of the first accepted row, so only the
  // voice's family can cause the refusal.
  EXPECT_EQ(e->render_command(2, render::TineEnvelope{0.1, 0.5, 0.2}), code(Error::InvalidParameter))
      << "no tine part";
  EXPECT_EQ(e->render_command(1, render::ReleaseEnvelope{0.1, 0.5, 0.2}), code(Error::InvalidParameter))
      << "a tine takes only its own envelope";
}

TEST(EngineRenderCommand, ReleaseEnvelopeByFamily) {
  // The engine is built by hand, not with running(), so that every family is prepared before the
  // clock is anchored and the voices are started.
  auto e = engine(rate);
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  e->prepare_piano_samples();
  ASSERT_EQ(e->anchor_initial_frame(vorn_base::frame_of(1.0, rate)), ok);
  const auto tables = start_test::piano_tables();
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60, 1.0), three_modes(), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(36, 1.0), start_test::drum(), vorn_base::TrackIndex{0}, 0)), ok);  // release 2 s
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(3, note(60, 1.0), resonator_voice::ResonatorProfile{}, tables, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_sampled(4, note(60, 1.0), start_test::sampled(), true, vorn_base::TrackIndex{0}, 0)), ok);

  const struct {
    // These are tried on voice 1 before any accepted envelope, each with one bad field: a negative
    // or infinite time, a negative length, or a level that is NaN or beyond float.
    double at, level, seconds;
  } refused[] = {{-0.1, 1.0, 0.2}, {1.2, 1.0, -0.2}, {1.2, 3.5e38, 0.2}, {1.2, nan, 0.2}, {inf, 1.0, 0.2}};
  for (const auto& r : refused) {
    EXPECT_EQ(e->render_command(1, render::ReleaseEnvelope{r.at, r.level, r.seconds}),
              code(Error::InvalidParameter))
        << r.at << ", " << r.level << ", " << r.seconds;
  }

  // A plain voice only takes the envelope; its state is the envelope's.
  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->render_command(1, render::ReleaseEnvelope{1.2, 0.7, 0.3}), ok); });
  ASSERT_TRUE(e->voice(0).fade);
  // The fade ends at its time plus its length: 1.2 + 0.3 = 1.5.
  EXPECT_EQ(e->voice(0).fade->end, 1.5);
  EXPECT_EQ(e->voice(0).state, VoiceState::Sounding);

  // A hit releases; only a release shorter than its own fades it.
  ASSERT_EQ(e->render_command(2, render::ReleaseEnvelope{1.2, 0.7, 3.0}), ok);
  EXPECT_EQ(e->voice(1).state, VoiceState::Released);
  EXPECT_FALSE(e->voice(1).fade);
  ASSERT_EQ(e->render_command(2, render::ReleaseEnvelope{1.2, 0.7, 0.5}), ok);
  ASSERT_TRUE(e->voice(1).fade);
  EXPECT_EQ(e->voice(1).fade->end, 1.7);

  // A piano string drops its dampers at the later of the time and now.
  ASSERT_EQ(e->render_command(3, render::ReleaseEnvelope{0.5, 0.7, 0.2}), ok);
  EXPECT_EQ(e->voice(2).resonator->damper_frame, vorn_base::frame_of(1.0, rate));
  EXPECT_EQ(e->voice(2).state, VoiceState::Released);
  ASSERT_EQ(e->render_command(3, render::ReleaseEnvelope{2.0, 0.7, 0.2}), ok);
  EXPECT_EQ(e->voice(2).resonator->damper_frame, vorn_base::frame_of(1.0, rate)) << "a damper frame rose";

  // A sampled voice takes the envelope and releases.
  ASSERT_EQ(e->render_command(4, render::ReleaseEnvelope{1.5, 0.7, 0.2}), ok);
  EXPECT_EQ(e->voice(3).state, VoiceState::Released);
  ASSERT_TRUE(e->voice(3).fade);
  EXPECT_EQ(e->voice(3).fade->start, 1.5);
}

TEST(EngineRenderCommand, ModePitchChecks) {
  auto e = running();
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60, 1.0), three_modes(), vorn_base::TrackIndex{0}, 0)), ok);
  // A start may equal the clock but not pass it. The excess of 1e-9 s is far less than one frame,
  // about 2.1e-5 s at 48000 Hz, so the comparison has to be made in seconds and not in frames.
  // Length and value are checked as floats, where 1e-50 turns into 0 and 1e39 into infinity.
  const struct {
    const char* what;
    RenderCommand command;
    bool ok;
  } cases[] = {
      {"valid", mode_pitch(1, 50.0, 0.5, 0.025), true},
      {"start now", mode_pitch(1, 50.0, 1.0, 0.025), true},
      {"start later than now", mode_pitch(1, 50.0, 1.0 + 1e-9, 0.025), false},
      {"negative start", mode_pitch(1, 50.0, -0.1, 0.025), false},
      {"seconds 0", mode_pitch(1, 50.0, 0.5, 0.0), false},
      {"seconds 0 as f32", mode_pitch(1, 50.0, 0.5, 1e-50), false},
      {"seconds infinite as f32", mode_pitch(1, 50.0, 0.5, 1e39), false},
      {"value infinite as f32", mode_pitch(1, 1e39, 0.5, 0.025), false},
      {"value NaN", mode_pitch(1, nan, 0.5, 0.025), false},
      {"disabled mode", mode_pitch(2, 50.0, 0.5, 0.025), false},
      {"mode 11", mode_pitch(11, 50.0, 0.5, 0.025), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e->render_command(1, c.command), c.ok ? ok : code(Error::InvalidParameter)) << c.what;
  }
  // The target glides from the engine clock, whatever the start.
  Target& pitch = e->voice_mut(0).modes[1].pitch;
  EXPECT_EQ(pitch.goal, 50.0f);
  EXPECT_EQ(pitch.start, 1.0);
  // The length went through a float, and 0.025f widened to double is not the same number as 0.025,
  // so an exact comparison needs the cast.
  EXPECT_EQ(pitch.tau, static_cast<double>(0.025f));
  EXPECT_TRUE(pitch.touched);
  EXPECT_FALSE(e->voice(0).modes[0].pitch.touched);

  // Level targets take the same checks.
  EXPECT_EQ(e->render_command(1, render::SetLevel{0.5, 1.5, 0.03}),
            code(Error::InvalidParameter));
  VORN_EXPECT_NO_ALLOC(
      { EXPECT_EQ(e->render_command(1, render::SetLevel{0.5, 1.0, 0.03}), ok); });
  EXPECT_EQ(e->voice(0).level.goal, 0.5f);
}

TEST(EngineRenderCommand, ModePitchOfTineAndStringVoices) {
  auto e = start_test::tine_engine();
  ASSERT_EQ(e->prepare_strings(start_test::thump()), ok);
  rhodes::TineProfile bar = start_test::tine();
  // The tone bar has to be in the profile, since the test then expects a single pitch command for
  // mode 0 to move the tone bar along with the tone.
  bar.tonebar = rhodes::ToneBar{start_test::stages(0.3f, 0.01f, 1.0), 0.5};
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), bar, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->render_command(1, mode_pitch(4, 20.0, 0.0, 0.025)), code(Error::InvalidParameter))
      << "a tine's pitch is set only on modes 0 to 3";
  ASSERT_EQ(e->render_command(1, mode_pitch(0, 20.0, 0.0, 0.025)), ok);
  const ModalVoice& t = e->voice(0);
  // The tine keeps its pitch in two places, the mode's pitch and the source's detune. Both have to
  // follow, for both modes, while the carrier below stays at 0.
  for (std::size_t m : {std::size_t{rhodes::Tone}, std::size_t{rhodes::Tonebar}}) {
    EXPECT_EQ(t.modes[m].pitch.goal, 20.0f) << "mode " << m;
    EXPECT_TRUE(t.modes[m].pitch.touched) << "mode " << m;
    EXPECT_EQ(t.tine->sources[m].detune.goal, 20.0f) << "source " << m;
  }
  EXPECT_EQ(t.modes[rhodes::Carrier].pitch.goal, 0.0f);

  ASSERT_EQ(vorn_dsp::to_status(e->start_strings(2, note(60), start_test::string_modes(), start_test::strings(), vorn_base::TrackIndex{0}, 1)), ok);
  // Mode 8 is accepted here, so the limit to modes 0 to 3 belongs to the tine and not to the
  // command.
  ASSERT_EQ(e->render_command(2, mode_pitch(8, -30.0, 0.0, 0.05)), ok);
  EXPECT_EQ(e->voice(1).modes[8].pitch.goal, -30.0f);
  EXPECT_TRUE(e->voice(1).modes[8].pitch.touched);
}

TEST(EngineRenderCommand, ModeEndsAndStops) {
  auto e = running();
  e->prepare_piano_samples();
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60, 1.0), three_modes(), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_sampled(2, note(60, 1.0), start_test::sampled(), true, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->render_command(1, render::SetModeEnd{1, -0.1}), code(Error::InvalidParameter));
  EXPECT_EQ(e->render_command(1, render::SetModeEnd{1, inf}), code(Error::InvalidParameter));
  // A valid time for mode 2, refused because the mask leaves that mode disabled.
  EXPECT_EQ(e->render_command(1, render::SetModeEnd{2, 2.0}), code(Error::InvalidParameter));
  EXPECT_EQ(e->render_command(1, render::StopModeNow{11}), code(Error::InvalidParameter));
  // A sampled voice still waiting for its samples has nothing to end.
  EXPECT_EQ(e->render_command(2, render::SetModeEnd{0, 2.0}), code(Error::InvalidParameter));
  EXPECT_EQ(e->render_command(2, render::StopModeNow{0}), code(Error::InvalidParameter));

  // Negative zero compares equal to 0, so it passes where -0.1 fails. It must become frame 0. The
  // end may also lie before the clock, which stands at one second.
  ASSERT_EQ(e->render_command(1, render::SetModeEnd{4, -0.0}), ok);
  EXPECT_EQ(e->voice(0).modes[4].end_frame, 0u);
  VORN_EXPECT_NO_ALLOC({ EXPECT_EQ(e->render_command(1, render::SetModeEnd{1, 2.5}), ok); });
  EXPECT_EQ(e->voice(0).modes[1].end_time, 2.5);
  EXPECT_EQ(e->voice(0).modes[1].end_frame, vorn_base::frame_of(2.5, rate));
  // The end at 2.5 s is still ahead of the clock, so setting it does not silence the mode.
  EXPECT_TRUE(e->voice(0).modes[1].sounding);

  // Stopping acts at once: the mode is silent without any rendering, and its end is stamped with
  // the clock both in seconds and in frames.
  ASSERT_EQ(e->render_command(1, render::StopModeNow{0}), ok);
  EXPECT_FALSE(e->voice(0).modes[0].sounding);
  EXPECT_EQ(e->voice(0).modes[0].end_time, 1.0);
  EXPECT_EQ(e->voice(0).modes[0].end_frame, e->clock());

  ASSERT_EQ(e->render_command(1, render::EndVoiceNow{}), ok);
  EXPECT_TRUE(e->voice(0).ended());
}

TEST(EngineRenderCommand, TineModeEndsWaitForTheRing) {
  auto e = start_test::tine_engine();
  // The pedal is down before the note starts and stays down through the release, so the released
  // tine goes on ringing.
  e->set_sustain(true);
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), start_test::tine(), vorn_base::TrackIndex{0}, 0)), ok);
  steer::ReleaseVoice release{1, std::nullopt};
  release.time = 0.5;
  ASSERT_EQ(e->command(release), ok);
  // The expected end is taken from the voice's own state before the command is sent. The assertion
  // after it keeps the test meaningful: if the stop were not deferred, the result would equal the
  // requested 0.6 and prove nothing.
  const double deferred = e->voice(0).tine->state.deferred_stop(0.6);
  ASSERT_GT(deferred, 0.6) << "a ringing tine should defer its stop";
  ASSERT_EQ(e->render_command(1, render::SetModeEnd{2, 0.6}), ok);
  EXPECT_EQ(e->voice(0).modes[2].end_time, deferred);
  // The source has its own stop frame, which must agree with the mode's deferred end. The
  // conversion uses rate, so the tine engine has to run at 48000 Hz.
  EXPECT_EQ(e->voice(0).tine->sources[2].stop_frame, vorn_base::frame_of(deferred, rate));
}

}  // namespace
}  // namespace vorn_dsp
