/*
 * Sends requests to a live song endpoint over its socket and checks the replies to guarded edits,
 * exports and session commands that get no answer. The first two tests use an endpoint wired
 * straight to the session. The others put a HeldBack between the two, which keeps chosen commands
 * unanswered, and give the endpoint a ManualClock, so its timeouts run on test time. There the
 * blocking request runs on a second thread while the main one waits for the held command, advances
 * the clock and joins. An edit must carry the session, song and revision of a recent read, which
 * Live::identity fetches.
 */
#include "desktop/src/agent_song/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/agent_song/live.h"
#include "test-support/src/shell/manual_clock.h"

namespace {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using vorn_desktop_test::Live;

// Arguments for put_song_drums with voice 0 on steps 0 and 8 of 16; Live::identity adds the three
// identity members to them.
json::Value kick_pattern() {
  return json::Value{
      {"pattern", {{"length", 16}, {"hits", {{{"voice", 0}, {"step", 0}}, {{"voice", 0}, {"step", 8}}}}}}};
}

// Each mismatch in the first test gets this same text, so the reply does not tell which member was
// wrong.
const std::string changed = "The session, song, or revision changed. Read the song again before editing.";

TEST(LiveSongFrame, AGuardedCallMustNameThisSessionSongAndRevision) {
  Live live;
  // A read needs no identity, and this one leaves out `arguments` altogether.
  const auto read = live.call(json::Value{{"tool", "get_song_drums"}});
  ASSERT_TRUE(json::find(read, "result")) << json::dump(read);
  const auto identity = live.identity(kick_pattern());
  const auto revision = identity["revision"].get<std::uint64_t>();
  // Copies the good identity with one member altered, so a refusal can only come from that member.
  // A discarded value means the member is removed.
  auto naming = [&](std::string_view key, json::Value value) {
    json::Value a = identity;
    if (value.is_discarded()) {
      a.erase(std::string(key));
    } else {
      a[std::string(key)] = std::move(value);
    }
    return a;
  };
  struct Case {
    const char* what;
    std::string tool;
    json::Value arguments;
  };
  // The fraction and text cases carry the right number in the wrong JSON type: for revision 3 they
  // send 3.0 and "3". The export case sends an empty object, so all three members are missing at
  // once.
  const std::vector<Case> cases{
      {"a stale revision", "put_song_drums", naming("revision", revision + 1)},
      {"the revision as a fraction", "put_song_drums", naming("revision", static_cast<double>(revision))},
      {"the revision as text", "put_song_drums", naming("revision", std::to_string(revision))},
      {"a negative revision", "put_song_drums", naming("revision", -1)},
      {"no session", "put_song_drums", naming("session", json::Value(json::Kind::discarded))},
      {"another song", "put_song_drums", naming("song_id", "elsewhere")},
      {"another session", "edit_song_drum_steps", naming("session", "0123")},
      {"an export without identity", "master_song_export", json::Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(live.call(vorn_desktop_test::tool(c.tool, c.arguments)), (json::Value{{"error", changed}}));
  }
  // An applied edit raises the revision, as the end of this test shows, so the same number here
  // means that none of the refused edits got through.
  EXPECT_EQ(live.result("get_song_drums")["revision"], revision);
  // Read again, the same call goes through with the revision it gave.
  const auto put = live.result("put_song_drums", live.identity(kick_pattern()));
  EXPECT_GT(put["revision"].get<std::uint64_t>(), revision);
}

TEST(LiveSongFrame, AnEmptySongHasNothingToExportAndAPlayingOneGivesItsExportData) {
  Live live;
  // The identity is a good one, so the refusal comes from the empty song and not from the guard.
  EXPECT_EQ(live.error("master_song_export", live.identity()), "Record something before exporting.");
  (void)live.result("put_song_drums", live.identity(kick_pattern()));
  const auto reply = live.call(vorn_desktop_test::tool("master_song_export", live.identity()));
  if (const auto e = json::find_str(reply, "error")) {
    ADD_FAILURE() << "drums alone: " << *e;
    // A song of drums alone is still empty when its document has no length.
    EXPECT_EQ(*e, "Record something before exporting.");
    return;
  }
  const auto& out = reply["result"];
  // The names are compared in the order items() gives them, so their order counts too.
  EXPECT_EQ(vorn_desktop_test::member_names(out),
            (std::vector<std::string>{"document", "preferences", "song_mix", "tempo", "library", "fallback",
                                      "clip_budget", "song_id", "session", "revision"}));
  EXPECT_EQ(out["library"], live.s.data.path.string());
}

TEST(LiveSongFrame, AnUnansweredSaveLeavesTheChangeInTheSongAndSaysSo) {
  // No endpoint yet: the test starts its own on the HeldBack handle.
  Live live(false);
  auto clock = std::make_shared<vorn_test::ManualClock>();
  // Only Save is held. The drum edit passes to the real session and is acknowledged, so the wait
  // that runs out is the one for the save.
  vorn_desktop_test::HeldBack saves(
      live.s.handle(), [](const session::Command& c) { return std::holds_alternative<session::command::Save>(c); });
  auto started = vorn_desktop::agent_song::start(live.s.data.path, *saves.handle, live.s.songs, clock);
  ASSERT_TRUE(started) << started.error();
  live.endpoint.emplace(std::move(*started));
  const auto saved_before = vorn_desktop_test::read_file(live.s.data.path / "current-loop.json");

  // Stays null until the client thread has its answer, which is how the check before the limit
  // sees that the call is still open.
  json::Value reply;
  std::thread client(
      [&] { reply = live.call(vorn_desktop_test::tool("put_song_drums", live.identity(kick_pattern()))); });
  // The clock may move only once the Save is held and something waits on the clock, so that the 11
  // s below fall within that wait.
  ASSERT_TRUE(vorn_desktop_test::eventually([&] { return saves.count() == 1 && clock->waiting() > 0; }));
  clock->advance(std::chrono::nanoseconds(std::chrono::seconds(11)).count());
  // Real time for the client thread to take in a reply sent too early; without it the null check
  // could pass just because that thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(reply.is_null()) << "the save was given up before 12 s";
  // 11 s and 1 s make the 12 s at which the save is given up.
  clock->advance(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
  client.join();
  EXPECT_EQ(reply, (json::Value{{"error",
                                 "The edit was applied to the open song, but saving failed: Save "
                                 "acknowledgement timed out. Read the song before retrying."}}));
  // The song has the pattern; its file does not yet.
  const auto read = live.result("get_song_drums");
  EXPECT_EQ(read["playable"], true);
  EXPECT_EQ(vorn_desktop_test::read_file(live.s.data.path / "current-loop.json"), saved_before);
}

}  // namespace

namespace {
namespace unanswered_test {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using vorn_desktop_test::Live;

using Pick = std::function<bool(const session::Command&)>;
// Makes the pick that has HeldBack keep commands of type T.
template <class T>
Pick holding() {
  return [](const session::Command& c) { return std::holds_alternative<T>(c); };
}

// Each wait for the session gives up after its 5 s, not before, with its
// own text; nothing is saved then.
TEST(LiveSongFrame, EachWaitForTheSessionGivesUpAfterFiveSecondsWithItsText) {
  Live prepared;
  // A song with a note and a pattern to edit, made through the real session.
  const json::Value phrase{{"action",
                            {{"kind", "place"},
                             {"track", 0},
                             {"at", 0},
                             {"notes", {{{"beat", 0}, {"duration", 4}, {"midi", 60}, {"velocity", 0.8}}}}}}};
  ASSERT_TRUE(
      json::find(prepared.call(vorn_desktop_test::tool("edit_song_arrangement", prepared.identity(phrase))), "result"));
  // Only the endpoint goes. The session keeps the note, and each case starts its own endpoint on
  // the same data.
  prepared.endpoint.reset();

  const json::Value pattern{{"length", 16}, {"hits", {{{"voice", 0}, {"step", 0}}}}};
  struct Case {
    const char* what;
    Pick hold;
    std::string tool;
    json::Value arguments;
    std::string error;
  };
  // Two cases hold the same Drum command but expect different texts, so the wording follows the
  // tool that was called.
  const std::vector<Case> cases{
      {"the song read", holding<session::command::CaptureMusic>(), "get_song_drums", json::Value::object(),
       "VORN did not answer the song read."},
      {"a placed pattern",
       holding<session::command::Drum>(),
       "put_song_drums",
       {{"pattern", pattern}},
       "No drum receipt. Read the song before retrying."},
      {"a step edit",
       holding<session::command::Drum>(),
       "edit_song_drum_steps",
       {{"changes", {{{"voice", 0}, {"step", 1}, {"velocity", 0.5}}}}},
       "No editing receipt. Read the song before retrying."},
      {"a volume edit",
       holding<session::command::Rack>(),
       "edit_song_arrangement",
       {{"action", {{"kind", "fade_in"}, {"strip", "track0"}, {"start", 0}, {"end", 2}}}},
       "Volume edit was not acknowledged. Read the song before retrying."},
      {"a timeline edit",
       holding<session::command::NoteAction>(),
       "edit_song_arrangement",
       {{"action", {{"kind", "cycle"}, {"start", 0}, {"end", 2}}}},
       "Timeline edit was not acknowledged. Read the current arrangement before retrying."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<vorn_test::ManualClock>();
    vorn_desktop_test::HeldBack held(prepared.s.handle(), c.hold);
    // Declared after `held`, whose handle it is given, so it is destroyed first at the end of each
    // turn.
    auto started = vorn_desktop::agent_song::start(prepared.s.data.path, *held.handle, prepared.s.songs, clock);
    ASSERT_TRUE(started) << started.error();
    json::Value arguments = c.arguments;
    // The first case holds the very command a read sends, so reading an identity there would hang;
    // the other cases let that command through.
    if (c.tool != "get_song_drums") {
      const auto read = vorn_desktop_test::call(started->socket(), vorn_desktop_test::tool("get_song_drums"));
      for (const char* key : {"session", "song_id", "revision"}) arguments[key] = read["result"][key];
    }
    json::Value reply;
    std::thread client(
        [&] { reply = vorn_desktop_test::call(started->socket(), vorn_desktop_test::tool(c.tool, arguments)); });
    ASSERT_TRUE(vorn_desktop_test::eventually([&] { return held.count() == 1 && clock->waiting() > 0; }));
    // 4999 ms is one short of the limit and the later 1 ms lands exactly on it, so the wait must
    // end at 5 s and not after.
    clock->advance(std::chrono::nanoseconds(std::chrono::milliseconds(4999)).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(reply.is_null()) << "given up before 5 s";
    clock->advance(std::chrono::nanoseconds(std::chrono::milliseconds(1)).count());
    client.join();
    EXPECT_EQ(reply, (json::Value{{"error", c.error}}));
  }
}

}  // namespace unanswered_test
}  // namespace
