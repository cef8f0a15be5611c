/*
 * Tests the song commands at three levels: through a session's shell, through the admission rules,
 * and on the song state itself. Published phases fake a song that is opening, so no real load is
 * needed, and a guard on the list stands for work in progress. Together they fix which calls wait
 * for the list, which are refused at once and with what text. Calls that would block are started
 * without waiting, because the test itself holds the list.
 */
#include "desktop/src/songs/songs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/tests/support/session.h"

namespace {

namespace json = vorn_base::json;
namespace songs = vorn_desktop::songs;
namespace native = vorn_native_window::songs;
using vorn_desktop_test::Session;

// Keeps the names in the order the object gives them, so a comparison checks their order as well
// as their presence.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// The parse result is used without a check, so `text` must be valid JSON.
json::Value action(std::string_view text) { return *json::parse(text); }

TEST(DesktopSongs, TheListCarriesTheCurrentSongAndTheSongs) {
  Session s;
  const auto listed = s.call("desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"list"})")}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(keys(*listed), (std::vector<std::string>{"current", "songs"}));
  ASSERT_EQ((*listed)["songs"].size(), 1u);
  // A new session already has one song, and it is the current one.
  EXPECT_EQ((*listed)["songs"][0]["id"], (*listed)["current"]);

  const auto old = s.call("desktop_songs", {{"version", 46}, {"action", action(R"({"kind":"list"})")}});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Unsupported VORN desktop bridge version");
  // Opening needs an `id`. Its absence is found while the arguments are read, so the message names
  // the field and the command.
  const auto bad = s.call("desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"open"})")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `action` for command `desktop_songs`: missing field `id`");
}

TEST(DesktopSongs, RenamingAndTouchingAnswerTheList) {
  Session s;
  const auto listed = s.call("desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"list"})")}});
  ASSERT_TRUE(listed);
  const std::string current = (*listed)["current"];
  // Built by hand rather than parsed from text, because the id is known only once the list has
  // been read.
  json::Value rename = {{"kind", "rename"}, {"id", current}, {"name", "Night jam"}};
  const auto renamed = s.call("desktop_songs", {{"version", 47}, {"action", rename}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["songs"][0]["name"], "Night jam");
  const auto touched =
      s.call("desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"touch","firstTake":true})")}});
  ASSERT_TRUE(touched) << touched.error();
  // The session has a single song, so index 0 is the one that was touched.
  EXPECT_FALSE((*touched)["songs"][0]["firstTake"].is_null());
}

TEST(DesktopSongs, TwoOverlappingCallsGetAnAnswerEach) {
  Session s;
  // `invoke` returns before the answer arrives, so the second call is sent without waiting for the
  // first.
  auto first = s.shell.invoke("main", "desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"list"})")}});
  auto second = s.shell.invoke("main", "desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"list"})")}});
  for (auto* call : {&first, &second}) {
    auto answer = (*call)->wait(std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer) << answer->error();
  }
  // The mutex guards `answers`, which the shell may fill from another thread. Counting after both
  // calls have been answered also catches a call that was answered twice.
  std::lock_guard one(first->mutex);
  EXPECT_EQ(first->answers.size(), 1u);
  std::lock_guard two(second->mutex);
  EXPECT_EQ(second->answers.size(), 1u);
}

TEST(DesktopSongs, WhileASongOpensListWaitsAndOpeningIsRefused) {
  Session s;
  native::Published published = s.songs->published();
  // Just the phase is published; no song is really being opened. The calls below see the same
  // state as during a load.
  published.set(native::Phase{native::Switch{.from = "a", .to = "b", .step = native::OpeningStep::loading}}, "a");
  std::shared_ptr<vorn_test::FakeShell::Call> waiting;
  {
    // Holds the list until the end of this block, as an opening song would.
    songs::List::Guard held(*s.songs->list());
    // This comes back while the list is still held, so the opening phase must be checked before
    // the list is waited for.
    const auto refused = s.call("desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"new"})")}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "One moment: a song is still opening.");
    // Sent with `invoke`, since a call that waited for its answer here would never return: the
    // answer needs the list that this block holds.
    waiting = s.shell.invoke("main", "desktop_songs", {{"version", 47}, {"action", action(R"({"kind":"list"})")}});
    std::lock_guard lock(waiting->mutex);
    EXPECT_TRUE(waiting->answers.empty());  // it cannot answer while the list is held
  }
  // The guard is gone with the block, so the waiting call can now take the list and answer.
  const auto answer = waiting->wait(std::chrono::seconds(60));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer) << answer->error();
}

TEST(SongAdmission, ExportWaitsForTheOpenAndEditsGoOnOnceLoaded) {
  Session s(false);
  native::Published published = s.songs->published();
  const vorn_native_window::session::Status status;
  // With no song opening, an export is admitted.
  EXPECT_TRUE(s.songs->admit(songs::Admission::Export, status));
  published.set(native::Phase{native::Switch{.from = "a", .to = "b", .step = native::OpeningStep::swapped}}, "a");
  // At `swapped` the new song is not loaded yet, so an edit is refused.
  EXPECT_EQ(s.songs->admit(songs::Admission::Edit, status).error(), "One moment: a song is opening.");
  published.set(native::Phase{native::Switch{.from = "a", .to = "b", .step = native::OpeningStep::loaded}}, "a");
  // `loaded` separates the two kinds: edits go on from here, while an export stays refused until
  // the opening is over.
  EXPECT_EQ(s.songs->admit(songs::Admission::Export, status).error(), "One moment: a song is still opening.");
  EXPECT_TRUE(s.songs->admit(songs::Admission::Edit, status));
  // The record sent to the page follows the published phase, with the step translated to the
  // protocol's own type.
  const auto record = s.songs->state();
  ASSERT_TRUE(record.opening);
  EXPECT_EQ(record.opening->step, vorn_desktop_protocol::SongStep::Loaded);
  EXPECT_EQ(record.opening->to, "b");
}

TEST(SongAdmission, OpenAdmittedFollowsTheSessionPhase) {
  using P = vorn_desktop_protocol::SessionPhase;
  EXPECT_EQ(songs::open_admitted(P::Starting).error(), "Your session is still loading. Try again in a moment.");
  EXPECT_TRUE(songs::open_admitted(P::Ready));
  // A degraded session can still open songs, just like a ready one. The other three phases each
  // have a refusal of their own.
  EXPECT_TRUE(songs::open_admitted(P::Degraded));
  EXPECT_EQ(songs::open_admitted(P::Closed).error(), "VORN is saving before closing.");
  EXPECT_EQ(songs::open_admitted(P::Failed).error(), "Native audio has stopped. Reload VORN to reconnect.");
}

TEST(SongList, AStoreHeldByAnotherProgramLeavesEveryActionUnavailable) {
  vorn_test::TempFolder data;
  // open creates the lock file but not the folders above it, so the folder has to exist first.
  std::filesystem::create_directories(data / "songs");
  // flock belongs to the open file description, so this descriptor conflicts with one opened later
  // in the same process. That lets the test act as another program.
  const int fd = ::open((data / "songs" / "index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  testing::internal::CaptureStderr();
  // Starting does not fail when the store is locked. It reports the reason on stderr and returns a
  // state whose actions are refused later.
  auto state = songs::State::start(data.path);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("VORN songs: ")) << said;
  EXPECT_FALSE(state->state().opening);
  // Has to be harmless without a store, since a page can reload at any time.
  state->reconcile_after_reload();

  // Only this session's `desktop` is used. The songs come from `state`, whose store is locked, and
  // not from the session's own list.
  Session s(false);
  vorn_platform::tasks::Runtime runtime(1);
  for (const char* text : {R"({"kind":"list"})", R"({"kind":"touch","firstTake":false})", R"({"kind":"new"})"}) {
    auto act = songs::Action::read(action(text));
    ASSERT_TRUE(act);
    auto answer = runtime.wait(songs::desktop_songs(runtime, state, s.desktop, 47, std::move(*act)));
    ASSERT_FALSE(answer) << text;
    EXPECT_TRUE(answer.error().starts_with("Your songs are unavailable: ")) << answer.error();
  }
  // The work must not run at all without a store, so running it is itself the failure.
  auto listed = runtime.wait(state->with_list(runtime, [](native::Songs&) -> vorn_base::Result<json::Value> {
    ADD_FAILURE() << "the work ran without a store";
    return json::Value();
  }));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("Your songs are unavailable: ")) << listed.error();
  // The agent's refusal is the reason alone.
  const auto current = state->with_current([](std::string_view) -> vorn_base::Result<json::Value> {
    return json::Value();
  });
  ASSERT_FALSE(current);
  EXPECT_FALSE(current.error().starts_with("Your songs are unavailable: ")) << current.error();
  EXPECT_FALSE(current.error().empty());
  ::close(fd);
}

TEST(SongList, WorkWithTheListAndTheCurrentSong) {
  vorn_test::TempFolder data;
  auto state = songs::State::start(data.path);
  vorn_platform::tasks::Runtime runtime(1);
  const auto current_id = [](std::string_view id) -> vorn_base::Result<json::Value> { return json::Value(id); };

  // Filled by the work through a reference. That holds because `runtime.wait` returns only when
  // the work is done, while `current` is still in scope.
  std::string current;
  auto listed = runtime.wait(state->with_list(runtime, [&current](native::Songs& store) -> vorn_base::Result<json::Value> {
    current = store.index().current;
    return json::Value(store.list().size());
  }));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_GE(listed->get<std::uint64_t>(), 1u);
  // Unlike `with_list`, this gives its result directly and needs no runtime to wait on.
  auto named = state->with_current(current_id);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, current);

  native::Published published = state->published();
  {
    songs::List::Guard held(*state->list());
    // `with_current` refuses at once when the list is held. Waiting would hang here, as this same
    // thread holds the guard.
    auto busy = state->with_current(current_id);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "VORN is switching or saving songs. Try again.");
    // With an opening published, `with_list` must refuse before it waits for the list. Otherwise
    // `runtime.wait` below would never return, since the guard is released only after it.
    published.set(native::Phase{native::Switch{.from = "a", .to = "b", .step = native::OpeningStep::loading}}, "a");
    auto refused = runtime.wait(state->with_list(runtime, [](native::Songs&) -> vorn_base::Result<json::Value> {
      ADD_FAILURE() << "the work ran while a song opened";
      return json::Value();
    }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "One moment: a song is still opening.");
  }
}

}  // namespace
