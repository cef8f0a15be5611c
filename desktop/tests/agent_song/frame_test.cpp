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

json::Value kick_pattern() {
  return json::Value{
      {"pattern", {{"length", 16}, {"hits", {{{"voice", 0}, {"step", 0}}, {{"voice", 0}, {"step", 8}}}}}}};
}

const std::string changed = "The session, song, or revision changed. Read the song again before editing.";

TEST(LiveSongFrame, AGuardedCallMustNameThisSessionSongAndRevision) {
  Live live;
  const auto read = live.call(json::Value{{"tool", "get_song_drums"}});
  ASSERT_TRUE(json::find(read, "result")) << json::dump(read);
  const auto identity = live.identity(kick_pattern());
  const auto revision = identity["revision"].get<std::uint64_t>();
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
  EXPECT_EQ(live.result("get_song_drums")["revision"], revision);
  // Read again, the same call goes through with the revision it gave.
  const auto put = live.result("put_song_drums", live.identity(kick_pattern()));
  EXPECT_GT(put["revision"].get<std::uint64_t>(), revision);
}

TEST(LiveSongFrame, AnEmptySongHasNothingToExportAndAPlayingOneGivesItsExportData) {
  Live live;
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
  EXPECT_EQ(vorn_desktop_test::member_names(out),
            (std::vector<std::string>{"document", "preferences", "song_mix", "tempo", "library", "fallback",
                                      "clip_budget", "song_id", "session", "revision"}));
  EXPECT_EQ(out["library"], live.s.data.path.string());
}

// The session as the endpoint sees it, with the control thread's answers to
// saves held back: every other command goes on to the real session, and the
// status is the real one's.
struct HeldSaves {
  explicit HeldSaves(const session::Handle& real) : real_(real) {
    auto [visual_tx, visual_rx] = vorn_native_audio::control::visuals::channel(16);
    visuals = std::move(visual_tx);
    auto [made, in] = session::Handle::make(vorn_native_audio::lifecycle::Lifecycle::make(), std::move(visual_rx));
    handle.emplace(std::move(made));
    inbox.emplace(std::move(in));
    relay = std::thread([this] {
      while (!stop.load()) {
        const auto status = real_.snapshot();
        handle->shared()->status.update([&](session::Status& s) { s = status; });
        while (auto received = inbox->try_receive()) {
          if (auto* save = std::get_if<session::command::Save>(&received->command)) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(save->reply));
            continue;
          }
          (void)real_.commands().try_send_aged(received->command, {});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeldSaves() {
    stop.store(true);
    relay.join();
  }
  std::size_t saves() {
    std::lock_guard lock(mutex);
    return held.size();
  }

  session::Handle real_;
  vorn_native_audio::control::visuals::Sender visuals;
  std::optional<session::Handle> handle;
  std::optional<session::Inbox> inbox;
  std::mutex mutex;
  std::vector<session::Reply<void>> held;
  std::atomic<bool> stop{false};
  std::thread relay;
};

TEST(LiveSongFrame, AnUnansweredSaveLeavesTheChangeInTheSongAndSaysSo) {
  Live live(false);
  auto clock = std::make_shared<vorn_test::ManualClock>();
  HeldSaves saves(live.s.handle());
  auto started = vorn_desktop::agent_song::start(live.s.data.path, *saves.handle, live.s.songs, clock);
  ASSERT_TRUE(started) << started.error();
  live.endpoint.emplace(std::move(*started));
  const auto saved_before = vorn_desktop_test::read_file(live.s.data.path / "current-loop.json");

  json::Value reply;
  std::thread client(
      [&] { reply = live.call(vorn_desktop_test::tool("put_song_drums", live.identity(kick_pattern()))); });
  ASSERT_TRUE(vorn_desktop_test::eventually([&] { return saves.saves() == 1 && clock->waiting() > 0; }));
  clock->advance(std::chrono::nanoseconds(std::chrono::seconds(11)).count());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(reply.is_null()) << "the save was given up before 12 s";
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
