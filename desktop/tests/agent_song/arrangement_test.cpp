/*
 * Checks the song arrangement tools from two sides. The first three tests run against a `Live`
 * session: they edit, read the song again and compare revisions and counts, so an edit is judged
 * by its effect as well as its reply. The last test calls `dispatch` directly on snapshots built
 * by hand and shows that refusals leave the session's inbox empty.
 */
#include "desktop/src/agent_arrangement/arrangement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/agent_song/live.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"

namespace {
namespace arrangement_test {

namespace json = vorn_base::json;
using vorn_desktop_test::Live;

// Pitch and velocity are fixed, since these tests depend only on where a note starts and how long
// it lasts.
json::Value note(double beat, double duration) {
  return json::Value{{"beat", beat}, {"duration", duration}, {"midi", 60}, {"velocity", 0.8}};
}

// Places at 0 on track 0, so a note's own beat is also its beat in the song.
json::Value place(json::Value notes) {
  return json::Value{{"action", {{"kind", "place"}, {"track", 0}, {"at", 0}, {"notes", std::move(notes)}}}};
}

TEST(LiveArrangement, APhrasePlacedIntoAnEmptySongSetsAWholeBarLoopAndPagesRead) {
  Live live;
  const auto empty = live.result("get_song_arrangement");
  // The names are compared as a sequence, so a key that is added, dropped or moved fails the test.
  EXPECT_EQ(vorn_desktop_test::member_names(empty),
            (std::vector<std::string>{"automation", "bpm", "beats", "cycle", "transport", "tracks", "note_count",
                                      "region_count", "notes", "regions", "song_id", "session", "revision"}));
  EXPECT_EQ(empty["automation"], json::Value::object());
  EXPECT_EQ(empty["transport"], "empty");
  // Must stop the test on failure, because the next check reads the first track.
  ASSERT_FALSE(empty["tracks"].empty());
  EXPECT_EQ(vorn_desktop_test::member_names(empty["tracks"][0]),
            (std::vector<std::string>{"index", "instrument", "info"}));
  const std::size_t tracks = empty["tracks"].size();

  // Three notes, the last ending at beat 5.5: an 8-beat loop.
  const auto placed = live.result("edit_song_arrangement",
                                  live.identity(place(json::Value::array({note(0, 1), note(2, 1), note(4, 1.5)}))));
  EXPECT_EQ(placed["accepted"], true);
  const auto read = live.result("get_song_arrangement");
  // The last note ends at 4 + 1.5 = 5.5; in bars of 4 beats that runs into the second bar, so the
  // length is 2 * 4 = 8.
  EXPECT_EQ(read["beats"], 8.0);
  EXPECT_EQ(read["note_count"], 3);
  // Equal revisions show that the read sees the song as the edit left it and does not advance the
  // revision itself.
  EXPECT_EQ(read["revision"], placed["revision"]);

  struct Case {
    json::Value arguments;
    std::size_t notes;
  };
  // A limit of 0 still gives one note, and 1000 gives just the three there are. Offset 2 leaves
  // the third note, while 7 lies past the end and gives an empty page, not an error. The tracks -1
  // and 1.5 do not narrow the result: all three notes come back.
  const std::vector<Case> pages{
      {{{"limit", 0}}, 1}, {{{"limit", 1000}}, 3}, {{{"offset", 2}}, 1},  {{{"offset", 7}}, 0},
      {{{"track", 0}}, 3}, {{{"track", -1}}, 3},   {{{"track", 1.5}}, 3},
  };
  for (const auto& c : pages) {
    const auto page = live.result("get_song_arrangement", c.arguments);
    EXPECT_EQ(page["notes"].size(), c.notes) << json::dump(c.arguments);
    // The count is that of the whole song, whatever the page holds: even the empty page at offset
    // 7 reports 3.
    EXPECT_EQ(page["note_count"], 3) << json::dump(c.arguments);
  }
  // Indexes start at 0, so the number of tracks is the first index out of range. Unlike -1 or 1.5
  // above, it is refused.
  EXPECT_EQ(live.error("get_song_arrangement", {{"track", tracks}}), "The song does not have that track.");
}

TEST(LiveArrangement, AVolumeEditSendsOnlyAChange) {
  Live live;
  (void)live.result("edit_song_arrangement", live.identity(place(json::Value::array({note(0, 4)}))));
  // Two pairs, 0.5 at beat 0 and 1.0 at beat 4, which is where the placed note ends.
  const json::Value points = json::Value::array({json::Value::array({0.0, 0.5}), json::Value::array({4.0, 1.0})});
  const json::Value set{{"action", {{"kind", "volume"}, {"strip", "track0"}, {"points", points}}}};
  // Read after the note was placed, so the revision check below counts the volume edit alone.
  const auto before = live.result("get_song_arrangement");
  const auto changed = live.result("edit_song_arrangement", live.identity(set));
  EXPECT_EQ(vorn_desktop_test::member_names(changed),
            (std::vector<std::string>{"revision", "accepted", "changed", "strip", "points", "song_id", "session"}));
  EXPECT_EQ(changed["changed"], true);
  EXPECT_EQ(changed["strip"], "track0");
  // One edit raises the revision by exactly one, even though it sets two points.
  EXPECT_EQ(changed["revision"], before["revision"].get<std::uint64_t>() + 1);
  const auto after = live.result("get_song_arrangement");
  EXPECT_EQ(after["automation"], (json::Value{{"track0", points}}));
  // The same points again, and a lane that is not there cleared: nothing is sent.
  for (const json::Value& same : {set, json::Value{{"action", {{"kind", "clear_volume"}, {"strip", "drums"}}}}}) {
    const auto unchanged = live.result("edit_song_arrangement", live.identity(same));
    EXPECT_EQ(unchanged["changed"], false);
    EXPECT_EQ(unchanged["revision"], after["revision"]);
    // Read again from the session, so the reply's claim that nothing changed is not taken on its
    // word.
    EXPECT_EQ(live.result("get_song_arrangement")["revision"], after["revision"]);
  }
  EXPECT_EQ(live.error("edit_song_arrangement",
                       live.identity({{"action", {{"kind", "duck"}, {"strip", "track9"}, {"start", 0}, {"end", 2}}}})),
            "Choose a track in this song, drums or master.");
  // Both `start` and `end` are left out, and the message names `start`.
  EXPECT_EQ(live.error("edit_song_arrangement", live.identity({{"action", {{"kind", "fade_in"}, {"strip", "drums"}}}})),
            "Invalid volume edit: missing field `start`");
}

TEST(LiveArrangement, TimelineKindsThatReachOutsideTheSongAreRefused) {
  Live live;
  (void)live.result("edit_song_arrangement", live.identity(place(json::Value::array({note(0, 4)}))));
  const std::string unsupported = "Unsupported external timeline action.";
  // Each kind is well known enough to get the "unsupported" sentence, unlike `shuffle` below,
  // which fails as an unknown variant.
  for (const json::Value& action :
       {json::Value{{"kind", "regionDelete"}, {"layer", 0}}, json::Value{{"kind", "clearTrack"}, {"track", 0}},
        json::Value{{"kind", "locate"}, {"at", 1}}}) {
    const auto before = live.result("get_song_arrangement");
    EXPECT_EQ(live.error("edit_song_arrangement", live.identity({{"action", action}})), unsupported) << action;
    // The song holds one note by now, so a delete or clear that went through would show in the
    // count.
    EXPECT_EQ(live.result("get_song_arrangement")["note_count"], before["note_count"]);
  }
  // The note list is empty, yet the refusal is about track 5.
  EXPECT_EQ(
      live.error(
          "edit_song_arrangement",
          live.identity({{"action", {{"kind", "place"}, {"track", 5}, {"at", 0}, {"notes", json::Value::array()}}}})),
      "Choose a MIDI track in the open song.");
  // Only the start of the message is compared, so the text after the variant's name may change
  // freely.
  EXPECT_TRUE(live.error("edit_song_arrangement", live.identity({{"action", {{"kind", "shuffle"}}}}))
                  .starts_with("Invalid timeline action: unknown variant `shuffle`"));
}

}  // namespace arrangement_test
}  // namespace

namespace {
namespace arrangement_refusal_test {

namespace json = vorn_base::json;
namespace looper = vorn_core::looper;

// The refusals that come before anything is sent, on a captured song made
// by hand: nothing answers the handle, so a call that sent would hang.
TEST(LiveArrangement, AVolumeEditWhileRecordingOrWithoutContentIsRefusedBeforeSending) {
  auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(16);
  // The inbox is kept so that the end of the test can look for anything the handle was made to
  // send.
  auto [handle, inbox] =
      vorn_native_window::session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::make(), std::move(visual_rx));
  vorn_platform::tasks::MonotonicClock clock;
  const json::Value fade{{"action", {{"kind", "fade_in"}, {"strip", "drums"}, {"start", 0}, {"end", 2}}}};
  const std::string refusal = "Use a song with content and finish recording before editing volume.";
  // The first four phases are refused although a document is present, the last because it is
  // missing. Each round therefore has just one reason to fail.
  for (const auto phase : {looper::Phase::CountIn, looper::Phase::Waiting, looper::Phase::Recording,
                           looper::Phase::Overdubbing, looper::Phase::Playing}) {
    vorn_native_window::view::Arrangement snapshot;
    snapshot.publication.phase = phase;
    snapshot.publication.beats = 8;
    // Playing, but with no song document: still nothing to edit.
    if (phase != looper::Phase::Playing) {
      // A default document is enough: the pointer is set and the optional holds a value, so the
      // phase is left as the cause of the refusal.
      snapshot.document = std::make_shared<const std::optional<looper::Document>>(looper::Document{});
    }
    const vorn_desktop::agent_arrangement::Inputs inputs{.handle = handle, .snapshot = snapshot, .clock = clock};
    EXPECT_EQ(vorn_desktop::agent_arrangement::dispatch("edit_song_arrangement", fade, inputs),
              std::unexpected(refusal))
        << looper::phase_text(phase);
  }
  vorn_native_window::view::Arrangement snapshot;
  const vorn_desktop::agent_arrangement::Inputs inputs{.handle = handle, .snapshot = snapshot, .clock = clock};
  // A drum tool's name is not known to this dispatcher, and the error repeats the name it was
  // given.
  EXPECT_EQ(vorn_desktop::agent_arrangement::dispatch("get_song_drums", json::Value::object(), inputs),
            std::unexpected(std::string("Unknown song tool 'get_song_drums'.")));
  // One look after the loop covers all six calls, since a message from any of them would still be
  // waiting here.
  EXPECT_FALSE(inbox.try_receive()) << "a refused call sent something";
}

}  // namespace arrangement_refusal_test
}  // namespace
