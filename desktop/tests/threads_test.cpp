// The polls beside song work and the ticking session: the main thread reads
// the state, events and meters while song requests run on the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "desktop/tests/support/session.h"

namespace {

namespace json = vorn_base::json;

TEST(DesktopThreads, PollsRunBesideSongRequestsAndTheSession) {
  vorn_desktop_test::Session s;
  std::vector<std::shared_ptr<vorn_test::FakeShell::Call>> songs;
  for (int i = 0; i < 8; ++i) {
    songs.push_back(
        s.shell.invoke("main", "desktop_songs", {{"version", 47}, {"action", {{"kind", "touch"}, {"firstTake", i % 2 == 0}}}}));
  }
  std::uint64_t revision = 0;
  const auto all_answered = [&] {
    for (const auto& call : songs) {
      std::lock_guard lock(call->mutex);
      if (call->answers.empty()) return false;
    }
    return true;
  };
  // At least a hundred rounds at the page's pace, and until every song request answered.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < 100 || (!all_answered() && std::chrono::steady_clock::now() < until); ++round) {
    const auto state = s.call("desktop_state", {{"afterRevision", revision}});
    ASSERT_TRUE(state) << state.error();
    revision = (*state)["revision"].get<std::uint64_t>();
    ASSERT_TRUE(s.call("desktop_events", json::Value::object(), round % 2 ? "main" : "panel-mixer"));
    ASSERT_TRUE(s.call("desktop_meters"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& call : songs) {
    const auto answer = call->wait(std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer) << answer->error();
  }
}

}  // namespace
