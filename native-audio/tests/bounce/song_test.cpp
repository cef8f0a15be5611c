/*
 * Builds songs for a bounce from a saved file or from the live session, and checks which tempo and
 * settings each route takes and what it refuses with which text. A saved song is built together
 * with a live snapshot, whose tempo stands in when the file has no usable one. Refusals come back
 * as error values, so success is asserted before a song is read. Other tests cover picking a range
 * afterwards, the custom ids a document uses, and copying.
 */
#include "native-audio/src/bounce/song.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/src/song_mix/song_mix.h"
#include "test-support/src/songs/songs.h"

namespace vorn_native_audio::bounce::song {
namespace {

namespace songs = vorn_test::songs;
namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
using vorn_core::music_settings::MusicSettings;

control::loop_host::LoopSnapshot live_at(double tempo) {
  control::loop_host::LoopSnapshot live;
  live.tempo = tempo;
  return live;
}

Choice piano() { return *Choice::from_id("piano"); }

// The default live tempo of 97 is no saved case's own tempo, so a result of 97 shows that the live
// snapshot was used.
vorn_base::Result<Song> saved(const json::Value& value, double live_tempo = 97.0) {
  return Song::from_saved(value, live_at(live_tempo), MusicSettings{}, piano());
}

TEST(SongFromSaved, TakesTheSavedTempoOnlyFromFortyToTwoHundredAndTwenty) {
  struct Case {
    json::Value bpm;
    double expected;
  };
  // Both limits are included, and a tempo beyond them is dropped, not clamped: 39.9 gives the live
  // 97, not 40. A value that is no number, even the string "120", is dropped as well.
  const Case cases[] = {{39.9, 97.0}, {40, 40.0}, {40.0, 40.0}, {220, 220.0}, {220.5, 97.0},
                        {"120", 97.0}, {nullptr, 97.0}, {json::Value::array(), 97.0}};
  for (const Case& c : cases) {
    auto song = saved(songs::saved(songs::synth_track(), c.bpm));
    ASSERT_TRUE(song) << song.error();
    EXPECT_EQ(song->bpm, c.expected) << json::dump(c.bpm);
  }
  auto without = saved(songs::saved(songs::synth_track()));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->bpm, 97.0);
}

TEST(SongFromSaved, AppliesTheSavedMixOnlyWhenThereIsOne) {
  MusicSettings given;
  given.organ.registration = "jazz";
  auto plain = Song::from_saved(songs::saved(songs::synth_track(), 100), live_at(120), given, piano());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->settings.organ, given.organ) << "no mix key keeps the settings";
  EXPECT_EQ(plain->settings.sounds, given.sounds);
  EXPECT_FALSE(plain->range);
  EXPECT_EQ(plain->instrument, piano());

  MusicSettings mixed;
  mixed.organ.registration = "gospel";
  // The mix is written from settings with another registration than the given ones, so gospel or
  // jazz in the result tells which of the two won.
  const json::Value mix = vorn_core::song_mix::SongMix::of(mixed).to_value();
  auto song = Song::from_saved(songs::saved(songs::synth_track(), 100, mix), live_at(120), given, piano());
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(song->settings.organ.registration, "gospel");
  EXPECT_EQ(song->settings.instrument, given.instrument) << "a mix carries no instrument choice";
}

TEST(SongFromSaved, RefusesWhatCannotPlay) {
  json::Value no_layers = songs::saved(songs::drums_only());
  json::swap_remove(no_layers, "drums");
  struct Case {
    const char* what;
    json::Value value;
    const char* message;
  };
  // Two texts are told apart: a value that cannot be read as a loop gives invalid_file_text, while
  // one that reads well but has nothing to play gives empty_saved_text.
  const Case cases[] = {
      {"not a loop", json::Value("a song"), invalid_file_text},
      {"newer format", json::parse(R"({"version":99,"length":4,"layers":[]})").value(), invalid_file_text},
      {"no layers and no drums, which the loop reader refuses", no_layers, invalid_file_text},
      {"drums without a beat", songs::saved(songs::empty_song()), empty_saved_text},
  };
  for (const Case& c : cases) {
    auto song = saved(c.value);
    ASSERT_FALSE(song) << c.what;
    EXPECT_EQ(song.error(), c.message) << c.what;
  }
  auto drums = saved(songs::saved(songs::drums_only()));
  ASSERT_TRUE(drums) << drums.error();
  EXPECT_TRUE(drums->document.layers.empty());
}

TEST(SongSelectRange, AcceptsOnlyABeatOrMoreInsideTheSong) {
  vorn_core::loop_format::LoopData one = songs::synth_track();
  // At one beat long, the song just meets the shortest range allowed: 0 to 0.99 is too short, 0 to
  // 2 runs past the end, and 0 to 1 fits.
  one.length = 1.0;
  auto song = saved(songs::saved(one));
  ASSERT_TRUE(song) << song.error();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double start, end;
    bool ok;
  };
  // The accepted case has to come last, as the loop expects no range on the song after each
  // refusal. NaN needs its own cases because less-than and greater-than are both false for it, so
  // a check that only looks for values out of bounds would let it through.
  const Case cases[] = {{0, 0.99, false}, {-0.5, 4, false}, {0, 2, false}, {nan, 1, false}, {0, nan, false},
                        {0, 1, true}};
  for (const Case& c : cases) {
    auto picked = song->select_range({c.start, c.end});
    EXPECT_EQ(picked.has_value(), c.ok) << c.start << " " << c.end;
    if (!c.ok) {
      EXPECT_EQ(picked.error(), outside_range_text);
      EXPECT_FALSE(song->range) << "a refused range leaves the song as it was";
    }
  }
  EXPECT_EQ(song->range, (std::pair<double, double>{0, 1}));
}

TEST(SongFromSession, RefusesWhileRecordingAndBuildsOtherwise) {
  control::loop_host::LoopSnapshot live = live_at(133);
  // A pointer to an optional document: the pointer can be null and the optional can be empty, and
  // both are tried below.
  live.document = std::make_shared<const std::optional<lp::Document>>(lp::Document(songs::synth_track()));
  struct Case {
    lp::Mode mode;
    const char* refusal;
  };
  const Case cases[] = {{lp::Mode::Overdubbing, recording_text}, {lp::Mode::Recording, recording_text},
                        {lp::Mode::Paused, nullptr}, {lp::Mode::Playing, nullptr}};
  for (const Case& c : cases) {
    live.publication.state = c.mode;
    auto song = Song::from_session(live, MusicSettings{}, piano());
    if (c.refusal) {
      ASSERT_FALSE(song);
      EXPECT_EQ(song.error(), c.refusal);
    } else {
      ASSERT_TRUE(song) << song.error();
      EXPECT_EQ(song->bpm, 133);
      EXPECT_EQ(song->document, **live.document) << "a copy of the live document";
    }
  }
  // Paused is a state that may be exported, so the refusals that follow come from the missing
  // music and not from the mode.
  live.publication.state = lp::Mode::Paused;
  for (auto document : {std::optional<lp::Document>(), std::optional(lp::Document(songs::empty_song()))}) {
    live.document = std::make_shared<const std::optional<lp::Document>>(document);
    auto song = Song::from_session(live, MusicSettings{}, piano());
    ASSERT_FALSE(song);
    EXPECT_EQ(song.error(), empty_session_text);
  }
  live.document = nullptr;
  EXPECT_FALSE(Song::from_session(live, MusicSettings{}, piano()));
}

TEST(SongCustomIds, ListsEachSuiteOrCustomIdOnceAndNothingElse) {
  lp::Document document(songs::custom_track());
  EXPECT_EQ(custom_ids(document), (std::vector<std::string>{songs::suite_instrument}));
  // An audio layer on a track naming a custom instrument adds nothing, and
  // a layer on a track without an entry nothing either.
  document.instruments[2] = lp::instrument_id("my-own-keys");
  document.layers.push_back(songs::take_layer("t", 0, 1));
  auto far = songs::notes(9, 60, 1);
  document.layers.push_back(far);
  EXPECT_EQ(custom_ids(document), (std::vector<std::string>{songs::suite_instrument}));
  // Notes on track 2 make its entry count; until then the id stood in the document without being
  // listed.
  document.layers.push_back(songs::notes(2, 60, 1));
  EXPECT_EQ(custom_ids(document), (std::vector<std::string>{songs::suite_instrument, "my-own-keys"}));
  EXPECT_TRUE(custom_ids(lp::Document(songs::synth_track())).empty());
}

TEST(SongClone, IsADeepCopy) {
  auto song = saved(songs::saved(songs::custom_track()));
  ASSERT_TRUE(song);
  Song copy = *song;
  // Changes only the copy, in a list and in a map, so a member shared between the two songs would
  // show up in the original.
  copy.document.layers.clear();
  copy.settings.sounds["piano"].volume = 0.1;
  EXPECT_FALSE(song->document.layers.empty());
  EXPECT_FALSE(song->settings.sounds.contains("piano"));
  EXPECT_EQ(song->music_beats(), song->document.music_end(4.0, true));
  EXPECT_EQ(song->midi_beats(), song->document.midi_end(4.0));
}

}  // namespace
}  // namespace vorn_native_audio::bounce::song
