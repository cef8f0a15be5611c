#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "instrument-lab/src/render/song.h"
#include "instrument-lab/tests/render_fixtures.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/character.h"
#include "platform/src/scheduling.h"

namespace render = vorn_instrument_lab::render;
using vorn_instrument_lab::phrase::Note;
using vorn_instrument_lab::phrase::Phrase;
using lab_test::notes;

namespace {

std::expected<render::RenderedSong, std::string> play(const render::Definition& definition, const Phrase& phrase) {
  render::Song song;
  song.lead = render::Lead{definition, phrase};
  return lab_test::render_song(song, {}, std::nullopt);
}

std::string error_of(const render::Definition& definition, const Phrase& phrase) {
  const auto r = play(definition, phrase);
  return r ? "rendered" : r.error();
}

const render::Definition kit{std::string(*vorn_instrument::kits::kit("vorn-kit-tight"))};

}  // namespace

TEST(RenderSong, TheUniformsAreTheFixedXorshift) {
  const auto u = render::uniforms(3);
  EXPECT_EQ(u, (std::vector<double>{0.8597941207808165, 0.39430133835633674, 0.48058787404949177}));
}

TEST(RenderSong, PreRollPlacesNotesAndLength) {
  // A note at 0 sounds from frame 0 of the result; one at 0.05 s from 2400.
  for (const auto* d : {&lab_test::glass, &lab_test::sine_definition}) {
    const auto at0 = play(*d, notes({Note{69, 0.8, 0.0, 0.3}}));
    ASSERT_TRUE(at0) << at0.error();
    const auto first = lab_test::first_sound(at0->left);
    ASSERT_TRUE(first);
    EXPECT_LT(*first, 32u);
    const auto later = play(*d, notes({Note{69, 0.8, 0.05, 0.3}}));
    ASSERT_TRUE(later) << later.error();
    const auto second = lab_test::first_sound(later->left);
    ASSERT_TRUE(second);
    EXPECT_GE(*second, 2400u);
    EXPECT_NEAR(static_cast<double>(*second - 2400), static_cast<double>(*first), 2.0);  // the start's phase
    EXPECT_EQ(at0->left.size(), 38400u);  // (0.3 + 0.5) × 48000
    EXPECT_EQ(at0->right.size(), at0->left.size());
  }
}

TEST(RenderSong, PedalHoldsTheReleaseUntilUp) {
  // Held to up = 1.0, so (1.0 + 0.5 tail) s; ending exactly at up is not held.
  Phrase held = notes({Note{60, 0.8, 0.0, 0.5}});
  held.pedal = {{0.2, 1.0}};
  const auto a = play(lab_test::sine_definition, held);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->left.size(), 72000u);
  Phrase at_up = notes({Note{60, 0.8, 0.0, 1.0}});
  at_up.pedal = {{0.2, 1.0}};
  const auto b = play(lab_test::sine_definition, at_up);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->left.size(), 72000u);
  // The held note still sounds at 0.8 s where the released one is quieter.
  const auto level = [](const std::vector<float>& x, std::size_t from) {
    double s = 0;
    for (std::size_t i = from; i < from + 2400; ++i) s += x[i] * x[i];
    return s;
  };
  const auto c = play(lab_test::sine_definition, notes({Note{60, 0.8, 0.0, 0.5}}, 1.0));
  ASSERT_TRUE(c) << c.error();
  EXPECT_GT(level(a->left, 38400), 2.0 * level(c->left, 38400));
}

TEST(RenderSong, AZeroLengthNoteStartsAndReleases) {
  const auto r = play(lab_test::sine_definition, notes({Note{69, 0.8, 0.1, 0.0}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->left.size(), 28800u);
  EXPECT_EQ(r->unapplied, 0u);
}

TEST(RenderSong, TheNinetySeventhVoiceFails) {
  std::vector<Note> many;
  for (int i = 0; i < 97; ++i) many.push_back(Note{40.0 + (i % 40), 0.5, 0.0, 0.2});
  EXPECT_EQ(error_of(lab_test::glass, notes(many)), "more notes sound at once than the renderer's voices");
  many.pop_back();
  const auto fits = play(lab_test::glass, notes(many, 0.05));
  EXPECT_TRUE(fits) << fits.error();
  // Voices that have rung out give their slots back.
  std::vector<Note> sequence;
  for (int i = 0; i < 120; ++i) sequence.push_back(Note{60.0 + (i % 12), 0.5, 0.01 * i, 0.005});
  Phrase short_release = notes(sequence, 0.05);
  short_release.controls.release = 0.01;
  const auto recycled = play(lab_test::sine_definition, short_release);
  EXPECT_TRUE(recycled) << recycled.error();
}

TEST(RenderSong, RefusedControls) {
  Phrase macros = notes({Note{60, 0.8, 0.0, 0.2}});
  macros.controls.macros = {{"tone", 0.5}, {"air", 0.1}};
  EXPECT_EQ(error_of(lab_test::glass, macros), "phrase.controls.macros.tone: the built-in 'glass' has no macros");

  Phrase variation = notes({Note{60, 0.8, 0.0, 0.2}});
  variation.controls.variation = "jazz";
  EXPECT_EQ(error_of(lab_test::glass, variation), "phrase.controls.variation: 'glass' has no variation 'jazz'");
  const render::Definition organ{vorn_dsp::instrument::Instrument::Organ};
  const auto jazz = play(organ, variation);
  EXPECT_TRUE(jazz) << jazz.error();

  Phrase axes = notes({Note{60, 0.8, 0.0, 0.2}});
  axes.controls.attitude = vorn_instrument_lab::phrase::Axes{0.2, 0.3};
  EXPECT_EQ(error_of(lab_test::sine_definition, axes), "phrase.controls: this definition has no attitude or environment");

  Phrase automation = notes({Note{60, 0.8, 0.0, 0.2}});
  automation.automation = {{0.25, vorn_instrument_lab::phrase::Axes{0.1, 0.1}, std::nullopt, {}, {}}};
  EXPECT_EQ(error_of(lab_test::sine_definition, automation),
            "phrase.automation at 0.25: this definition has no attitude or environment");
  EXPECT_EQ(error_of(lab_test::glass, automation),
            "phrase.automation at 0.25: this definition has no attitude or environment");

  Phrase beat = notes({Note{60, 0.8, 0.0, 0.2}});
  beat.beat = vorn_instrument_lab::phrase::Beat{10.0, 0.0};
  EXPECT_EQ(error_of(lab_test::glass, beat), "phrase.beat: bpm is 20-400");

  Phrase rate = notes({Note{60, 0.8, 0.0, 0.2}});
  rate.rate = 44100;
  EXPECT_EQ(error_of(lab_test::glass, rate), "the phrase's rate 44100 is not the song's 48000");

  EXPECT_EQ(error_of(render::Definition{std::string("{}")}, notes({})),
            "$.format: missing format; expected 'vorn.instrument/1'");
}

TEST(RenderSong, AutomationMovesTheChain) {
  Phrase still = notes({Note{38, 0.9, 0.0, 0.2}, Note{38, 0.9, 0.4, 0.2}});
  still.controls.macros = {{"k1", 0.2}};
  Phrase moved = still;
  moved.automation = {{0.3, vorn_instrument_lab::phrase::Axes{1.0, 1.0}, std::nullopt, {{"k2", 1.0}}, {}}};
  const auto a = play(kit, still);
  ASSERT_TRUE(a) << a.error();
  const auto b = play(kit, moved);
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(a->left.size(), b->left.size());
  // Identical up to the entry, different after it.
  const std::size_t entry = 14400;
  EXPECT_TRUE(std::equal(a->left.begin(), a->left.begin() + entry - 256, b->left.begin()));
  EXPECT_FALSE(std::equal(a->left.begin() + entry, a->left.end(), b->left.begin() + entry));

  Phrase bad = still;
  bad.automation = {{0.3, std::nullopt, std::nullopt, {{"nope", 1.0}}, {}}};
  EXPECT_EQ(error_of(kit, bad), "phrase.automation.macros.nope: UnknownMacro(\"nope\")");
}

TEST(RenderSong, SongChecks) {
  render::Song track;
  track.instrument_track = 6;
  auto r = lab_test::render_song(track, {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "song.instrument_track: 6 is not a track");

  render::Song take;
  take.audio.push_back({});
  take.audio[0].track = 6;
  take.audio[0].take.rate = 48000;
  r = lab_test::render_song(take, {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "song.audio[0]: track 6 is not a track");
  take.audio[0].track = 1;
  take.audio[0].take.rate = 44100;
  r = lab_test::render_song(take, {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "song.audio[0]: the take is at 44100 Hz, the song at 48000 Hz");
}

TEST(RenderSong, ATakeOnlySongRendersTheTakeAndItsTail) {
  render::Song song;
  render::TrackAudio take;
  take.track = 2;
  take.start = 0.25;
  take.take.rate = 48000;
  for (int i = 0; i < 24000; ++i) {
    const float x = 0.25f * static_cast<float>(std::sin(0.05 * i));
    take.take.left.push_back(x);
    take.take.right.push_back(x);
  }
  song.audio.push_back(take);
  song.audio_tail = 0.5;
  const auto r = lab_test::render_song(song, {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->left.size(), 60000u);  // (0.25 + 0.5 + 0.5) × 48000
  EXPECT_EQ(r->bus, 0u);
  const auto first = lab_test::first_sound(r->left);
  ASSERT_TRUE(first);
  // Track inputs reach the mix 60 frames ahead of the instrument buses.
  EXPECT_GE(*first, 12000u - 60u);
  EXPECT_GT(lab_test::peak(r->left), 0.05f);
}

TEST(RenderSong, TimedVoicesRenderTheSameTwice) {
  // The tine voice runs on timers and the tine level; the organ on its keys.
  Phrase p = notes({Note{60, 0.8, 0.0, 0.3}, Note{64, 0.7, 0.1, 0.3}, Note{60, 0.8, 0.5, 0.2}}, 0.8);
  for (const auto which : {vorn_dsp::instrument::Instrument::Rhodes, vorn_dsp::instrument::Instrument::Organ}) {
    const render::Definition d{which};
    const auto a = play(d, p);
    ASSERT_TRUE(a) << a.error();
    const auto b = play(d, p);
    ASSERT_TRUE(b) << b.error();
    EXPECT_GT(lab_test::peak(a->left), 1e-3f);
    EXPECT_EQ(a->left, b->left);
    EXPECT_EQ(a->unapplied, 0u);
  }
}

TEST(RenderSong, AnEnvironmentCharacterOverTheMix) {
  const auto characters = vorn_instrument::signature_characters();  // attitude, environment, ...
  ASSERT_GE(characters.size(), 2u);
  render::Song song;
  song.lead = render::Lead{lab_test::glass, notes({Note{69, 0.8, 0.0, 0.3}})};
  const auto dry = lab_test::render_song(song, {}, std::nullopt);
  ASSERT_TRUE(dry) << dry.error();
  song.environment = render::Environment{vorn_base::json::dump(characters[1]), std::nullopt};
  const auto wet = lab_test::render_song(song, {}, std::nullopt);
  ASSERT_TRUE(wet) << wet.error();
  EXPECT_NE(wet->left, dry->left);
  song.environment = render::Environment{vorn_base::json::dump(characters[0]), std::nullopt};
  const auto attitude = lab_test::render_song(song, {}, std::nullopt);
  ASSERT_FALSE(attitude);
  EXPECT_EQ(attitude.error(), "song.environment: not an environment character");
}

namespace {

// The first frame at which two channels differ bit for bit, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return static_cast<long>(i);
  return -1;
}

// Rendered alone, then on 2, 4, 8 and the cores' own count of threads, and
// with the output guard, then each block's whole mix, on a stage of its own
// on 1, 2, 4 and 8, its guard also kept on the mix thread and moved between
// the stage's two threads every few blocks: the same bytes, the stage taking
// blocks wherever the process may use two cores (the mix stage only where
// `mixes_away`: it keeps a song with takes on the calling thread).
void expect_the_same_on_any_threads(render::Song song, bool mixes_away = true) {
  const auto one = lab_test::render_song(song, {}, std::nullopt);
  ASSERT_TRUE(one) << one.error();
  EXPECT_GT(lab_test::peak(one->left), 1e-3f);
  EXPECT_EQ(one->staged_blocks, 0u);
  std::uint64_t guards_moved = 0, staged = 0;
  const auto expect_same = [&](const render::Song& s, const std::string& at) {
    const auto many = lab_test::render_song(s, {}, std::nullopt);
    ASSERT_TRUE(many) << many.error();
    guards_moved = many->mix_thread_guards;
    staged = many->staged_blocks;
    EXPECT_EQ(first_difference(one->left, many->left), -1) << at << ", left";
    EXPECT_EQ(first_difference(one->right, many->right), -1) << at << ", right";
    if (!s.guard_stage && !s.mix_stage) {
      EXPECT_EQ(many->staged_blocks, 0u) << at;
    } else if (vorn_platform::usable_cores() >= 2 && (s.guard_stage || mixes_away)) {
      EXPECT_GT(many->staged_blocks, 0u) << at;
    }
  };
  for (const std::size_t threads : {2u, 4u, 8u, 0u}) {
    song.helpers = true;
    song.threads = threads;
    expect_same(song, std::to_string(threads) + " threads");
  }
  song.guard_stage = true;
  for (const std::size_t threads : {1u, 2u, 4u, 8u}) {
    song.helpers = threads > 1;
    song.threads = threads;
    expect_same(song, std::to_string(threads) + " threads and the guard stage");
  }
  song.guard_stage = false;
  song.mix_stage = true;
  // 0: the offline pool, as the pipelined render runs it.
  for (const std::size_t threads : {1u, 2u, 4u, 8u, 0u}) {
    song.helpers = threads != 1;
    song.threads = threads;
    expect_same(song, std::to_string(threads) + " threads and the mix stage");
  }
  // The guard on the mix thread throughout, and moving between the two
  // threads every few blocks.
  using vorn_audio_render::output::GuardPlacement;
  for (const auto& [placement, threads] :
       {std::pair{GuardPlacement::mix_thread, 1u}, std::pair{GuardPlacement::alternating, 1u},
        std::pair{GuardPlacement::alternating, 0u}}) {
    song.guard_placement = placement;
    song.helpers = threads != 1;
    song.threads = threads;
    const std::string at = std::to_string(threads) + " threads and the mix stage, the guard " +
                           (placement == GuardPlacement::mix_thread ? "on the mix thread" : "moving");
    expect_same(song, at);
    if (vorn_platform::usable_cores() >= 2 && mixes_away) {
      EXPECT_GT(guards_moved, 0u) << at;
      if (placement == GuardPlacement::alternating) {
        EXPECT_LT(guards_moved, staged) << at;
      }
    }
  }
}

}  // namespace

// However many threads the voices of one bus render on, each voice renders
// as on one and the bus sums them in the same order: the same bytes.
TEST(RenderSong, TheBytesAreTheSameOnAnyNumberOfThreads) {
  // Overlapping notes, two of them repeated under the pedal, so that a piano's
  // dampers couple and a few voices sound in every block.
  Phrase phrase = notes({Note{48, 0.7, 0.0, 0.5}, Note{55, 0.6, 0.05, 0.4}, Note{60, 0.8, 0.1, 0.3},
                         Note{64, 0.5, 0.2, 0.2}, Note{60, 0.9, 0.3, 0.2}, Note{67, 0.6, 0.35, 0.15},
                         Note{48, 0.8, 0.4, 0.2}, Note{72, 0.7, 0.45, 0.1}},
                        0.2);
  phrase.pedal = {{0.25, 0.55}};
  const render::Definition rhodes{vorn_dsp::instrument::Instrument::Rhodes};
  const render::Definition piano{std::string(*vorn_instrument::suite::suite("vorn-piano"))};
  const render::Definition strings{std::string(*vorn_instrument::suite::suite("vorn-strings"))};
  // The organ's drawbars and motor are read from its bus chain every block,
  // which a block out in the mix stage is running.
  const render::Definition organ{vorn_dsp::instrument::Instrument::Organ};
  for (const render::Definition* d :
       {&lab_test::glass, &rhodes, &piano, &strings, &organ, &lab_test::sine_definition}) {
    render::Song song;
    song.lead = render::Lead{*d, phrase};
    expect_the_same_on_any_threads(song);
  }
}

// A bus compressor keyed on the notes reads each start's note at its frame,
// so a note the bus hears a block early or late changes its gain. Many
// starts: a cluster of 40 at one instant, more than one block carries to a
// stage, then a run of chords across the blocks, on the instrument's own
// channel and on a track.
TEST(RenderSong, ManyStartsOnANoteKeyedBusRenderTheSameOnAnyNumberOfThreads) {
  const auto keyed = [](std::string_view key) {
    std::string text(lab_test::sine);
    text.insert(text.rfind('}'), R"(, "attitude": {"name": "Pump", "description": "Ducks on each note.",
      "words": ["pump"], "axes": {"x": 0.5, "y": 0.5}, "chain": [{"type": "compressor", "id": "pump", "key": ")" +
                                     std::string(key) + R"(", "threshold_db": -40, "ratio": 8, "attack": 0.001,
      "release": 0.03, "knee_db": 0, "makeup_db": 0, "key_decay": 0.02}]})");
    return render::Definition{text};
  };
  Phrase phrase;
  for (int i = 0; i < 40; ++i) phrase.notes.push_back(Note{36.0 + i, 0.3 + 0.015 * i, 0.01, 0.05});
  for (int i = 0; i < 30; ++i) {
    const double at = 0.1 + 0.021 * i;
    for (int k = 0; k < 3; ++k) phrase.notes.push_back(Note{48.0 + (i * 5 + k * 4) % 36, 0.4 + 0.1 * k, at, 0.04});
  }
  phrase.tail = 0.2;
  render::Song song;
  song.lead = render::Lead{keyed("notes"), phrase};
  const auto by_notes = lab_test::render_song(song, {}, std::nullopt);
  ASSERT_TRUE(by_notes) << by_notes.error();
  EXPECT_EQ(by_notes->unapplied, 0u);
  song.lead = render::Lead{keyed("self"), phrase};
  const auto by_self = lab_test::render_song(song, {}, std::nullopt);
  ASSERT_TRUE(by_self) << by_self.error();
  EXPECT_NE(by_notes->left, by_self->left);
  song.lead = render::Lead{keyed("notes"), phrase};
  expect_the_same_on_any_threads(song);
  song.instrument_track = 2;
  expect_the_same_on_any_threads(song);
}

// Every voice slot held at once: each block hands the mixer 96 voices' runs,
// all of which a block out in the mix stage must carry.
TEST(RenderSong, EveryVoiceHeldRendersTheSameOnAnyNumberOfThreads) {
  Phrase phrase;
  for (int i = 0; i < 96; ++i) phrase.notes.push_back(Note{36.0 + (i * 7) % 60, 0.6, 0.0, 0.3});
  phrase.tail = 1.0;
  render::Song song;
  song.lead = render::Lead{lab_test::glass, phrase};
  expect_the_same_on_any_threads(song);
}

// A song of several tracks: a piano lead on a track of its own, dear enough
// that its voices split, two takes on two more (one through a track sound)
// and a room over the mix. With helpers the buses' work runs on them too,
// each bus summing as it does alone.
TEST(RenderSong, ASongOfSeveralTracksRendersTheSameOnAnyNumberOfThreads) {
  const auto doc = [](std::string_view text) { return *vorn_base::json::parse(text); };
  render::Song song;
  Phrase phrase = notes({Note{48, 0.8, 0.0, 0.4}, Note{60, 0.8, 0.0, 0.4}, Note{64, 0.6, 0.1, 0.3},
                         Note{67, 0.7, 0.2, 0.3}, Note{72, 0.5, 0.3, 0.2}},
                        0.3);
  const render::Definition piano{std::string(*vorn_instrument::suite::suite("vorn-piano"))};
  song.lead = render::Lead{piano, phrase};
  song.instrument_track = 1;
  song.audio_tail = 0.3;
  const auto characters = vorn_instrument::signature_characters();  // attitude, environment, ...
  ASSERT_GE(characters.size(), 2u);
  song.environment = render::Environment{vorn_base::json::dump(characters[1]), std::nullopt};
  for (const std::uint64_t track : {2u, 4u}) {
    render::TrackAudio take;
    take.track = track;
    take.start = 0.05 * static_cast<double>(track);
    take.take.rate = 48000;
    for (int i = 0; i < 19200; ++i) {
      const double t = static_cast<double>(i) * static_cast<double>(track);
      take.take.left.push_back(0.2f * static_cast<float>(std::sin(0.03 * t)));
      take.take.right.push_back(0.2f * static_cast<float>(std::sin(0.031 * t)));
    }
    song.audio.push_back(std::move(take));
  }
  auto sections = vorn_base::json::Value::object();
  sections["attitude"] = *vorn_instrument::chain::character_section(doc(*vorn_instrument::chain::character("worn-cassette")));
  sections["environment"] = *vorn_instrument::chain::character_section(doc(*vorn_instrument::chain::character("big-hall")));
  song.audio[0].sound = sections;
  expect_the_same_on_any_threads(song, false);
}
