// Two song saves into one automation folder raced against song list actions
// and a close of the application, on the real session: every save answers
// with its record or one of its sentences, the file left is one whole save,
// and no part file stays.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/closing/closing.h"
#include "desktop/src/song_file/song_file.h"
#include "desktop/src/songs/songs.h"
#include "desktop/tests/support/session.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/songs/songs.h"

namespace song_file_race_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace sf = vorn_desktop::song_file;
namespace life = vorn_native_window::view::lifecycle;
using Env = vorn_test::ScopedEnv;
using vorn_desktop_test::eventually;

// Two threads save in a loop and a third sends song list actions, while this thread stands in for
// both the main thread and the frontend until the close has gone far enough.
TEST(SongFileRaces, SavesSongListActionsAndACloseAtOnce) {
  vorn_test::TempFolder out;
  Env qa{"VORN_DESKTOP_QA_DIR", ""};
  Env folder{"VORN_DESKTOP_QA_EXPORT_DIR", out.path.string()};
  Env pause{"VORN_DESKTOP_QA_EXPORT_SHEET_MS", "0"};
  vorn_desktop_test::Session s;
  // Work meant for the main thread goes to the session's shell, whose jobs the loop below runs.
  auto runtime = std::make_shared<vorn_platform::tasks::Runtime>(
      4, [&s](std::function<void()> job) { s.shell.run_on_main(std::move(job)); });
  s.desktop->runtime = runtime;
  s.desktop->frontend_wait = std::chrono::milliseconds(50);
  ASSERT_TRUE(vorn_desktop_test::load_song(s, vorn_test::songs::saved(vorn_test::songs::synth_track(), 120)));

  // The saving threads both add to the list, so it is locked there. It is read without the lock
  // only after they are joined.
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  const auto fault = [&](std::string text) {
    std::lock_guard lock(faults_mutex);
    faults.push_back(std::move(text));
  };
  // Refusals a save may meet while the session loads or closes. Those starting with "The native"
  // or "The session" are accepted below by their first words.
  const std::set<std::string> sentences{
      std::string(vorn_desktop::songs::text::saving_before_close),
      std::string(vorn_desktop::songs::text::session_loading),
      std::string(vorn_desktop::songs::text::still_opening),
      std::string(sf::text::empty_song),
      std::string(vorn_native_window::session::text::save_incomplete),
  };
  std::atomic<bool> stop{false};
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // The answer is an error or an optional record. Null would be a cancelled panel, and with
        // the automation folder set nobody can cancel, so it counts as a fault.
        auto answer = runtime->wait(sf::desktop_song_file_save(*runtime, s.shell, s.desktop, s.songs, 47, "Jam"));
        if (answer && *answer) {
          ++saved;
          // Both threads save under one name, and each must get exactly that path, not a numbered
          // variant.
          if ((*answer)->path != (out / "Jam.vornsong").string()) fault("saved to " + (*answer)->path);
        } else if (answer) {
          fault("a save answered null");
        } else if (!sentences.contains(answer.error()) &&
                   !answer.error().starts_with("The native") && !answer.error().starts_with("The session")) {
          fault("a save refused: " + answer.error());
        }
      }
    });
  }
  threads.emplace_back([&] {
    const std::vector<vorn_desktop::songs::Action> actions{
        {vorn_desktop::songs::Action::List{}}, {vorn_desktop::songs::Action::Touch{false}}};
    // The answers are dropped: these calls are here to compete with the saves, and a refusal
    // during the close is no fault.
    for (std::size_t i = 0; !stop; ++i) {
      (void)runtime->wait(vorn_desktop::songs::desktop_songs(*runtime, s.songs, s.desktop, 47, actions[i % 2]));
    }
  });

  // Saves land before the close is asked for, and race it after.
  ASSERT_TRUE(eventually([&] { return saved.load() >= 2; }));
  vorn_desktop::closing::request(s.shell, life::Intent::Window);
  const auto started = std::chrono::steady_clock::now();
  // Phases are compared by their order, so Draining or any later phase ends the loop.
  while (s.desktop->lifecycle().phase() < life::Phase::Draining) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the close never went on";
    s.shell.run_main_jobs();
    // The close waits for the frontend, so its part is played here: the token from the
    // closeRequest event is sent back with desktop_close_ready.
    auto events = s.call("desktop_events");
    if (events && events->contains("closeRequest") && (*events)["closeRequest"].is_number()) {
      (void)s.shell.invoke("main", "desktop_close_ready", {{"token", (*events)["closeRequest"]}})->wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The savers keep going a little longer, so that saves also meet a session already draining.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  // The threads hold references to locals of this test, so they must end before it does.
  for (auto& t : threads) t.join();
  s.shell.run_main_jobs();

  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_TRUE(vorn_test::shell("unzip -tq " + vorn_test::quoted(out / "Jam.vornsong") + " >/dev/null"));
  for (const auto& e : fs::directory_iterator(out.path))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

}  // namespace song_file_race_test
