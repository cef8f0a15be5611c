// The QA commands beside the threads they meet: the MIDI fixture's phrase
// threads and its destruction, and the close flow's tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/src/json.h"
#include "desktop/src/closing/closing.h"
#include "desktop/src/main/handlers.h"
#include "desktop/src/qa/qa_close.h"
#include "desktop/src/qa/qa_midi.h"
#include "desktop/tests/support/session.h"
#include "test-support/src/temp_folder.h"

namespace qa_race_test {

namespace json = vorn_base::json;
using vorn_desktop_test::Session;

// Each round adds a different clash to a running glissando and a thread that keeps sending: round
// 0 nothing more, round 1 drops source 0 under its own glissando, round 2 starts chords on source
// 1, the one being sent to.
TEST(QaRaces, MidiCommandsMeetPhrasesAndTheSourcesEnd) {
  // A note-on for note 60 at velocity 100 on the first MIDI channel.
  const std::uint8_t note[] = {0x90, 60, 100};
  for (int round = 0; round < 3; ++round) {
    Session s(true, {}, nullptr, false, true);
    ASSERT_TRUE(vorn_desktop_test::eventually([&] { return s.handle().snapshot().hard_muted; }));
    s.desktop->autorun = true;
    s.desktop->qa_close = "midi";
    s.desktop->qa_midi.layer = &s.bus;
    ASSERT_TRUE(vorn_desktop::qa_midi::desktop_qa_midi(*s.desktop, "create", 0, {}));
    ASSERT_TRUE(vorn_desktop::qa_midi::desktop_qa_midi(*s.desktop, "create", 1, {}));
    ASSERT_TRUE(vorn_desktop::qa_midi::desktop_qa_midi(*s.desktop, "glissando", 0, {}));
    std::atomic<bool> stop{false};
    std::thread other([&] {
      while (!stop.load()) (void)vorn_desktop::qa_midi::desktop_qa_midi(*s.desktop, "send", 1, note);
    });
    if (round == 1) (void)vorn_desktop::qa_midi::desktop_qa_midi(*s.desktop, "drop", 0, {});
    if (round == 2) (void)vorn_desktop::qa_midi::desktop_qa_midi(*s.desktop, "chords", 1, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.store(true);
    // The thread uses the session by reference, so it must be joined before the session goes out
    // of scope.
    other.join();
    // The session, and with it the sources, end while a phrase plays.
  }
}

TEST(QaRaces, CloseStatusMeetsTheCloseFlow) {
  Session s;
  ASSERT_TRUE(vorn_desktop_test::settled(s));
  vorn_test::TempFolder qa;
  // Work meant for the main thread is only queued on the shell; it runs when this test calls
  // `run_main_jobs`, which is why both waits below do so on each try.
  auto runtime = std::make_shared<vorn_platform::tasks::Runtime>(
      2, [&s](std::function<void()> job) { s.shell.run_on_main(std::move(job)); });
  s.desktop->runtime = runtime;
  s.desktop->qa_dir = qa.path;
  s.desktop->autorun = true;
  s.desktop->qa_close = "close";
  s.desktop->frontend_wait = std::chrono::milliseconds(20);
  vorn_desktop::main::install_hooks(s.shell, vorn_desktop::background::Mode::Front);
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load()) {
      const auto answer = vorn_desktop::qa_close::desktop_qa_close(s.shell, *s.desktop, "status");
      // A failed assertion here leaves only the lambda, so the asking thread ends and the test
      // goes on to its join.
      ASSERT_TRUE(answer) << answer.error();
    }
  });
  ASSERT_TRUE(vorn_desktop::qa_close::desktop_qa_close(s.shell, *s.desktop, "quit"));
  // No page answers: the attempt fails and, unattended, waits for the run.
  EXPECT_TRUE(vorn_desktop_test::eventually([&] {
    s.shell.run_main_jobs();
    return s.desktop->lifecycle().phase() == vorn_native_window::view::lifecycle::Phase::Decision;
  }));
  // Sent only once the flow has reached its decision phase; the exit status then shows that the
  // close went through.
  EXPECT_TRUE(vorn_desktop::qa_close::desktop_qa_close(s.shell, *s.desktop, "discard"));
  EXPECT_TRUE(vorn_desktop_test::eventually([&] {
    s.shell.run_main_jobs();
    return s.shell.exit_status().has_value();
  }));
  stop.store(true);
  asker.join();
  runtime.reset();
}

}  // namespace qa_race_test
