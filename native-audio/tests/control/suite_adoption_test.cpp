/*
 * Checks how old instrument ids give way to those of the stock suite, both in a song document and
 * in a running host. The first test calls migrate_document on documents alone, with the host
 * serving only as the source of the installed set. The others take the host's path: allow
 * adoption, load a song, install the suite, then call adopt_suite and read the result from
 * suite_adopted, the player's selection and the loop document. Installing has to come before
 * adopt_suite, since a suite with a gap in it moves nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/load/load.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
namespace suite = vorn_instrument::suite;
using instrument_host::Builtin;
using instrument_host::Choice;
using instrument_host::Custom;
using vorn_dsp::instrument::Instrument;

// Installs the stock suite but for the ids in `leave_out`.
void install_suite(vorn_test::host::Rig& rig, std::vector<std::string_view> leave_out = {}) {
  // An ASSERT that fails in here ends this helper only. The calling test is marked as failed but
  // goes on with the instruments installed so far.
  for (const std::string_view id : suite::ids) {
    if (std::find(leave_out.begin(), leave_out.end(), id) != leave_out.end()) continue;
    auto loaded = library::load::load_bundled(id, *suite::suite(id), vorn_test::host::rate);
    ASSERT_TRUE(loaded) << id;
    ASSERT_TRUE(rig.host->put_library(std::move(*loaded))) << id;
  }
  // One render and one acknowledgement serve the whole batch of installs.
  rig.render();
  rig.acknowledge_plans();
}

// An empty track gives an empty string, so a comparison with an expected id fails instead of
// reading an optional that holds nothing.
std::string track_id(const lp::Document& d, std::size_t track) {
  return d.instruments[track] ? lp::instrument_text(*d.instruments[track]) : "";
}

// Pairs are a track's index, counted from 0, and the id it gets. With six tracks in use, the
// indices must stay below 6.
lf::LoopData song_on(std::vector<std::pair<std::size_t, std::string>> tracks) {
  lf::LoopData loop = vorn_test::host::one_note_loop();
  // Every track in use, so that an instrument without notes is kept.
  loop.version = 8;
  loop.tracks = 6;
  for (const auto& [t, id] : tracks) loop.instruments[t] = id;
  return loop;
}

TEST(SuiteAdoption, DocumentsMoveOntoInstalledSuccessorsWithTheirPresets) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made) << made.error();
  install_suite(*made, {"vorn-organ"});
  // The migration looks successors up in this set. It holds the suite without vorn-organ, which is
  // why "organ" has to stay below while "rhodes" moves.
  const auto& customs = made->host->custom().instruments;

  lp::Document rhodes(song_on({{2, "rhodes"}, {3, "organ"}, {4, "lute"}}));
  // Set low by hand so that a raise can be seen. Writing presets into the sound must take the
  // document to version 3 or more, while the piano further down has no presets and keeps its 2.
  rhodes.version = 2;
  ASSERT_TRUE(player_controls::migrate_document(rhodes, customs));
  EXPECT_EQ(track_id(rhodes, 2), "vorn-electric-piano");
  // A successor not installed, or an id without one, stays as it was.
  EXPECT_EQ(track_id(rhodes, 3), "organ");
  EXPECT_EQ(track_id(rhodes, 4), "lute");
  ASSERT_TRUE(rhodes.sound);
  // An ASSERT, because track index 2 is read next and needs at least three entries.
  ASSERT_GE(rhodes.sound->tracks.size(), 3u);
  const auto& controls = rhodes.sound->tracks[2].controls;
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->instrument, "vorn-electric-piano");
  EXPECT_EQ(controls->values, (lf::NumberMap{{"pad_x", 0.3}, {"pad_y", 0.69}}));
  EXPECT_GE(rhodes.version, 3);

  // The one migration without presets leaves a song without a sound so.
  lp::Document piano(song_on({{0, "piano"}}));
  piano.version = 2;
  ASSERT_TRUE(player_controls::migrate_document(piano, customs));
  EXPECT_EQ(track_id(piano, 0), "vorn-piano");
  EXPECT_FALSE(piano.sound);
  EXPECT_EQ(piano.version, 2);

  // With no track to move, the return value is false and the document must equal the copy taken
  // before the call, version included.
  lp::Document untouched(song_on({{3, "organ"}, {4, "lute"}}));
  const lp::Document before = untouched;
  EXPECT_FALSE(player_controls::migrate_document(untouched, customs));
  EXPECT_TRUE(untouched == before);
}

TEST(SuiteAdoption, WaitsForTheWholeSuiteThenMovesThePlayerAndTheSong) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made) << made.error();
  Host& host = *made->host;
  host.allow_suite_adoption();
  // The song comes first and the selection second. Choosing glass then also reaches the armed
  // track 0, while rhodes waits on track 1, so the two moves can be told apart at the end.
  ASSERT_TRUE(vorn_test::host::load_song(host, song_on({{1, "rhodes"}})));
  ASSERT_TRUE(host.select_instrument(Instrument::Glass));

  install_suite(*made, {"vorn-star-saw"});
  // An incomplete suite is no error. The call succeeds either way, and only suite_adopted tells
  // whether the move took place.
  ASSERT_TRUE(host.adopt_suite());
  EXPECT_FALSE(host.suite_adopted()) << "ten of eleven installed: nothing moves";
  // The fallback to Piano covers a player that holds no builtin: the comparison with Glass then
  // fails without an empty optional being read.
  EXPECT_EQ(host.instruments().player.builtin() ? *host.instruments().player.builtin() : Instrument::Piano, Instrument::Glass);

  // Nothing is left out this time, so the ten ids already installed are put once more together
  // with the missing vorn-star-saw.
  install_suite(*made);
  ASSERT_TRUE(host.adopt_suite());
  EXPECT_TRUE(host.suite_adopted());
  ASSERT_TRUE(host.instruments().player.custom());
  EXPECT_EQ(*host.instruments().player.custom(), std::string(suite::migrate("glass")->suite_id));
  const auto document = host.loop_document();
  ASSERT_TRUE(document);
  EXPECT_EQ(track_id(*document, 1), "vorn-electric-piano");
  // The armed track followed the player's glass, and moved with it.
  EXPECT_EQ(track_id(*document, 0), std::string(suite::migrate("glass")->suite_id));

  // From now on every song loads onto the suite.
  ASSERT_TRUE(vorn_test::host::load_song(host, song_on({{2, "piano"}})));
  EXPECT_EQ(track_id(*host.loop_document(), 2), "vorn-piano");
}

TEST(SuiteAdoption, ACustomSelectionStaysAndAPresetAlreadyOnTheArmedTrackIsNotPlacedAgain) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made) << made.error();
  Host& host = *made->host;
  host.allow_suite_adoption();
  install_suite(*made);
  ASSERT_TRUE(vorn_test::host::load_song(host));
  // This choice is a custom one already, so adoption has no builtin to replace and must leave it
  // alone.
  ASSERT_TRUE(host.select_instrument(Choice(Custom{"vorn-bass"})));
  ASSERT_TRUE(host.adopt_suite());
  ASSERT_TRUE(host.instruments().player.custom());
  EXPECT_EQ(*host.instruments().player.custom(), "vorn-bass");

  // The armed track already holds the successor's controls: no event.
  const auto rhodes = *suite::migrate("rhodes");
  // The value 0.1 is chosen to differ from the rhodes preset, whose pad_x is 0.3. If the presets
  // were placed again, the last check would find 0.3 and a pad_y beside it.
  host.set_live_track_controls(vorn_base::TrackIndex{0}, lf::TrackControls{std::string(rhodes.suite_id), {{"pad_x", 0.1}}});
  const std::uint64_t events = host.events().total;
  host.place_armed(rhodes, true);
  EXPECT_EQ(host.events().total, events);
  EXPECT_EQ(host.live_track_controls(vorn_base::TrackIndex{0})->values, (lf::NumberMap{{"pad_x", 0.1}}));
}

// Once the suite has taken over, the pump's adoption step is a flag test.
TEST(SuiteAdoption, AnAdoptedPumpAllocatesNothing) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made) << made.error();
  Host& host = *made->host;
  host.allow_suite_adoption();
  install_suite(*made);
  ASSERT_TRUE(vorn_test::host::load_song(host, song_on({{1, "rhodes"}})));
  ASSERT_TRUE(host.adopt_suite());
  ASSERT_TRUE(host.suite_adopted());
  // The guard starts after the adoption, so that what installing and moving allocate is not
  // counted. Only the hundred repeated calls are.
  vorn_test::NoAllocScope guard;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(host.adopt_suite());
  EXPECT_EQ(guard.violations(), 0u);
}

// A looper that records keeps its song as it is: the selection moves, the
// song waits for the next load, which moves it as it loads.
TEST(SuiteAdoption, ARecordingLooperKeepsItsSongAndTheNextLoadMoves) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made) << made.error();
  Host& host = *made->host;
  host.allow_suite_adoption();
  ASSERT_TRUE(vorn_test::host::load_song(host, song_on({{1, "rhodes"}})));
  ASSERT_TRUE(host.select_instrument(Instrument::Glass));
  ASSERT_TRUE(host.set_count_in(1).has_value());
  ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
  const auto& p = host.loop()->snapshot->publication;
  // Nothing has been rendered since the command, so the looper may still be counting in or
  // waiting. Each of the three states will do as a recording under way.
  ASSERT_TRUE(p.count_in || p.waiting || p.state == lp::Mode::Recording);

  install_suite(*made);
  ASSERT_TRUE(host.adopt_suite());
  // The flag turns true although the song still holds its old id. It tells that the suite has
  // taken over, not that the current document has moved.
  EXPECT_TRUE(host.suite_adopted());
  ASSERT_TRUE(host.instruments().player.custom());
  EXPECT_EQ(*host.instruments().player.custom(), std::string(suite::migrate("glass")->suite_id));
  EXPECT_EQ(track_id(*host.loop_document(), 1), "rhodes");

  ASSERT_TRUE(host.loop_command(lp::Command::Stop{}).has_value());
  // The song is loaded with "rhodes" again, so the new id found below can only come from the load
  // itself.
  ASSERT_TRUE(vorn_test::host::load_song(host, song_on({{1, "rhodes"}})));
  EXPECT_EQ(track_id(*host.loop_document(), 1), "vorn-electric-piano");
}

}  // namespace
}  // namespace vorn_native_audio::control
