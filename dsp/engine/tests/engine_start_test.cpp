/*
 * Starts voices of each family on an engine and checks what a start refuses, what it leaves in the
 * voice, its pool entry and any shared bank, and how the result sounds. The profile builders come
 * first and need no engine. The engine tests then prepare a family's pool or bank, build a profile
 * with a start_test helper, start it and read the voice back by slot; on a fresh engine the slots
 * fill from 0 in start order. Percussion hits are also struck by hand through
 * strike_percussion_at. The last tests render live and compare loudness or exact samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/src/frame_of.h"
#include "base/src/seed.h"
#include "test-support/src/engine/engine_family_support.h"
#include "dsp/engine/tests/engine_render_support.h"
#include "test-support/src/engine/engine_start_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using instrument::InstrumentProfile;
using instrument::ModeSpec;
using start_test::engine;
using start_test::note;

// Starts, commands and preparations are all compared as one-byte status codes, and this is the
// code of success.
constexpr std::uint8_t ok = status_success;
// Stands both for a mode decay that never ends and for the cut time of a tine voice that nothing
// has cut.
constexpr double inf = std::numeric_limits<double>::infinity();

// Brings an Error into the same one-byte form as ok, so a table of cases can mix refusals and
// successes.
std::uint8_t code(Error e) { return to_status(e); }

// Compares exactly, without tolerance: the builders set or copy these values and do no arithmetic
// that could round them.
void expect_mode(const ModeSpec& m, const ModeSpec& want, const char* what, std::size_t i) {
  EXPECT_EQ(m.ratio, want.ratio) << what << " mode " << i;
  EXPECT_EQ(m.level, want.level) << what << " mode " << i;
  EXPECT_EQ(m.attack, want.attack) << what << " mode " << i;
  EXPECT_EQ(m.decay, want.decay) << what << " mode " << i;
  EXPECT_EQ(m.detune, want.detune) << what << " mode " << i;
  EXPECT_EQ(m.start_phase, want.start_phase) << what << " mode " << i;
  EXPECT_EQ(m.lfo_depth, want.lfo_depth) << what << " mode " << i;
  EXPECT_EQ(m.waveform, want.waveform) << what << " mode " << i;
  EXPECT_EQ(m.release_mode, want.release_mode) << what << " mode " << i;
}

// Nothing but modes, envelope and lowpass.
void expect_bare(const InstrumentProfile& p, const char* what) {
  // Joined into one condition, so a failure names the profile but not the part that was present by
  // mistake.
  EXPECT_FALSE(p.pan || p.tremolo || p.cutoff_sweep || p.drift || p.onset_noise || p.ladder) << what;
  EXPECT_FALSE(p.partials || p.bowed || p.organ || p.contacts) << what;
  EXPECT_EQ(p.darkening, 0.0) << what;
  EXPECT_FALSE(p.max_length) << what;
}

TEST(EngineStartBuilders, PercussionAndResonatorProfilesPlayOneEndlessMode) {
  // Ratio 1 at full level with a decay that never ends: the mode itself never fades, so the
  // sound's length is left to the envelope and the release.
  const ModeSpec endless{1.0, 1.0, 0.0, inf, 0.0, 0.0, 0.0f, 255, 0};

  const auto drum = start_test::drum();
  const InstrumentProfile p = InstrumentProfile::percussion(drum);
  expect_bare(p, "percussion");
  EXPECT_EQ(p.mode_mask, 1u);
  // All modes hold the endless specification, also the ones that do not play; the mask of 1 alone
  // picks mode 0.
  for (std::size_t i = 0; i < instrument::mode_count; ++i) expect_mode(p.modes[i], endless, "percussion", i);
  EXPECT_EQ(p.attack, drum.attack);
  EXPECT_EQ(p.peak, drum.level);
  EXPECT_EQ(p.release, drum.release);
  EXPECT_EQ(p.lowpass_cutoff, 20000.0);
  EXPECT_EQ(p.lowpass_q, 0.707);

  resonator_voice::ResonatorProfile piano;
  piano.attack = 0.003;
  piano.level = 0.6;
  piano.release = 12.0;
  // The profile has no lowpass yet, so the builder fills in 20000 and 0.707, the same values
  // percussion gets. Once a lowpass is set below, its own cutoff and q replace them.
  const InstrumentProfile open = InstrumentProfile::resonator(piano);
  expect_bare(open, "resonator");
  EXPECT_EQ(open.mode_mask, 1u);
  for (std::size_t i = 0; i < instrument::mode_count; ++i) expect_mode(open.modes[i], endless, "resonator", i);
  EXPECT_EQ(open.attack, 0.003);
  EXPECT_EQ(open.peak, 0.6);
  EXPECT_EQ(open.release, 12.0);
  EXPECT_EQ(open.lowpass_cutoff, 20000.0);
  EXPECT_EQ(open.lowpass_q, 0.707);

  piano.lowpass = resonator_voice::Lowpass{3000.0, 0.9};
  const InstrumentProfile closed = InstrumentProfile::resonator(piano);
  EXPECT_EQ(closed.lowpass_cutoff, 3000.0);
  EXPECT_EQ(closed.lowpass_q, 0.9);
}

TEST(EngineStartBuilders, SampledProfileEnablesOneModePerAudibleLayer) {
  const ModeSpec source{0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0f, 255, 0};
  const struct {
    std::size_t layers;
    double first, second;
    std::uint32_t mask;
  } cases[] = {
      {1, 1.0, 0.5, 0x1}, {2, 1.0, 0.5, 0x3}, {2, 1.0, 0.0009, 0x1}, {2, 0.001, 0.001, 0x3}, {1, 0.0, 1.0, 0x0},
  };
  for (const auto& c : cases) {
    piano::SampledProfile s = start_test::sampled(c.layers);
    s.layers[0].gain = c.first;
    s.layers[1].gain = c.second;
    const InstrumentProfile p = InstrumentProfile::sampled(s);
    expect_bare(p, "sampled");
    EXPECT_EQ(p.mode_mask, c.mask) << c.layers << " layers, gains " << c.first << ", " << c.second;
    for (std::size_t i = 0; i < instrument::mode_count; ++i) expect_mode(p.modes[i], source, "sampled", i);
    EXPECT_EQ(p.attack, s.attack);
    EXPECT_EQ(p.peak, s.level);
    EXPECT_EQ(p.release, s.release);
    EXPECT_EQ(p.lowpass_cutoff, s.cutoff);
    EXPECT_EQ(p.lowpass_q, s.lowpass_q);
  }
}

TEST(EngineStartBuilders, TineProfileCarriesTheRatiosAndTheOptionalSinePartial) {
  // Four distinct ratios, so a swapped or repeated one would show up in the modes.
  rhodes::TineProfile t = start_test::tine();
  t.ratios = {1.0, 2.0, 3.5, 7.0};
  const ModeSpec rest{1.0, 1.0, 0.0, inf, 0.0, 0.0, 0.0f, 255, 0};

  const InstrumentProfile p = InstrumentProfile::tine(t);
  expect_bare(p, "tine");
  // 0x1F enables modes 0 to 4: the four ratios, and a fifth mode with ratio 0 and waveform 255.
  // Mode 5 stays off and keeps the plain specification until a tone bar is given.
  EXPECT_EQ(p.mode_mask, 0x1Fu);
  for (std::size_t i = 0; i < 4; ++i) {
    expect_mode(p.modes[i], {t.ratios[i], 1.0, 0.0, inf, 0.0, 0.0, 0.0f, 0, 0}, "tine", i);
  }
  expect_mode(p.modes[4], {0.0, 1.0, 0.0, inf, 0.0, 0.0, 0.0f, 255, 0}, "tine", 4);
  expect_mode(p.modes[5], rest, "tine", 5);
  for (std::size_t i = 6; i < instrument::mode_count; ++i) expect_mode(p.modes[i], rest, "tine", i);
  EXPECT_EQ(p.attack, t.attack);
  EXPECT_EQ(p.peak, 0.5);
  EXPECT_EQ(p.release, t.release);
  EXPECT_EQ(p.lowpass_cutoff, 9000.0);
  EXPECT_EQ(p.lowpass_q, 0.5);

  // The tone bar adds one bit, 0x1F to 0x3F, and its ratio of 0.25 goes to mode 5, which then also
  // takes waveform 0 in place of 255.
  t.tonebar = rhodes::ToneBar{start_test::stages(0.3f, 0.01f, 1.0), 0.25};
  const InstrumentProfile bar = InstrumentProfile::tine(t);
  EXPECT_EQ(bar.mode_mask, 0x3Fu);
  expect_mode(bar.modes[5], {0.25, 1.0, 0.0, inf, 0.0, 0.0, 0.0f, 0, 0}, "tine with sine partial", 5);
}

TEST(EngineStartBuilders, SourceDetuneOnlyForEnabledSpecifications) {
  InstrumentProfile p;
  p.modes[2].detune = -7.5;
  p.modes[3].detune = 4.0;
  // Enables mode 2 alone. Mode 3 has a detune of its own, but a disabled mode must answer with
  // nothing rather than with 4.0.
  p.mode_mask = 0b0100;
  EXPECT_EQ(p.source_detune(2), -7.5);
  EXPECT_EQ(p.source_detune(3), std::nullopt);
  // Bit 11 is set on purpose: index 11 still gives nothing, so the mask alone is not enough and
  // the index must also be below the mode count. Mode 10, the last real one, answers with its
  // default 0.0.
  p.mode_mask = 0x7FF | 0x800;  // a bit beyond the eleven modes
  EXPECT_EQ(p.source_detune(10), 0.0);
  EXPECT_EQ(p.source_detune(11), std::nullopt);
}

// The bus and track checks every start shares.
TEST(EngineStart, RefusesBusesAndTracksOutOfRange) {
  auto e = engine();
  ASSERT_EQ(e->prepare_routing(2), ok);
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  const auto tables = start_test::piano_tables();
  const auto drum = start_test::drum();
  const resonator_voice::ResonatorProfile piano;
  // Bus 27 is one past the last bus, and track 2 is one past the two prepared routes. The last row
  // uses the highest track and bus that are still allowed.
  const struct {
    std::uint64_t track, bus;
    std::uint8_t want;
  } cases[] = {{0, 27, code(Error::InvalidParameter)}, {2, 0, code(Error::InvalidParameter)},
               {1, 26, ok}};
  // Moves on for refused starts too, so no start can fail as a duplicate id instead of for its
  // track or bus.
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_dsp::to_status(e->start_profile(id++, note(60), start_test::plain(), vorn_base::TrackIndex{c.track}, c.bus)), c.want)
        << "profile, track " << c.track << " bus " << c.bus;
    EXPECT_EQ(vorn_dsp::to_status(e->start_percussion(id++, note(36), drum, vorn_base::TrackIndex{c.track}, c.bus)), c.want)
        << "percussion, track " << c.track << " bus " << c.bus;
    EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(id++, note(60), piano, tables, vorn_base::TrackIndex{c.track}, c.bus)), c.want)
        << "resonator, track " << c.track << " bus " << c.bus;
  }
  // The six refused starts took no slot: slot 0 belongs to the first accepted one, the profile
  // voice with id 7.
  EXPECT_EQ(e->voice(0).bus, 26);
  EXPECT_EQ(e->voice(0).track, 1u);
}

TEST(EngineStartProfile, ChecksOrganPartWaveTablesAndPools) {
  // No pool or table is prepared in this test, so every NotPrepared below comes from something the
  // profile itself asks for.
  auto e = engine();
  instrument::InstrumentProfile organ = start_test::plain();
  // An organ part is refused here even though it is otherwise left at its defaults; organ voices
  // start through start_organ_profile.
  organ.organ = organ::VoiceProfile{};
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60), organ, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));

  // A table waveform needs the wave tables, unless its mode is disabled.
  instrument::InstrumentProfile saw = start_test::plain();
  saw.modes[1] = saw.modes[0];
  saw.modes[1].waveform = 2;
  // Enables the table mode next to the plain one. With the mask at 0b01 the same profile starts,
  // although the table waveform is still written in mode 1.
  saw.mode_mask = 0b11;
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60), saw, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  saw.mode_mask = 0b01;
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60), saw, vorn_base::TrackIndex{0}, 0)), ok);

  instrument::InstrumentProfile partials = start_test::plain();
  partials.partials = partials::Profile{};
  // Makes sure the part is valid first, so that the NotPrepared that follows can only mean the
  // absent pool.
  ASSERT_TRUE(partials.partials->valid());
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(2, note(60), partials, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  // The pool is still absent, yet the answer changes to InvalidParameter: the part's values are
  // checked before the pool is looked for. The bowed part below follows the same order.
  partials.partials->level = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(2, note(60), partials, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));

  instrument::InstrumentProfile bowed = start_test::plain();
  bowed.bowed = bowed::Profile{};
  ASSERT_TRUE(bowed.bowed->valid());
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(2, note(60), bowed, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  bowed.bowed->level = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(2, note(60), bowed, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  // Errors of admission pass through.
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(1, note(60), start_test::plain(), vorn_base::TrackIndex{0}, 0)), code(Error::DuplicateVoice));
  EXPECT_EQ(vorn_dsp::to_status(e->start_profile(3, note(std::nan("")), start_test::plain(), vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
}

TEST(EngineStartProfile, StartsPoolEntriesAndRemembersTheLegatoBase) {
  auto e = engine();
  ASSERT_EQ(e->prepare_partial_voices(), ok);
  ASSERT_EQ(e->prepare_bowed_voices(), ok);

  instrument::InstrumentProfile ladder = start_test::plain();
  ladder.ladder = synth::Settings{};
  // The base keeps the fraction of the note, 62.5, and is not rounded to a key.
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(1, note(62.5), ladder, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_TRUE(e->voice(0).ladder);
  EXPECT_EQ(e->voice(0).ladder->legato_base, 62.5);

  instrument::InstrumentProfile bowed = start_test::plain();
  bowed.bowed = bowed::Profile{};
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(2, note(69.0, 0.25), bowed, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_TRUE(e->voice(1).bowed_voice);
  instrument::InstrumentProfile partials = start_test::plain();
  partials.partials = partials::Profile{};
  ASSERT_EQ(vorn_dsp::to_status(e->start_profile(3, note(57.0), partials, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_TRUE(e->voice(2).partials_voice);
}

TEST(EngineStartPercussion, ChecksProfileAndPool) {
  auto e = engine();
  EXPECT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36), start_test::drum(), vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  auto bad = start_test::drum();
  // The pool exists by now, so the velocity of 1.5 is the sole reason for refusal. The start must
  // leave no trace: the slot is free, the pool has admitted nothing and no strike is due.
  bad.velocity = 1.5;
  EXPECT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36), bad, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  EXPECT_FALSE(e->occupied(0));
  EXPECT_EQ(e->percussion_pool()->admitted(), 0u);
  EXPECT_EQ(e->next_strike(), never_frame);
}

TEST(EngineStartPercussion, CountsHitsAndKeepsTheEarliestOnset) {
  auto e = engine();
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  const auto drum = start_test::drum(38, 2);
  // Onsets of 0.5, 0.25 and 1.0 seconds are frames 24000, 12000 and 48000. The next strike is the
  // smallest of them, whatever the order of the starts.
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(38, 0.5), drum, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(38, 0.25), drum, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(3, note(38, 1.0), drum, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->next_strike(), vorn_base::frame_of(0.25, 48000.0));
  for (std::size_t s = 0; s < 3; ++s) {
    ASSERT_TRUE(e->voice(s).percussion);
    // Sequence numbers begin at 1 and follow admission, not onset. They matter later, when two
    // hits on the same frame need an order.
    EXPECT_EQ(e->voice(s).percussion->sequence, s + 1);
    EXPECT_EQ(e->voice(s).percussion->pad, 38);
    EXPECT_EQ(e->voice(s).percussion->choke_group, 2);
    EXPECT_FALSE(e->voice(s).percussion->drum_sample);
    EXPECT_FALSE(e->percussion_pool()->voice(s).ended()) << "slot " << s << " was not started";
  }
  // A refused start counts nothing.
  EXPECT_EQ(vorn_dsp::to_status(e->start_percussion(3, note(38, 0.1), drum, vorn_base::TrackIndex{0}, 0)), code(Error::DuplicateVoice));
  EXPECT_EQ(e->percussion_pool()->admitted(), 3u);
  EXPECT_EQ(e->next_strike(), vorn_base::frame_of(0.25, 48000.0));
}

TEST(EngineStartPercussion, SameHitTwiceSoundsTheSameAndOnsetsSeedVariation) {
  // The pool voice's seed follows the onset frame and the pad.
  auto e = engine();
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  auto drum = start_test::drum();
  // Gives the seed something audible to act on: the random shift of up to some cents reaches the
  // pad voice's increment, which the last two checks compare.
  drum.pad->variation_cents = 30.0f;
  // The hits differ in id and bus, and the first two share an onset. They must still come out
  // identical, so neither id nor bus enters the seed.
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36, 0.5), drum, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(36, 0.5), drum, vorn_base::TrackIndex{0}, 1)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(3, note(36, 0.75), drum, vorn_base::TrackIndex{0}, 2)), ok);
  auto& pool = *e->percussion_pool();
  // seed = low half of SplitMix64(onset frame XOR pad * 0xD1B54A32D192ED03);
  // the pad voice keeps it XOR 2654435769 as its noise state.
  std::uint64_t z = 24000ull ^ (36ull * 0xD1B54A32D192ED03ull);
  // The steps of SplitMix64 written out, starting from onset frame 24000 (0.5 s at 48 kHz) and pad
  // 36. The sums and products wrap modulo 2^64, which unsigned arithmetic guarantees and the
  // mixing relies on.
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The cast keeps the low 32 bits of the last mixing step.
  const auto seed = static_cast<std::uint32_t>(z ^ (z >> 31));
  EXPECT_EQ(pool.voice(0).noise_state, seed ^ 2654435769u);
  EXPECT_EQ(pool.voice(0).noise_state, pool.voice(1).noise_state);
  EXPECT_EQ(pool.voice(0).increment, pool.voice(1).increment);
  // The third hit is on the same pad but at frame 36000, so its seed and with it its pitch
  // variation differ.
  EXPECT_NE(pool.voice(0).increment, pool.voice(2).increment);
}

TEST(EngineStartPercussion, HoldsAResidentDrumSampleUntilTheHitEnds) {
  auto e = engine();
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  e->prepare_piano_samples();
  // The hit asks for its sample by this token, so the prepared sample has to be installed under
  // the same one.
  const piano::resources::SampleToken token{1, 1};
  auto pcm = sample::Pcm::create(48000.0, std::vector<float>(64, 0.25f), std::nullopt);
  ASSERT_TRUE(pcm);
  ASSERT_TRUE(e->piano_bank()->install(piano::resources::PreparedSample{std::move(*pcm), token, piano::Key{0, 0}}));

  auto drum = start_test::drum();
  drum.sample = percussion::SampleParams{};
  drum.sample->sample = token;
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36), drum, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->voice(0).percussion->drum_sample, token);
  // The start itself registers the reader. It has to stay counted as long as the hit may still
  // read the sample.
  EXPECT_EQ(e->piano_bank()->slot(1).readers, 1u);
  EXPECT_TRUE(e->percussion_pool()->voice(0).sample_mode);

  // A sample that is not resident is left out; the hit synthesizes.
  auto missing = drum;
  missing.sample->sample = {7, 2};
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(36), missing, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_FALSE(e->voice(1).percussion->drum_sample);
  EXPECT_FALSE(e->percussion_pool()->voice(1).sample_mode);
  EXPECT_FALSE(e->percussion_pool()->voice(1).ended());

  // The ended hit gives its sample back once, at the next command.
  steer::EndVoice end{1};
  ASSERT_EQ(e->command(end), ok);
  // Sent twice on purpose. The reader count must end at exactly 0, and release_faults at 0 is the
  // check that the sample was not given back a second time.
  ASSERT_EQ(e->command(end), ok);
  EXPECT_EQ(e->piano_bank()->slot(1).readers, 0u);
  EXPECT_EQ(e->piano_bank()->release_faults(), 0u);
}

TEST(EngineStrike, OneFrameTwoHitsOfAPadChokeTheFirstAdmitted) {
  auto e = engine();
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  const double onset = 0.5;
  const std::uint64_t frame = vorn_base::frame_of(onset, 48000.0);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36, onset), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(36, onset), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
  // Another pad, another track: neither chokes nor is choked.
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(3, note(38, onset), start_test::drum(38), vorn_base::TrackIndex{0}, 0)), ok);

  // One frame before the onset the pass must do nothing and leave the next strike where it was.
  e->strike_percussion_at(frame - 1);
  EXPECT_FALSE(e->voice(0).percussion->struck) << "struck before the earliest onset";
  EXPECT_EQ(e->next_strike(), frame);

  VORN_EXPECT_NO_ALLOC({ e->strike_percussion_at(frame); });
  for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(e->voice(s).percussion->struck) << "slot " << s;
  // Both hits begin on the same frame, so admission order decides: the first admitted is choked at
  // that very frame and the second plays on. The hit on pad 38 stays out of it.
  EXPECT_EQ(e->voice(0).percussion->choke_frame, frame);
  EXPECT_EQ(e->voice(1).percussion->choke_frame, never_frame);
  EXPECT_EQ(e->voice(2).percussion->choke_frame, never_frame);
  // With no unstruck hit left there is nothing to wait for, and the next strike returns to
  // never_frame.
  EXPECT_EQ(e->next_strike(), never_frame);
}

TEST(EngineStrike, LaterHitsChokeEarlierOnesOfTheirGroupAndChokesOnlyMoveEarlier) {
  auto e = engine();
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  // Seconds to frames at 48 kHz: 0.1, 0.2 and 0.3 are frames 4800, 9600 and 14400.
  const auto at = [](double t) { return vorn_base::frame_of(t, 48000.0); };
  // Open and closed hat share choke group 1; a crash in group 0 never chokes
  // another pad.
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(46, 0.1), start_test::drum(46, 1), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(49, 0.1), start_test::drum(49, 0), vorn_base::TrackIndex{0}, 0)), ok);
  // Started out of onset order: slot 2 is due at 0.3 and slot 3 at 0.2, so the passes below must
  // go by onset and not by slot.
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(3, note(42, 0.3), start_test::drum(42, 1), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(4, note(42, 0.2), start_test::drum(42, 1), vorn_base::TrackIndex{0}, 0)), ok);

  e->strike_percussion_at(at(0.1));
  EXPECT_TRUE(e->voice(0).percussion->struck);
  EXPECT_TRUE(e->voice(1).percussion->struck);
  EXPECT_FALSE(e->voice(2).percussion->struck);
  EXPECT_EQ(e->next_strike(), at(0.2));
  EXPECT_EQ(e->voice(0).percussion->choke_frame, never_frame);

  // The hit in slot 3 is struck and chokes the open hat in slot 0 at frame 9600, though the two
  // are on different pads.
  e->strike_percussion_at(at(0.2));
  EXPECT_EQ(e->voice(0).percussion->choke_frame, at(0.2));
  EXPECT_EQ(e->next_strike(), at(0.3));

  // The hit in slot 2 now chokes slot 3 at frame 14400. It belongs to the group of slot 0 as well,
  // but slot 0 already has the earlier frame 9600 and must keep it.
  e->strike_percussion_at(at(0.3));
  EXPECT_EQ(e->voice(0).percussion->choke_frame, at(0.2)) << "a choke frame rose";
  EXPECT_EQ(e->voice(3).percussion->choke_frame, at(0.3));
  EXPECT_EQ(e->voice(2).percussion->choke_frame, never_frame);
  EXPECT_EQ(e->voice(1).percussion->choke_frame, never_frame);
}

TEST(EngineStrike, HitsStruckLateAreChokedByAlreadyStruckLaterHits) {
  auto e = engine();
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  const auto at = [](double t) { return vorn_base::frame_of(t, 48000.0); };
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36, 0.2), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
  e->strike_percussion_at(at(0.2));
  // A hit admitted after the pass for an earlier onset.
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(36, 0.1), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->next_strike(), at(0.1));
  // The same frame is passed a second time. The late hit is struck now, and since the hit at 0.2 s
  // follows its onset of 0.1 s it is choked at frame 9600. The hit already struck is not choked by
  // an earlier onset.
  e->strike_percussion_at(at(0.2));
  EXPECT_EQ(e->voice(1).percussion->choke_frame, at(0.2));
  EXPECT_EQ(e->voice(0).percussion->choke_frame, never_frame);
}

TEST(EngineStrike, StoppedHitsBeforeTheirOnsetTakeNoPart) {
  auto e = engine();
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  const std::uint64_t frame = vorn_base::frame_of(0.5, 48000.0);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36, 0.5), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(36, 0.5), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
  // Stopped while the clock is still at 0, long before the onset at frame 24000. That cancels the
  // hit, so the pass neither strikes it nor chokes it, while the other hit of the pad is struck as
  // usual.
  steer::StopVoice stop{1};
  ASSERT_EQ(e->command(stop), ok);
  ASSERT_TRUE(e->voice(0).percussion->cancelled);
  e->strike_percussion_at(frame);
  EXPECT_FALSE(e->voice(0).percussion->struck);
  EXPECT_TRUE(e->voice(1).percussion->struck);
  EXPECT_EQ(e->voice(0).percussion->choke_frame, never_frame);
  // Without a pool the pass does nothing at all.
  auto bare = engine();
  bare->strike_percussion_at(frame);
  EXPECT_EQ(bare->next_strike(), never_frame);
}

TEST(EngineStartResonator, ChecksProfileAndPool) {
  auto e = engine();
  const auto tables = start_test::piano_tables();
  resonator_voice::ResonatorProfile p;
  EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  // With the pool in place only the velocity is out of range. The refused start must leave the
  // slot free.
  p.velocity = 2.0;
  EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  EXPECT_FALSE(e->occupied(0));
}

TEST(EngineStartResonator, StartsThePoolEntryWithItsKey) {
  auto e = engine();
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  const auto tables = start_test::piano_tables();
  resonator_voice::ResonatorProfile p;
  p.damper = 0.4;
  p.lift = 0.25;
  // The note of 60.4 belongs to key 60. The damper and lift values reappear as floats in the
  // resonator part, as release_t60 and release_lift.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60.4), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  const ModalVoice& v = e->voice(0);
  ASSERT_TRUE(v.resonator);
  EXPECT_EQ(v.resonator->key, 60);
  EXPECT_EQ(v.resonator->release_t60, 0.4f);
  EXPECT_EQ(v.resonator->release_lift, 0.25f);
  EXPECT_FALSE(v.resonator->has_followers);
  EXPECT_EQ(v.resonator->open_strings, 255) << "no open strings bank";
  EXPECT_TRUE(e->resonator_pool()->is_active(0));

  // A note without a key silences its entry.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(2, note(130.0), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  // Key 255 marks a note that has no key. The start still succeeds and the voice takes its slot;
  // only its pool entry stays inactive.
  EXPECT_EQ(e->voice(1).resonator->key, 255);
  EXPECT_FALSE(e->resonator_pool()->is_active(1));
}

TEST(EngineStartResonator, OlderSoundingVoicesOfTheKeyFollowTheNewest) {
  auto e = engine();
  ASSERT_EQ(e->prepare_routing(2), ok);
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  const auto tables = start_test::piano_tables();
  const resonator_voice::ResonatorProfile p;
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(2, note(60), p, tables, vorn_base::TrackIndex{1}, 0)), ok);  // another track
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(3, note(62), p, tables, vorn_base::TrackIndex{0}, 0)), ok);  // another key
  // Set by hand as if the voice's damper had already come down, so the next start has something to
  // undo.
  e->voice_mut(0).resonator->landed = true;

  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(4, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  // damper_owner holds the id of the voice that is followed, with 0 for none. Voice 4 takes over
  // voice 1, which shares its key, track and bus; the voice on track 1 and the one on key 62 keep
  // 0.
  EXPECT_EQ(e->voice(0).resonator->damper_owner, 4u);
  EXPECT_FALSE(e->voice(0).resonator->landed) << "a landed follower is lifted again";
  EXPECT_EQ(e->voice(1).resonator->damper_owner, 0u);
  EXPECT_EQ(e->voice(2).resonator->damper_owner, 0u);
  EXPECT_TRUE(e->voice(3).resonator->has_followers);

  // The newest voice of the key leads: the follower moves on to it.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(5, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  // Both older voices point straight at voice 5. There is no chain from 1 through 4 to 5, so one
  // damper event of the newest voice can reach them all.
  EXPECT_EQ(e->voice(0).resonator->damper_owner, 5u);
  EXPECT_EQ(e->voice(3).resonator->damper_owner, 5u);

  // An absorbed voice follows no one.
  e->voice_mut(3).resonator->absorbed = true;
  e->voice_mut(3).resonator->damper_owner = 0;
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(6, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->voice(3).resonator->damper_owner, 0u);
  EXPECT_EQ(e->voice(0).resonator->damper_owner, 6u);
}

TEST(EngineStartResonator, ARefusedStartTouchesNoFollowerBankOrEntry) {
  auto e = engine();
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  const auto tables = start_test::piano_tables();
  resonator_voice::ResonatorProfile p;
  p.sympathy = 0.5;
  // Sympathy above zero makes the start take open strings bank 0 for track 0, bus 2. This is the
  // state the refused starts must leave alone.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 2)), ok);
  ASSERT_EQ(e->open_strings()[0].assignment, (open_strings::Assignment{0, 2}));
  // Same id again, on another bus: refused before any family step.
  EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 3)), code(Error::DuplicateVoice));
  // An onset of -1.0 s lies before the clock. Bus and key match voice 1, so a start that linked
  // followers before checking the onset would have changed it.
  EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(2, note(60, -1.0), p, tables, vorn_base::TrackIndex{0}, 2)), code(Error::StartInPast));
  EXPECT_EQ(e->voice(0).resonator->damper_owner, 0u);
  EXPECT_FALSE(e->voice(0).resonator->has_followers);
  EXPECT_EQ(e->open_strings()[0].assignment, (open_strings::Assignment{0, 2}));
  // The duplicate asked for bus 3, which has no bank yet. Bank 1 staying unassigned shows that the
  // refusal came before a bank was chosen.
  EXPECT_FALSE(e->open_strings()[1].assignment);
  EXPECT_FALSE(e->resonator_pool()->is_active(1));
  EXPECT_FALSE(e->occupied(1));
}

TEST(EngineStartResonator, AReusedIdReleasesItsFollowers) {
  auto e = engine();
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  const auto tables = start_test::piano_tables();
  const resonator_voice::ResonatorProfile p;
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  // Voice 1 now follows id 2. The link is an id and not a slot, so once voice 2 has ended and its
  // id is used again, a stale link would tie voice 1 to an unrelated note.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(2, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(e->voice(0).resonator->damper_owner, 2u);
  steer::EndVoice end{2};
  ASSERT_EQ(e->command(end), ok);
  // Id 2 returns on a note without a key, then on another key.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(2, note(200.0), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->voice(0).resonator->damper_owner, 0u);
  // Puts the stale link back by hand, because the start above already cleared it. The second round
  // checks the same for a note that does have a key.
  e->voice_mut(0).resonator->damper_owner = 2;
  steer::EndVoice end_again = end;
  ASSERT_EQ(e->command(end_again), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(2, note(64), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->voice(0).resonator->damper_owner, 0u);
}

TEST(EngineStartResonator, SeedFollowsOnsetFrameAndKey) {
  // Two engines, same note at the same onset: identical pool entries;
  // another onset frame changes the knock's noise.
  const auto tables = start_test::piano_tables();
  const resonator_voice::ResonatorProfile p;
  auto a = engine();
  auto b = engine();
  ASSERT_EQ(a->prepare_resonator_voices(), ok);
  ASSERT_EQ(b->prepare_resonator_voices(), ok);
  ASSERT_EQ(vorn_dsp::to_status(a->start_resonator(1, note(60, 0.01), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  // The id differs from the one in the first engine on purpose: equal output shows that the id
  // does not enter the seed.
  ASSERT_EQ(vorn_dsp::to_status(b->start_resonator(9, note(60, 0.01), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_EQ(vorn_dsp::to_status(b->start_resonator(10, note(60, 0.02), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
  // Renders 256 frames straight from the pool entry, past the engine, and returns the left
  // channel. A call moves the voice on, so each entry is rendered just once here.
  const auto render = [](resonator_voice::Slot& slot) {
    std::array<float, 256> left{}, right{};
    slot.voice->next_frames(left.data(), left.size(), right.data(), right.size());
    return left;
  };
  // seed = low half of SplitMix64(onset frame XOR key * 0x9E3779B97F4A7C15),
  // which the piano voice mixes into its damper thump's noise.
  std::uint64_t z = 480ull ^ (60ull * 0x9E3779B97F4A7C15ull);
  // SplitMix64 again, this time from frame 480 (0.01 s at 48 kHz) and key 60.
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  const auto seed = static_cast<std::uint32_t>(z ^ (z >> 31));
  // Repeats the voice's own mixing in 32 bits, where the product wraps modulo 2^32. It is compared
  // with the entry as the start left it, before any frame is rendered from it.
  std::uint32_t mixed = (seed ^ 0x6A09E667u) * 0x9E3779B9u;
  mixed ^= mixed >> 16;
  EXPECT_EQ(a->resonator_pool()->slot(0).voice->thump().noise1, mixed);
  const auto first = render(a->resonator_pool()->slot(0));
  EXPECT_EQ(first, render(b->resonator_pool()->slot(0)));
  EXPECT_NE(first, render(b->resonator_pool()->slot(1)));
}

// The time is in seconds, as onsets are: 0.1 is frame 4800 at 48 kHz.
VoiceCommand release_at(std::uint32_t id, double time) {
  steer::ReleaseVoice c{id, time};
  return c;
}

TEST(EngineStartTine, ChecksProfileAndBank) {
  auto bare = engine();
  EXPECT_EQ(vorn_dsp::to_status(bare->start_tine(1, note(60), start_test::tine(), vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  auto e = start_test::tine_engine();
  rhodes::TineProfile bad = start_test::tine();
  // An attack of exactly 0 is refused, so it has to be above zero.
  bad.attack = 0.0;
  EXPECT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), bad, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), start_test::tine(), vorn_base::TrackIndex{0}, 3)), ok);
  const ModalVoice& v = e->voice(0);
  ASSERT_TRUE(v.tine);
  EXPECT_EQ(v.bus, 3);
  // Mode 3 has ratio 7.0. Key 60 lies nine semitones below 440 Hz, at about 261.63 Hz, which puts
  // the mode near 1831.4 Hz. The product is formed in double and rounded to float once, so the
  // comparison can be exact.
  EXPECT_EQ(v.modes[3].frequency, static_cast<float>(7.0 * 440.0 * std::pow(2.0, -9.0 / 12.0)));
  EXPECT_FALSE(v.tine->state.pedal);
}

TEST(EngineStartTine, ASecondVoiceOfTheKeyCutsTheReleasedFirst) {
  auto e = start_test::tine_engine();
  ASSERT_EQ(e->prepare_routing(2), ok);
  // The pedal makes the released voices ring on far beyond the new onset.
  e->set_sustain(true);
  const auto tine = start_test::tine();
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), tine, vorn_base::TrackIndex{0}, 0)), ok);
  ASSERT_TRUE(e->voice(0).tine->state.pedal) << "a start takes the pedal";
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(2, note(60), tine, vorn_base::TrackIndex{0}, 1)), ok);  // another bus
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(3, note(60), tine, vorn_base::TrackIndex{1}, 0)), ok);  // another track
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(4, note(62), tine, vorn_base::TrackIndex{0}, 0)), ok);  // another key
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(5, note(60), tine, vorn_base::TrackIndex{0}, 0)), ok);  // still held at the next start
  // Voices 1 to 4 are released at 0.5 s and voice 5 stays held. Nothing is rendered in this test:
  // onsets, releases and cuts are all scheduled ahead while the clock stands at 0.
  for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(e->command(release_at(id, 0.5)), ok);
  ASSERT_GT(e->voice(0).modes[0].end_time, 1.5) << "the pedal should let the voice ring on";

  // Voice 6 starts at 1.0 s. Voice 1 alone shares its key, track and bus and has been released by
  // then, so it alone is cut, at frame 48000.
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(6, note(60, 1.0), tine, vorn_base::TrackIndex{0}, 0)), ok);
  const std::uint64_t cut = vorn_base::frame_of(1.0, 48000.0);
  const ModalVoice& first = e->voice(0);
  EXPECT_EQ(first.tine_cut, 1.0);
  // The cut has to end the modes and the tine sources together, or one part of the voice would
  // ring on without the other.
  for (std::size_t m = 0; m < rhodes::source_count; ++m) {
    EXPECT_EQ(first.modes[m].end_frame, cut) << "mode " << m;
    EXPECT_EQ(first.tine->sources[m].stop_frame, cut) << "source " << m;
  }
  // Slots 1 to 3 differ in bus, track or key, and slot 4 was still held. All four keep an infinite
  // cut time and end later than the new onset.
  for (std::size_t s : {1u, 2u, 3u, 4u}) {
    EXPECT_EQ(e->voice(s).tine_cut, inf) << "slot " << s << " was cut";
    EXPECT_GT(e->voice(s).modes[0].end_frame, cut) << "slot " << s;
  }

  // A cut never rises: a later voice of the key leaves the first alone, and
  // cuts the newly released one at its own release, after its onset.
  ASSERT_EQ(e->command(release_at(6, 2.0)), ok);
  // Voice 7 starts at 1.5 s. Voice 1 keeps its cut at 1.0, since 1.5 would be later. Voice 6 is
  // released at 2.0, after the new onset, so it is cut at the later of the two times, 2.0.
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(7, note(60, 1.5), tine, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->voice(0).tine_cut, 1.0);
  EXPECT_EQ(e->voice(0).modes[0].end_frame, cut);
  EXPECT_EQ(e->voice(5).tine_cut, 2.0);
}

TEST(EngineStartTine, StoppedVoicesAreNotCut) {
  auto e = start_test::tine_engine();
  const auto tine = start_test::tine();
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), tine, vorn_base::TrackIndex{0}, 0)), ok);
  steer::StopVoice stop{1};
  ASSERT_EQ(e->command(stop), ok);
  // Noted before the second start, which is on the same key, track and bus. A cut would have
  // replaced this end frame; the stopped voice must keep it.
  const std::uint64_t stopped = e->voice(0).modes[0].end_frame;
  ASSERT_EQ(vorn_dsp::to_status(e->start_tine(2, note(60, 0.0), tine, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_EQ(e->voice(0).tine_cut, inf);
  EXPECT_EQ(e->voice(0).modes[0].end_frame, stopped);
}

TEST(EngineStartSampled, ChecksProfileAndSampleBank) {
  auto e = engine();
  auto bad = start_test::sampled();
  bad.root = 61;  // not a recorded key
  EXPECT_EQ(vorn_dsp::to_status(e->start_sampled(1, note(61), bad, true, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  // Without a sample bank the start fails whichever way the flag is set: waiting for samples still
  // needs a bank to wait on.
  EXPECT_EQ(vorn_dsp::to_status(e->start_sampled(1, note(60), start_test::sampled(), true, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  EXPECT_EQ(vorn_dsp::to_status(e->start_sampled(1, note(60), start_test::sampled(), false, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  e->prepare_piano_samples();
  // Resident samples are needed unless the voice waits for them.
  EXPECT_EQ(vorn_dsp::to_status(e->start_sampled(1, note(60), start_test::sampled(), false, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  // The flag lets the voice start before its samples are resident, so it is admitted but not
  // attached. Its two layers switch on modes 0 and 1 and leave mode 2 off.
  ASSERT_EQ(vorn_dsp::to_status(e->start_sampled(1, note(60), start_test::sampled(2), true, vorn_base::TrackIndex{0}, 0)), ok);
  const ModalVoice& v = e->voice(0);
  ASSERT_TRUE(v.piano);
  EXPECT_FALSE(v.piano->attached());
  EXPECT_TRUE(v.modes[0].active);
  EXPECT_TRUE(v.modes[1].active);
  EXPECT_FALSE(v.modes[2].active);
  EXPECT_EQ(v.peak, 0.8);
}

TEST(EngineStartStrings, ChecksModesAndProfile) {
  auto e = engine();
  const auto strings = start_test::strings();
  ASSERT_TRUE(strings.valid());
  const struct {
    const char* what;
    // The edits are lambdas without captures, which convert to plain function pointers. Each is
    // applied to a fresh profile below, so the faults do not add up.
    void (*edit)(instrument::InstrumentProfile&);
  } refusals[] = {
      {"modes 0 to 9", [](instrument::InstrumentProfile& p) { p.mode_mask = 0x3FF; }},
      {"modes 0 to 7", [](instrument::InstrumentProfile& p) { p.mode_mask = 0xFF; }},
      {"thump from a table", [](instrument::InstrumentProfile& p) { p.modes[8].waveform = 1; }},
      {"a computed string", [](instrument::InstrumentProfile& p) { p.modes[5].waveform = 255; }},
      {"an organ part", [](instrument::InstrumentProfile& p) { p.organ = organ::VoiceProfile{}; }},
  };
  for (const auto& r : refusals) {
    instrument::InstrumentProfile p = start_test::string_modes();
    r.edit(p);
    // The string bank is not prepared yet, but the answer is InvalidParameter and not NotPrepared:
    // modes and profile are checked before the bank.
    EXPECT_EQ(vorn_dsp::to_status(e->start_strings(1, note(60), p, strings, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter)) << r.what;
  }
  ice::StringProfile bad = strings;
  bad.drive = std::numeric_limits<float>::infinity();
  EXPECT_EQ(vorn_dsp::to_status(e->start_strings(1, note(60), start_test::string_modes(), bad, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  // Modes and string profile are both valid here, so the absent bank is what remains to refuse.
  EXPECT_EQ(vorn_dsp::to_status(e->start_strings(1, note(60), start_test::string_modes(), strings, vorn_base::TrackIndex{0}, 0)), code(Error::NotPrepared));
  ASSERT_EQ(e->prepare_strings(start_test::thump()), ok);
  ASSERT_EQ(vorn_dsp::to_status(e->start_strings(1, note(60), start_test::string_modes(), strings, vorn_base::TrackIndex{0}, 0)), ok);
  EXPECT_TRUE(e->voice(0).strings);
}

TEST(EngineStartOrgan, ChecksOrganPartContactsAndDestinationTrack) {
  auto e = engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), ok);
  ASSERT_EQ(e->prepare_routing(2), ok);
  instrument::InstrumentProfile p = start_test::plain();
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, false, 0, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter)) << "no organ part";
  p.organ = organ::VoiceProfile{};
  // Percussion must name a mode that is enabled in the mask, because it takes its sound from that
  // mode.
  p.organ->percussion = organ::Percussion{3, 0.2};  // mode 3 is not enabled
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, false, 0, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  p.organ->percussion.reset();
  p.contacts = organ::Contacts{};
  // A contact ramp of 0 is refused; the 0.002 set below lets the same contacts through, so the
  // later refusals are about track and bus.
  p.contacts->ramp = 0.0f;
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, false, 0, vorn_base::TrackIndex{0}, 0)), code(Error::InvalidParameter));
  p.contacts->ramp = 0.002f;
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, false, 0, vorn_base::TrackIndex{2}, 0)), code(Error::InvalidParameter)) << "track 2";
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, false, 0, vorn_base::TrackIndex{0}, 27)), code(Error::InvalidParameter)) << "bus 27";
  // Through a destination the track is the destination index, whatever the routes.
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, true, 3, vorn_base::TrackIndex{2}, 0)), code(Error::InvalidParameter));
  ASSERT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, false, 0, vorn_base::TrackIndex{1}, 0)), ok);
  EXPECT_TRUE(e->voice(0).organ);
  EXPECT_EQ(e->voice(0).track, 1u);
}

TEST(EngineStartResonator, TakesAnOpenStringsBankForItsTrackAndBus) {
  auto e = engine();
  ASSERT_EQ(e->prepare_routing(3), ok);
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  const auto tables = start_test::piano_tables();
  // The same contents in a second object. The bank checks below compare addresses, which is how
  // they tell which tables a bank is tuned to.
  const auto other_tables = start_test::piano_tables();
  std::span<open_strings::Bank> banks = e->open_strings();
  ASSERT_EQ(banks.size(), 4u);
  resonator_voice::ResonatorProfile p;
  // Sympathy, lift and baseline have three different values, so a bank that took the wrong one
  // would be noticed.
  p.sympathy = 0.4;
  p.lift = 0.2;
  p.baseline = 0.3;

  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 5)), ok);
  EXPECT_EQ(e->voice(0).resonator->open_strings, 0);
  ASSERT_TRUE(banks[0].assignment);
  EXPECT_EQ(*banks[0].assignment, (open_strings::Assignment{0, 5}));
  EXPECT_EQ(banks[0].tables(), &tables);
  EXPECT_EQ(banks[0].level, 0.4f);
  EXPECT_EQ(banks[0].baseline, 0.3f) << "the baseline is the profile's own, not its damper lift";

  // A bank keeps serving its own track and bus, even for other tables,
  // which it is retuned to.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(2, note(60), p, other_tables, vorn_base::TrackIndex{0}, 5)), ok);
  EXPECT_EQ(e->voice(1).resonator->open_strings, 0);
  EXPECT_EQ(banks[0].tables(), &other_tables);
  // A busy bank is not taken from its track and bus.
  banks[0].busy = true;
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(3, note(60), p, tables, vorn_base::TrackIndex{1}, 5)), ok);
  EXPECT_EQ(e->voice(2).resonator->open_strings, 1);
  ASSERT_TRUE(banks[1].assignment);
  EXPECT_EQ(*banks[1].assignment, (open_strings::Assignment{1, 5}));
  EXPECT_EQ(*banks[0].assignment, (open_strings::Assignment{0, 5}));

  // One that is not busy is taken over and cleared.
  banks[1].input = 0.5f;
  // Banks 2 and 3 have never been assigned, yet bank 1 is the one taken: a bank that is not busy
  // may be claimed even though it belongs to another track and bus. Its left-over input of 0.5
  // must go, or the new owner would hear it.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(4, note(60), p, tables, vorn_base::TrackIndex{2}, 0)), ok);
  EXPECT_EQ(e->voice(3).resonator->open_strings, 1);
  ASSERT_TRUE(banks[1].assignment);
  EXPECT_EQ(*banks[1].assignment, (open_strings::Assignment{2, 0}));
  EXPECT_EQ(banks[1].input, 0.0f);

  // Every bank busy elsewhere: the voice plays without open strings, and so
  // does a voice without sympathy.
  for (open_strings::Bank& b : banks) {
    // All banks now belong to track 2, bus 9. The next voice asks for track 0, bus 5 and finds
    // none, which 255 records.
    b.assignment = open_strings::Assignment{2, 9};
    b.busy = true;
  }
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(5, note(60), p, tables, vorn_base::TrackIndex{0}, 5)), ok);
  EXPECT_EQ(e->voice(4).resonator->open_strings, 255);
  p.sympathy = 0.0;
  // Track 2, bus 9 would match every bank here, so 255 can only come from the sympathy of 0.
  ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(6, note(60), p, tables, vorn_base::TrackIndex{2}, 9)), ok);
  EXPECT_EQ(e->voice(5).resonator->open_strings, 255);
}

TEST(EngineStartOrgan, PlaysThroughADestinationOnItsBus) {
  auto e = engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), ok);
  // Two destinations, with indices 0 and 1, all on bus 20. A voice through one of them has to name
  // that same bus.
  ASSERT_EQ(e->prepare_organ_destinations_with(2, engine_test::rotary(), 20), ok);
  ASSERT_EQ(e->prepare_routing(2), ok);
  instrument::InstrumentProfile p = start_test::plain();
  p.organ = organ::VoiceProfile{};
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, true, 1, vorn_base::TrackIndex{1}, 19)), code(Error::InvalidParameter))
      << "not the destinations' bus";
  EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, true, 2, vorn_base::TrackIndex{2}, 20)), code(Error::InvalidParameter))
      << "beyond the destinations";
  // Index 1 is the last valid destination, and 20 is the bus the destinations were prepared with.
  // The voice records the index, and the engine then reports a routed voice for it.
  ASSERT_EQ(vorn_dsp::to_status(e->start_organ_profile(1, note(60), p, true, 1, vorn_base::TrackIndex{1}, 20)), ok);
  EXPECT_EQ(e->voice(0).organ_destination, 1u);
  EXPECT_TRUE(e->has_routed_voice(1));
  ASSERT_EQ(vorn_dsp::to_status(e->start_organ_profile(2, note(60), p, false, 0, vorn_base::TrackIndex{0}, 4)), ok);
  // A voice started without the flag carries no destination at all, which is not the same as
  // destination 0.
  EXPECT_FALSE(e->voice(1).organ_destination);
}

// Renders `frames` frames live; the loudest sample of `voice` in each run of
// `window` engine frames.
struct Loudness {
  // Entry i covers engine frames i * window up to, but not including, (i + 1) * window, in
  // absolute value over both channels.
  std::vector<float> peak;
};
Loudness render_peaks(InstrumentEngine& e, std::uint64_t frames, std::uint32_t voice, std::uint64_t window) {
  render_test::RecordingSink sink(4 * frames);
  for (std::uint64_t n = 0; n < frames; ++n) {
    sink.clock = e.clock();
    // Throws because ASSERT cannot return from a function that yields a value. GoogleTest reports
    // the exception as a failure of the running test.
    if (!e.render_routed_voices(sink)) throw std::runtime_error("render refused");
  }
  Loudness out;
  // The extra entry takes the frames left over when window does not divide frames. With 14400
  // frames and a window of 480 it is entry 30 and stays 0.
  out.peak.assign(frames / window + 1, 0.0f);
  for (const auto& f : sink.frames) {
    // Leaves out the other voices as well as banks and cabinets, which arrive with another kind.
    if (f.kind != SourceKind::Voice || f.voice != voice) continue;
    float& p = out.peak[f.clock / window];
    p = std::max({p, std::fabs(f.frame.left), std::fabs(f.frame.right)});
  }
  return out;
}

TEST(EngineStartSound, TheFirstOfTwoSameFrameHitsFallsSilentAtOnce) {
  for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    auto e = engine(rate);
    ASSERT_EQ(e->prepare_percussion_voices(), ok);
    const double onset = 0.01;
    ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(1, note(36, onset), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
    ASSERT_EQ(vorn_dsp::to_status(e->start_percussion(2, note(36, onset), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
    // Ten milliseconds at the current rate, 80 frames at 8 kHz and 480 at 48 kHz. The onset is
    // also at 10 ms, so entry 1 starts at the onset and entry 2 covers 10 to 20 ms after it.
    const std::uint64_t window = vorn_base::frame_of(0.01, rate);
    const Loudness first = render_peaks(*e, 10 * window, 1, window);
    // render_peaks follows a single voice and uses up the engine's clock, so the second hit is
    // measured on a new engine set up the same way.
    auto again = engine(rate);
    ASSERT_EQ(again->prepare_percussion_voices(), ok);
    ASSERT_EQ(vorn_dsp::to_status(again->start_percussion(1, note(36, onset), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
    ASSERT_EQ(vorn_dsp::to_status(again->start_percussion(2, note(36, onset), start_test::drum(36), vorn_base::TrackIndex{0}, 0)), ok);
    const Loudness second = render_peaks(*again, 10 * window, 2, window);
    // The choke fades within 4 ms; the later hit plays on.
    EXPECT_LT(first.peak[2], 1e-6f) << rate << " Hz: choked hit 10 ms after the onset";
    EXPECT_GT(second.peak[2], 1e-2f) << rate << " Hz: the later hit";
  }
}

TEST(EngineStartSound, ACutTineFallsSilentSoonAfterTheNewOnset) {
  // Plays one released voice under the pedal and returns its loudness in runs of 480 frames. The
  // two variants differ just in the second note: key 60 cuts the first voice, key 61 leaves it
  // ringing as the reference.
  const auto ring = [](bool cut) {
    auto e = start_test::tine_engine();
    e->set_sustain(true);
    const auto tine = start_test::tine();
    EXPECT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), tine, vorn_base::TrackIndex{0}, 0)), ok);
    EXPECT_EQ(e->command(release_at(1, 0.05)), ok);
    // The second voice plays the same key, or another one.
    EXPECT_EQ(vorn_dsp::to_status(e->start_tine(2, note(cut ? 60 : 61, 0.1), tine, vorn_base::TrackIndex{0}, 0)), ok);
    return render_peaks(*e, 4800 * 3, 1, 480);
  };
  const Loudness cut = ring(true);
  const Loudness rings = ring(false);
  ASSERT_GT(rings.peak[20], 1e-3f) << "the pedal should let the first voice ring on";
  // Measured against the uncut voice rather than against a fixed level: a thousandth of its peak
  // is 60 dB below it.
  EXPECT_LT(cut.peak[20], rings.peak[20] * 1e-3f) << "50 ms after the cut: " << cut.peak[20] << " against "
                                                    << rings.peak[20] << " uncut";
  // Run 5 covers 50 to 60 ms, ahead of the second onset at 100 ms. Up to there the cut must change
  // nothing, so the peaks have to be exactly equal.
  EXPECT_EQ(cut.peak[5], rings.peak[5]) << "the cut sounds before the new onset";
}

// A player's next strike of a key is started ahead of its onset. Until the
// key goes down again the earlier note sounds as if nothing were scheduled:
// its damper falls at its key-up and stays there, and lifts at the onset.
// Started after the key-up (the damper down) or before it, every frame of
// both notes is the one a start at the onset gives.
TEST(EngineStartSound, AStrikeStartedAheadLiftsTheDamperAtItsOnset) {
  constexpr double rate = 48000.0;
  resonator_piano::Key k = voice_fixture::middle_c(3);
  k.damper.damped = true;
  k.damper.partial_rates = {40.0f, 60.0f, 80.0f};
  // At 48 kHz the delay is 144 frames and the landing 480. After the key-up at frame 4800 the
  // damper is down well before the later of the two early starts, at frame 7200.
  k.damper.delay_s = 0.003f;
  k.damper.landing_s = 0.01f;
  auto made = resonator_piano::Tables::make({k}, 0.5f);
  ASSERT_TRUE(made);
  const resonator_piano::Tables tables = std::move(*made);
  const resonator_voice::ResonatorProfile p;
  constexpr std::uint64_t onset = 9600, frames = 19200;  // key-up at 4800
  // Each voice's frames, by engine frame.
  const auto play = [&](std::uint64_t started, std::uint64_t pedalled = UINT64_MAX) {
    auto e = engine(rate);
    EXPECT_EQ(e->prepare_resonator_voices(), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(1, note(60), p, tables, vorn_base::TrackIndex{0}, 0)), ok);
    EXPECT_EQ(e->command(release_at(1, 0.1)), ok);
    std::array<std::vector<float>, 2> out{std::vector<float>(frames), std::vector<float>(frames)};
    // Cleared before every render, so it never holds more than one frame's deliveries and its
    // small size is enough.
    render_test::RecordingSink sink(8);
    for (std::uint64_t n = 0; n < frames; ++n) {
      // Issued before frame n is rendered, so a start at frame 9600 is exactly on time for its
      // onset of 9600 / 48000 = 0.2 s.
      if (n == started) {
        EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(
                      2, note(60, static_cast<double>(onset) / rate), p, tables, vorn_base::TrackIndex{0}, 0)),
                  ok);
      }
      if (n == pedalled) e->set_sustain(true);
      sink.frames.clear();
      sink.clock = e->clock();
      EXPECT_TRUE(e->render_routed_voices(sink));
      for (const auto& f : sink.frames)
        if (f.kind == SourceKind::Voice && (f.voice == 1 || f.voice == 2)) out[f.voice - 1][f.clock] = f.frame.left;
    }
    return out;
  };
  const auto same = [&](const std::array<std::vector<float>, 2>& ahead, const std::array<std::vector<float>, 2>& at,
                        std::uint64_t started) {
    for (std::size_t v = 0; v < 2; ++v) {
      // frames doubles as the mark for no difference. The search stops at the first sample that
      // differs, so a failure tells where the two runs part.
      std::size_t first = frames;
      for (std::size_t n = 0; n < frames && first == frames; ++n)
        if (ahead[v][n] != at[v][n]) first = n;
      EXPECT_EQ(first, frames) << "voice " << v + 1 << " started at frame " << started << " differs from frame "
                               << first;
    }
  };
  const auto at_onset = play(onset);
  // Rules out that the comparisons below succeed on silence.
  ASSERT_GT(*std::max_element(at_onset[1].begin(), at_onset[1].end()), 0.01f) << "the second strike sounds";
  // Frame 7200 lies after the key-up at 4800 and frame 2400 before it. Both are ahead of the
  // onset, and both must match the run that starts exactly on it.
  for (const std::uint64_t started : {std::uint64_t{7200}, std::uint64_t{2400}}) same(play(started), at_onset, started);
  // The pedal, pressed before the key-up, holds the waiting damper off too.
  same(play(2400, 3000), play(onset, 3000), 2400);
}


TEST(EngineStart, EveryFamilyStartsWithoutAllocating) {
  // All preparation and all profiles are finished before the guard, since this is where memory may
  // be taken. Within it there are just the starts and the strike.
  auto e = start_test::tine_engine();
  ASSERT_EQ(e->prepare_strings(start_test::thump()), ok);
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), ok);
  ASSERT_EQ(e->prepare_percussion_voices(), ok);
  ASSERT_EQ(e->prepare_resonator_voices(), ok);
  ASSERT_EQ(e->prepare_bowed_voices(), ok);
  ASSERT_EQ(e->prepare_partial_voices(), ok);
  e->prepare_piano_samples();
  const auto tine = start_test::tine();
  const auto strings = start_test::strings();
  const auto string_modes = start_test::string_modes();
  const auto drum = start_test::drum();
  const auto sampled = start_test::sampled();
  const auto tables = start_test::piano_tables();
  resonator_voice::ResonatorProfile piano;
  // Makes the resonator starts claim an open strings bank too, so that step runs under the guard.
  piano.sympathy = 0.3;
  instrument::InstrumentProfile organ = start_test::plain();
  organ.organ = organ::VoiceProfile{};
  instrument::InstrumentProfile bowed = start_test::plain();
  bowed.bowed = bowed::Profile{};
  instrument::InstrumentProfile partials = start_test::plain();
  partials.partials = partials::Profile{};
  const instrument::InstrumentProfile plain = start_test::plain();
  // The second tine and the second resonator repeat the key, track and bus of the first, so the
  // steps that deal with older voices of a key run under the guard as well.
  VORN_EXPECT_NO_ALLOC({
    EXPECT_EQ(vorn_dsp::to_status(e->start_tine(1, note(60), tine, vorn_base::TrackIndex{0}, 0)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_tine(2, note(60), tine, vorn_base::TrackIndex{0}, 0)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_strings(3, note(60), string_modes, strings, vorn_base::TrackIndex{0}, 1)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_percussion(4, note(36), drum, vorn_base::TrackIndex{0}, 2)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_sampled(5, note(60), sampled, true, vorn_base::TrackIndex{0}, 3)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(6, note(60), piano, tables, vorn_base::TrackIndex{0}, 4)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(7, note(60), piano, tables, vorn_base::TrackIndex{0}, 4)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_organ_profile(8, note(60), organ, false, 0, vorn_base::TrackIndex{0}, 5)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_profile(9, note(60), bowed, vorn_base::TrackIndex{0}, 6)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_profile(10, note(60), partials, vorn_base::TrackIndex{0}, 6)), ok);
    EXPECT_EQ(vorn_dsp::to_status(e->start_profile(11, note(60), plain, vorn_base::TrackIndex{0}, 6)), ok);
    e->strike_percussion_at(0);
  });
}

}  // namespace
}  // namespace vorn_dsp
