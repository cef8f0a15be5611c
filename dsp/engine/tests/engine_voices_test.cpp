/*
 * Exercises the shared engine fixture and then uses it to compare ways of rendering the same
 * voices. The early tests hold the prepared banks, the profiles and the seeded voice sets to what
 * the later ones rely on. The later tests start voices, pull the engine one frame at a time into a
 * RecordingSink and read levels and slot state back. An engine is prepared before its voices
 * start, and a block-wise run sends the commands due, renders the block and then finishes it, in
 * that order. Renders are compared as flat float lists, so a change in value or in arrival order
 * shows.
 */
#include "test-support/src/engine/engine_voices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "test-support/src/fork_join.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/job.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

namespace vorn_dsp::engine_test {
namespace {

using engine_fixture::make_engine;

TEST(EngineVoices, PreparesEveryFamilyAcrossRates) {
  for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    auto e = make_engine(rate);
    const Prepared p = prepare_engine(*e);
    // A fatal check, since the lines below dereference banks that this preparation fills; a
    // refusal at one rate also ends the test for the rates after it.
    ASSERT_TRUE(p.ok()) << "rate " << rate << ": " << p.step << " refused with status " << int(p.status);
    EXPECT_NE(e->tine_bank(), nullptr);
    EXPECT_NE(e->strings_bank(), nullptr);
    EXPECT_NE(e->organ_bank(), nullptr);
    EXPECT_NE(e->waves(), nullptr);
    EXPECT_NE(e->destinations(), nullptr);
    EXPECT_EQ(e->destinations_bus(), destination_bus);
    EXPECT_EQ(e->routes(), fixture_tracks);
    EXPECT_NE(e->percussion_pool(), nullptr);
    EXPECT_NE(e->resonator_pool(), nullptr);
    EXPECT_EQ(e->open_strings().size(), open_strings_banks);
    ASSERT_NE(e->piano_bank(), nullptr);
    EXPECT_EQ(e->piano_bank()->count(), 3u);
    // The same root resolves to the soft token with 7 and to the loud token with 11, so the second
    // half of the key selects the layer.
    EXPECT_EQ(e->piano_bank()->lookup({piano_root, 7}), piano_soft_token);
    EXPECT_EQ(e->piano_bank()->lookup({piano_root, 11}), piano_loud_token);
    EXPECT_NE(e->piano_bank()->drum_sample(drum_token), nullptr);
  }
}

// A fixture profile its own family refuses would make every engine test
// built on it pass or fail for the wrong reason.
TEST(EngineVoices, EveryProfileIsValidForItsFamily) {
  EXPECT_TRUE(tine_profile().valid());
  EXPECT_TRUE(tine_profile().hammer == tine_hammer_burst());
  EXPECT_TRUE(strings_profile().valid());
  EXPECT_TRUE(strings_profile().thump == strings_thump_burst());
  const auto organ = organ_profile();
  // Both parts are dereferenced below, so an absent one has to end the test here.
  ASSERT_TRUE(organ.organ && organ.contacts);
  EXPECT_TRUE(organ.organ->valid(organ.mode_mask));
  EXPECT_TRUE(organ.contacts->valid());
  EXPECT_TRUE(organ.organ->click->burst == organ_click_burst());
  EXPECT_TRUE(voice_fixture::rotary().valid());
  EXPECT_TRUE(bowed_profile().bowed->valid());
  EXPECT_TRUE(partials_profile().partials->valid());
  EXPECT_TRUE(resonator_profile(0.7).valid());
  for (const double note : {36.0, 38.0, 42.0, 46.0}) {
    EXPECT_TRUE(drum_profile(note, 0.8).valid()) << "pad " << note;
    EXPECT_TRUE(drum_sample_profile(note, 0.8).valid()) << "pad " << note;
  }
  EXPECT_EQ(drum_profile(42.0, 1.0).choke, drum_profile(46.0, 1.0).choke);
  EXPECT_EQ(drum_profile(36.0, 1.0).choke, 0);
  for (const double note : {55.0, 60.0, 67.0}) EXPECT_TRUE(sampled_profile(note, 0.6).valid()) << "note " << note;
  for (const std::uint8_t key : resonator_keys) EXPECT_NE(resonator_tables().key(key), nullptr) << int(key);
  // Compares addresses: both calls must hand back one shared object. The real-time test below
  // depends on this when it calls the function once ahead of its no-allocation section.
  EXPECT_EQ(&resonator_tables(), &resonator_tables());
}

// Two engines prepared separately get the same seed, 7, so an equal result has to come from the
// seed and not from state left in one engine.
TEST(EngineVoices, RandomSetsRepeatForASeedAndCoverEverySound) {
  auto a = make_engine();
  auto b = make_engine();
  ASSERT_TRUE(prepare_engine(*a).ok());
  ASSERT_TRUE(prepare_engine(*b).ok());
  const VoiceSet x = random_voice_set(*a, 7, 40, 1024);
  const VoiceSet y = random_voice_set(*b, 7, 40, 1024);
  ASSERT_EQ(x.voices.size(), 40u);
  ASSERT_EQ(x.commands.size(), y.commands.size());
  std::set<Sound> seen;
  for (std::size_t i = 0; i < x.voices.size(); ++i) {
    const StartedVoice& v = x.voices[i];
    // Ids run from 1 to 40 in list order, so voice id 1 sits at index 0. Zero stays free, and the
    // follower count further down reads a damper owner of 0 as none.
    EXPECT_EQ(v.id, i + 1);
    EXPECT_EQ(v.sound, y.voices[i].sound);
    EXPECT_EQ(v.note, y.voices[i].note);
    EXPECT_EQ(v.onset_frame, y.voices[i].onset_frame);
    EXPECT_EQ(v.track, y.voices[i].track);
    // The last argument of random_voice_set bounds the onsets: with 1024 the latest possible onset
    // is frame 1023.
    EXPECT_LT(v.onset_frame, 1024u);
    EXPECT_EQ(v.bus, home_bus(v.sound));
    // The track limit depends on the sound: a voice that plays into an organ destination needs a
    // track that has one, while the other sounds may use any fixture track.
    EXPECT_LT(v.track, v.sound == Sound::OrganDestination ? destination_count : fixture_tracks);
    seen.insert(v.sound);
  }
  // The set drops duplicates, so this passes only if the 40 voices include each sound at least
  // once.
  EXPECT_EQ(seen.size(), sound_count);
  for (std::size_t i = 0; i < x.commands.size(); ++i) {
    EXPECT_EQ(x.commands[i].frame, y.commands[i].frame);
    EXPECT_EQ(voice_of(x.commands[i].command), voice_of(y.commands[i].command));
    // Frames may repeat but must not go backwards. Index 0 is skipped because it has no
    // predecessor.
    if (i > 0) {
      EXPECT_LE(x.commands[i - 1].frame, x.commands[i].frame);
    }
  }
  EXPECT_FALSE(x.commands.empty());
  // This engine is not prepared, and the comparison below reads only the drawn sound and onset,
  // not whether a voice started.
  const VoiceSet other = random_voice_set(*make_engine(), 8, 40, 1024);
  // This form of std::equal reads as many elements from the second list as the first one holds,
  // which fits because both sets were asked for 40 voices.
  EXPECT_FALSE(std::equal(x.voices.begin(), x.voices.end(), other.voices.begin(),
                          [](const StartedVoice& p, const StartedVoice& q) {
                            return p.sound == q.sound && p.onset_frame == q.onset_frame;
                          }))
      << "another seed gives another set";
}

// Renders `frames` frames live into the sink; the first failure's status.
std::uint8_t render_live(InstrumentEngine& e, RecordingSink& sink, std::size_t frames) {
  // One call renders one frame for all voices. The loop stops at the first error, so after a
  // failure the sink holds fewer than the requested frames.
  for (std::size_t i = 0; i < frames; ++i) {
    const Result<> r = e.render_routed_voices(sink);
    if (!r) return to_status(r.error());
  }
  return status_success;
}

// Every family's helper on one engine per rate, each voice on its family's
// bus: each start succeeds and each voice sounds within 50 ms, finite, and
// neither the starts nor the rendering allocate.
TEST(EngineVoices, EveryFamilyStartsAndSoundsThroughTheLivePath) {
  for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    auto e = make_engine(rate);
    ASSERT_TRUE(prepare_engine(*e).ok());
    (void)resonator_tables();  // built once, before the real-time part
    VORN_EXPECT_NO_ALLOC({
      for (std::size_t i = 0; i < sound_count; ++i) {
        const Sound f = all_sounds[i];
        // The onset is 0.001 and not 0, so at 48000 Hz a voice begins at frame 48 and the 50 ms
        // render below still leaves it 49 ms to be heard.
        const std::uint8_t status =
            start_of(f)(*e, static_cast<std::uint32_t>(i + 1), sound_note(f, 1), 0.001, 1, home_bus(f), 0.8);
        ASSERT_EQ(status, status_success) << sound_name(f) << ": " << message(static_cast<Error>(status));
      }
    });
    RecordingSink sink;
    std::uint8_t rendered = status_success;
    // The frame count scales with the rate to keep the time constant: 400 frames at 8000 Hz, 2205
    // at 44100 Hz and 19200 at 384000 Hz.
    VORN_EXPECT_NO_ALLOC({ rendered = render_live(*e, sink, static_cast<std::size_t>(rate * 0.05)); });
    ASSERT_EQ(rendered, status_success);
    EXPECT_EQ(sink.stray_frames(), 0u);
    EXPECT_EQ(sink.other_non_finite(), 0u);
    for (std::size_t i = 0; i < sound_count; ++i) {
      const Sound f = all_sounds[i];
      const auto id = static_cast<std::uint32_t>(i + 1);
      EXPECT_EQ(sink.non_finite(id), 0u) << sound_name(f);
      // This sound reaches the sink mixed into its destination, under no voice id, so its level
      // has to be looked up by the destination's bus.
      if (f == Sound::OrganDestination) {
        EXPECT_EQ(sink.frames(id), 0u) << "the organ voice plays into its destination";
        EXPECT_GT(sink.other_peak(destination_bus), 1e-3f) << "destination peak " << sink.other_peak(destination_bus);
      } else {
        EXPECT_GT(sink.peak(id), 1e-3f) << sound_name(f) << " peak " << sink.peak(id);
      }
    }
  }
}

TEST(EngineVoices, RepeatedKeysFollowAndSharedPadsChoke) {
  auto e = make_engine();
  ASSERT_TRUE(prepare_engine(*e).ok());
  // Both strikes use note 60 on track 2. The link between them is read before any frame is
  // rendered, so it must be made when the second voice starts.
  ASSERT_EQ(start_resonator(*e, 1, 60.0, 0.0, 2, resonator_bus, 0.7), status_success);
  ASSERT_EQ(start_resonator(*e, 2, 60.0, 0.01, 2, resonator_bus, 0.7), status_success);
  ASSERT_TRUE(e->voice(*e->slot_of(1)).resonator);
  EXPECT_EQ(e->voice(*e->slot_of(1)).resonator->damper_owner, 2u) << "the older strike follows the newer";

  ASSERT_EQ(start_drum(*e, 3, closed_hat_pad, 0.0, 3, percussion_bus, 0.9), status_success);
  // One hat is synthesised and the other plays a sample, so the choke has to work across both
  // kinds of drum voice.
  ASSERT_EQ(start_drum_sample(*e, 4, open_hat_pad, 0.005, 3, percussion_bus, 0.9), status_success);
  RecordingSink sink;
  ASSERT_EQ(render_live(*e, sink, 960), status_success);
  const ModalVoice& closed = e->voice(*e->slot_of(3));
  ASSERT_TRUE(closed.percussion);
  // The closed hat is cut at exactly the frame on which the open hat begins, so the two neither
  // overlap nor leave a gap.
  EXPECT_EQ(closed.percussion->choke_frame, e->voice(*e->slot_of(4)).onset_frame) << "hats share a choke group";
}

// The sample helpers play the installed samples, not a fallback.
TEST(EngineVoices, SampleHelpersPlayTheInstalledSamples) {
  auto e = make_engine();
  ASSERT_TRUE(prepare_engine(*e).ok());
  ASSERT_EQ(start_drum_sample(*e, 1, snare_pad, 0.0, 0, percussion_bus, 0.9), status_success);
  ASSERT_EQ(start_sampled_piano(*e, 2, 62.0, 0.0, 0, piano_bus, 0.5), status_success);
  const std::size_t drum = *e->slot_of(1);
  ASSERT_TRUE(e->voice(drum).percussion);
  EXPECT_EQ(e->voice(drum).percussion->drum_sample, drum_token);
  // The percussion pool is indexed by the engine's slot number, so one index reaches both the
  // voice and its pool entry.
  EXPECT_TRUE(e->percussion_pool()->voice(drum).sample_mode);
  const ModalVoice& piano = e->voice(*e->slot_of(2));
  ASSERT_TRUE(piano.piano);
  EXPECT_TRUE(piano.piano->attached());
  // Note 62 at 0.5 draws on two layers at once, soft first and loud second. Both sources are
  // required here because the next lines dereference them.
  ASSERT_TRUE(piano.piano->sources()[0] && piano.piano->sources()[1]);
  EXPECT_EQ(piano.piano->sources()[0]->token, piano_soft_token);
  EXPECT_EQ(piano.piano->sources()[1]->token, piano_loud_token);
  // The bank counts the voices that read a sample. Both voices still hold their slots, so the
  // counts must be above zero.
  EXPECT_GT(e->piano_bank()->slot(drum_token.slot).readers, 0u);
  EXPECT_GT(e->piano_bank()->slot(piano_loud_token.slot).readers, 0u);
}

// Each entry becomes four floats, so a reported difference can be traced back: value 9 is entry 2
// (9 / 4), field 1 (9 % 4), which is its track and bus.
std::vector<float> flatten(std::span<const RecordingSink::Entry> entries) {
  std::vector<float> v;
  v.reserve(entries.size() * 4);
  for (const auto& x : entries) {
    // Adds 1000 for a voice entry, so voice 5 gives 1005 and another kind of source numbered 5
    // gives 5. The two stay distinct while ids are below 1000.
    v.push_back(static_cast<float>(x.voice) + 1000.0f * static_cast<float>(x.kind == SourceKind::Voice));
    // Track 2 on bus 4 becomes 204. The pair stays unambiguous as long as bus numbers are below
    // 100.
    v.push_back(static_cast<float>(x.track * 100 + x.bus));
    v.push_back(x.frame.left);
    v.push_back(x.frame.right);
  }
  return v;
}

TEST(EngineVoices, RandomSetsStartAndRenderTheSameTwice) {
  // Onsets fall within the first 4 blocks, 1024 frames, out of 3072 rendered. That leaves 8 blocks
  // after the last possible onset.
  constexpr std::size_t block = 256, blocks = 12;
  std::array<std::vector<float>, 2> runs;
  for (auto& run : runs) {
    auto e = make_engine();
    ASSERT_TRUE(prepare_engine(*e).ok());
    VoiceSet set = random_voice_set(*e, 11, 48, 4 * block);
    for (const StartedVoice& v : set.voices) {
      ASSERT_EQ(v.status, status_success)
          << sound_name(v.sound) << " voice " << v.id << ": " << message(static_cast<Error>(v.status));
    }
    // Sized for 64 entries a frame, 196608 in all, before the section that must not allocate.
    RecordingSink sink(block * blocks * 64);
    VORN_EXPECT_NO_ALLOC({
      for (std::size_t b = 0; b < blocks; ++b) {
        // Commands up to the end of the coming block go in before its first frame is rendered;
        // sent afterwards, those for frames inside the block would be late.
        ASSERT_EQ(set.send_due(*e, e->clock() + block), status_success);
        ASSERT_EQ(render_live(*e, sink, block), status_success);
        e->finish_routed_block();
      }
    });
    EXPECT_EQ(sink.stray_frames(), 0u);
    for (const StartedVoice& v : set.voices) {
      EXPECT_EQ(sink.non_finite(v.id), 0u) << "voice " << v.id;
      if (v.sound != Sound::OrganDestination) {
        EXPECT_GT(sink.frames(v.id), 0u) << sound_name(v.sound);
      }
    }
    // Staying strictly under the size given to the sink shows that the comparison does not rest on
    // a recording that ran into its limit.
    EXPECT_LT(sink.entries().size(), block * blocks * 64);
    run = flatten(sink.entries());

    // The set plays repeated resonator keys and shared drum pads.
    std::size_t followers = 0, choked = 0;
    // Looks only at slots still occupied after the last block, so a follower or choked voice that
    // has already ended is not counted.
    for (std::size_t slot = 0; slot < topology::slots; ++slot) {
      if (!e->occupied(slot)) continue;
      const ModalVoice& v = e->voice(slot);
      if (v.resonator && v.resonator->damper_owner != 0) ++followers;
      if (v.percussion && v.percussion->choke_frame != never_frame) ++choked;
    }
    EXPECT_GT(followers, 0u);
    EXPECT_GT(choked, 0u);
  }
  const auto d = vorn_test::first_difference<float>(runs[0], runs[1]);
  // The message dereferences the result, which is sound because gtest evaluates it only when the
  // expectation fails, that is when an index is present.
  EXPECT_FALSE(d) << "renders differ at value " << *d;
}

// A random set of every family played for 12 blocks, live or as prepared
// blocks on `workers` threads beside this one; the frames the sink received.
std::vector<float> play_set(std::size_t workers, std::size_t& groups) {
  // An empty vector stands for failure, since gtest's fatal assertions cannot be used in a
  // function that returns a value.
  constexpr std::size_t block = 256, blocks = 12;
  auto e = make_engine();
  if (!prepare_engine(*e).ok()) return {};
  VoiceSet set = random_voice_set(*e, 23, 60, 4 * block);
  EXPECT_TRUE(set.all_started());
  vorn_test::ForkJoinPool pool(workers, "vorn-test-");
  track_render::PoolRunner<vorn_test::ForkJoinPool> runner(pool);
  auto cache = std::make_unique<track_render::TrackBlockCache>();
  RecordingSink sink(block * blocks * 80);
  groups = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    EXPECT_EQ(set.send_due(*e, e->clock() + block), status_success);
    std::size_t prepared = 0, completed = 0;
    // The limit is workers + 1 because the calling thread takes a share too: 3 workers give 4.
    // With 0 workers nothing is prepared and the block is rendered live.
    if (workers > 0) prepared = e->prepare_track_block_with_limit(*cache, block, workers + 1, completed, runner);
    groups += prepared;
    for (std::size_t f = 0; f < block; ++f) {
      // Chosen once per block: a block for which nothing was prepared takes the live path. The
      // caller checks the group total so that such a fallback cannot pass for a prepared render.
      const Result<> r = prepared > 0 ? e->render_cached_routed_voices(*cache, sink) : e->render_routed_voices(sink);
      if (!r) {
        ADD_FAILURE() << "block " << b << " frame " << f << ": " << message(r.error());
        return {};
      }
    }
    e->finish_routed_block();
  }
  EXPECT_LT(sink.entries().size(), block * blocks * 80);
  return flatten(sink.entries());
}

TEST(EngineVoices, EveryFamilySoundsTheSameOnPreparedBlocksAsLive) {
  std::size_t groups = 0;
  const std::vector<float> live = play_set(0, groups);
  // play_set returns an empty list on failure, and two empty lists would compare equal.
  ASSERT_FALSE(live.empty());
  for (const std::size_t workers : {1u, 3u, 7u}) {
    const std::vector<float> blocks = play_set(workers, groups);
    // play_set resets the total on entry, so it covers this run alone; 12 corresponds to one group
    // for each of the 12 blocks.
    EXPECT_GE(groups, 12u) << "every block was prepared, workers " << workers;
    // Compares exactly, with no tolerance, and in order of arrival, so the number of threads may
    // change neither a sample nor the sequence in which sources reach the sink.
    const auto d = vorn_test::first_difference<float>(live, blocks);
    EXPECT_FALSE(d) << "workers " << workers << ": first difference at value " << *d << " of " << live.size();
  }
}

}  // namespace
}  // namespace vorn_dsp::engine_test
