/*
 * Drives the desktop's close flow against a fake shell, from a close request through the page's
 * acknowledgement and the save to a quit, a restart, a closed window or a session kept open. Flow
 * runs it over a real session, while Unanswered puts the test at the receiving end of the command
 * queue, so that a save can be answered late or dropped. Main-thread work waits in the fake shell
 * until a test runs it, and the save's timeout follows a clock the test moves. Outcomes are read
 * from the trace file, the lifecycle phase and the shell's log.
 */
#include "desktop/src/closing/closing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/main/handlers.h"
#include "desktop/tests/support/session.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"
#include "test-support/src/shell/manual_clock.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace json = vorn_base::json;
namespace closing = vorn_desktop::closing;
namespace life = vorn_native_window::view::lifecycle;
using life::Intent;
using life::Phase;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;

// The trace's stage words, and the reason of its last failure.
std::vector<std::string> stages_in(const std::filesystem::path& qa) {
  // The file is read afresh on each call, so a poll sees stages added since the last one. With no
  // trace file the first getline fails and the result is empty, which is why tests that need "no
  // trace at all" check for the file itself.
  std::vector<std::string> out;
  std::ifstream in(qa / closing::trace_file);
  for (std::string line; std::getline(in, line);) out.emplace_back(*json::find_str(*json::parse(line), "stage"));
  return out;
}
std::string failure_in(const std::filesystem::path& qa) {
  std::ifstream in(qa / closing::trace_file);
  std::string line, failure;
  while (std::getline(in, line)) {
    const auto record = *json::parse(line);
    // Each later failure overwrites the earlier one, so the last reason wins. A trace without a
    // save-failed record gives an empty string.
    if (json::find_str(record, "stage") == "save-failed") failure = std::string(*json::find_str(record, "error"));
  }
  return failure;
}

// The desktop with a real session and its hooks, a runtime on a clock the
// test moves, and an automation folder for the trace.
struct Flow {
  Flow() {
    s.desktop->runtime = runtime;
    s.desktop->qa_dir = qa.path;
    // A page that never answers is given up after 20 ms, and this wait runs out without the test
    // moving the manual clock. Tests that answer as the page raise it to 30 s so that it can't
    // expire first.
    s.desktop->frontend_wait = std::chrono::milliseconds(20);
    vorn_desktop::main::install_hooks(s.shell, vorn_desktop::background::Mode::Front);
  }
  // The runtime's main-thread hook reaches the shell through this, so the fixture gives up its
  // reference before any member is destroyed.
  ~Flow() { runtime.reset(); }

  std::vector<std::string> stages() const { return stages_in(qa.path); }
  // Runs the main thread's jobs until `ready`.
  template <class F>
  bool until(F ready) {
    // Jobs run before the condition is read, so each poll sees the effect of the work queued so
    // far. Without this a flow step posted to the main thread would never happen and the poll
    // would time out.
    return eventually([&] {
      s.shell.run_main_jobs();
      return ready();
    });
  }
  life::Lifecycle& lifecycle() { return s.desktop->lifecycle(); }
  std::size_t dialogs() const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1, so the sum is the number of log lines that record a message box
    // with the close dialog's title.
    for (const auto& line : s.shell.log()) n += line.starts_with("message " + std::string(closing::text::dialog_title));
    return n;
  }

  Session s;
  vorn_test::TempFolder qa;
  std::shared_ptr<vorn_test::ManualClock> clock = std::make_shared<vorn_test::ManualClock>();
  // The hook hands main-thread jobs to the fake shell, where they wait for run_main_jobs. The
  // initializer reads clock, so clock has to stay declared above this member.
  std::shared_ptr<vorn_platform::tasks::Runtime> runtime = std::make_shared<vorn_platform::tasks::Runtime>(
      2, [this](std::function<void()> job) { s.shell.run_on_main(std::move(job)); }, clock);
};

TEST(CloseFlow, AnUnansweredPageShowsTheDialogAndKeepOpenReturnsToReady) {
  Flow f;
  // The preset answer picks the dialog's outcome by number: in these tests 0 leads to a retry, 1
  // to a discard and 2 to keeping the window open.
  f.s.shell.answer_message(2);
  closing::request(f.s.shell, Intent::Quit);
  ASSERT_TRUE(f.until([&] { return f.lifecycle().phase() == Phase::Ready; }));
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"requested", "save-failed", "kept-open"}));
  EXPECT_EQ(f.dialogs(), 1u);
  // A late acknowledgement of the abandoned attempt does nothing.
  closing::ready(f.s.shell, 1);
  EXPECT_EQ(f.lifecycle().phase(), Phase::Ready);
  // And a later close opens a new attempt.
  closing::request(f.s.shell, Intent::Window);
  // Attempt numbers go on counting after a kept-open close: the abandoned attempt was 1, so this
  // one is 2. That is what lets a stale token be told from a current one.
  EXPECT_EQ(f.lifecycle().close_request(), std::optional<std::uint32_t>(2));
}

TEST(CloseFlow, CloseWithoutSavingCarriesOutWhatWasAsked) {
  // Each intent gets a fresh Flow, because a carried-out close can't be undone for the next round.
  for (const Intent intent : {Intent::Window, Intent::Quit, Intent::Restart}) {
    SCOPED_TRACE(static_cast<int>(intent));
    Flow f;
    f.s.shell.answer_message(1);
    closing::request(f.s.shell, intent);
    const auto main_open = [&] {
      const auto main = f.s.shell.fake_window("main");
      return main && main->alive();
    };
    ASSERT_TRUE(f.until([&] {
      // The sign of completion differs by intent: the window is gone, an exit status is set, or
      // the shell has restarted.
      switch (intent) {
        case Intent::Window: return !main_open();
        case Intent::Quit: return f.s.shell.exit_status().has_value();
        case Intent::Restart: return f.s.shell.restarted();
      }
      return false;
    }));
    EXPECT_TRUE(f.lifecycle().discarded());
    const auto stages = f.stages();
    ASSERT_GE(stages.size(), 3u);
    // The comparison stops at the first three stages, since carrying out the intent may add more
    // after "discard".
    EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 3),
              (std::vector<std::string>{"requested", "save-failed", "discard"}));
    // These three checks also rule out the other outcomes. A quit, for example, sets status 0 but
    // neither restarts nor closes the main window by itself.
    EXPECT_EQ(f.s.shell.exit_status(), intent == Intent::Quit ? std::optional<int>(0) : std::nullopt);
    EXPECT_EQ(f.s.shell.restarted(), intent == Intent::Restart);
    EXPECT_EQ(main_open(), intent != Intent::Window);
  }
}

TEST(CloseFlow, ThePagesRestartTurnsAWaitingCloseIntoARestart) {
  Flow f;
  f.s.desktop->frontend_wait = std::chrono::seconds(30);
  const auto restarts = [&] {
    std::size_t n = 0;
    for (const auto& line : f.s.shell.log()) n += line == "restart";
    return n;
  };
  f.s.shell.window_event("main", vorn_platform::shell::window_event::CloseRequested{});
  ASSERT_EQ(f.lifecycle().phase(), Phase::Preparing);
  const auto attempt = *f.lifecycle().close_request();
  // The second call shows that asking again is harmless: both are answered with null, the attempt
  // keeps its number and the trace gains no second "requested".
  for (int i = 0; i < 2; ++i) {
    const auto answer = f.s.call("desktop_restart");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  EXPECT_EQ(f.lifecycle().intent(), Intent::Restart);
  EXPECT_EQ(f.lifecycle().close_request(), std::optional<std::uint32_t>(attempt));
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"requested"}));

  // The token must name the current attempt. It is still the number given to the window close,
  // because the restart changed the intent and not the attempt.
  ASSERT_TRUE(f.s.call("desktop_close_ready", {{"token", attempt}}));
  // Two restart calls were merged into the one waiting attempt, so the shell is restarted once.
  // The window that first asked to close stays alive.
  ASSERT_TRUE(f.until([&] { return restarts() == 1; }));
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"requested", "frontend-flushed", "saved", "allowed"}));
  EXPECT_TRUE(f.s.shell.fake_window("main")->alive());
  // Once the close is allowed a restart is carried out at once, with no flow.
  ASSERT_TRUE(f.s.call("desktop_restart"));
  // The count goes from 1 to 2 without running main jobs in between, which shows that the restart
  // happened within the call itself.
  EXPECT_EQ(restarts(), 2u);
  EXPECT_EQ(f.stages().size(), 4u);
}

TEST(CloseFlow, DecisionWordsAreExact) {
  Flow f;
  // No decision is pending for either call, yet the capitalised word gets the "Unknown" error. The
  // word is therefore checked before the state.
  EXPECT_EQ(closing::decide(f.s.shell, "Retry"), std::unexpected(std::string("Unknown close decision.")));
  EXPECT_EQ(closing::decide(f.s.shell, "retry"), std::unexpected(std::string("No close decision is pending.")));
}

TEST(CloseFlow, ASecondRequestMergesAndARetryAtTheLastNumberAsksThePageAgain) {
  Flow f;
  // This is one below the largest 32-bit value, 4294967295. After the retry the attempt must read
  // 4294967295 and not wrap round to 0.
  f.lifecycle().set_request_for_test(4294967294u);
  f.s.shell.answer_message(0);
  closing::request(f.s.shell, Intent::Window);
  closing::request(f.s.shell, Intent::Restart);
  EXPECT_EQ(f.lifecycle().intent(), Intent::Restart);
  // The fourth stage is the retry asking the page again. The merged Restart request writes no
  // stage, so the trace holds one "requested" before the failure and one after it.
  ASSERT_TRUE(f.until([&] { return f.stages().size() >= 4; }));
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"requested", "save-failed", "retry", "requested"}));
  EXPECT_EQ(f.lifecycle().close_request(), std::optional<std::uint32_t>(4294967295u));
  EXPECT_FALSE(f.lifecycle().discarded());
}

TEST(CloseFlow, AnUnattendedRunDecidesOnlyAfterItsWorkflowFinished) {
  Flow f;
  f.s.desktop->qa_close = "default";
  closing::request(f.s.shell, Intent::Quit);
  // With a close mode set and the workflow unfinished, the failed close stops at Decision with no
  // dialog, and the exit status stays 0.
  ASSERT_TRUE(f.until([&] { return f.lifecycle().phase() == Phase::Decision; }));
  EXPECT_EQ(f.dialogs(), 0u);
  EXPECT_EQ(f.s.desktop->qa_exit_status.load(), 0);
  // The pending decision has to be settled first, otherwise the next request would merge into this
  // attempt instead of starting one that sees the finished workflow.
  ASSERT_TRUE(closing::decide(f.s.shell, "keepOpen"));

  f.s.desktop->qa_finished = true;
  // Capture starts before the request so that a message written early by the flow is not missed.
  testing::internal::CaptureStderr();
  closing::request(f.s.shell, Intent::Quit);
  ASSERT_TRUE(f.until([&] { return f.s.shell.exit_status().has_value(); }));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string(closing::text::unattended) + std::string(closing::text::page_timed_out)),
            std::string::npos)
      << err;
  EXPECT_EQ(f.dialogs(), 0u);
  EXPECT_EQ(f.s.desktop->qa_exit_status.load(), 1);
  const auto stages = f.stages();
  ASSERT_GE(stages.size(), 3u);
  // The trace still holds the first attempt's stages, so the comparison is made from the end.
  EXPECT_EQ(std::vector<std::string>(stages.end() - 3, stages.end()),
            (std::vector<std::string>{"save-failed", "qa-unattended-discard", "discard"}));
}

TEST(CloseFlow, TheFailureUiModeStillShowsTheDialog) {
  Flow f;
  f.s.desktop->qa_close = std::string(closing::failure_ui);
  f.s.shell.answer_message(2);
  closing::request(f.s.shell, Intent::Quit);
  ASSERT_TRUE(f.until([&] { return f.lifecycle().phase() == Phase::Ready; }));
  EXPECT_EQ(f.dialogs(), 1u);
}

TEST(CloseFlow, AHeldSongListFailsTheCloseOnceMoreThan64SecondsHavePassed) {
  Flow f;
  f.s.desktop->frontend_wait = std::chrono::seconds(30);
  f.s.shell.answer_message(2);
  closing::request(f.s.shell, Intent::Quit);
  const auto attempt = *f.lifecycle().close_request();
  std::optional<vorn_desktop::songs::List::Guard> held;
  // The list is locked after the request and before the acknowledgement, so the flow finds it
  // taken when it gets that far. The optional lets the test release the guard midway.
  held.emplace(*f.s.songs->list());
  // The page's call is answered while the list is still held, so the wait for the songs happens in
  // the flow and not in the command.
  ASSERT_TRUE(f.s.shell.invoke("main", "desktop_close_ready", {{"token", attempt}})->wait());
  ASSERT_TRUE(f.until([&] {
    // Each poll moves the clock by one second, so the 64 seconds pass in about as many polls and
    // not in real time.
    f.clock->advance(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    return f.lifecycle().phase() != Phase::Preparing;
  }));
  held.reset();
  ASSERT_TRUE(f.until([&] { return f.lifecycle().phase() == Phase::Ready; }));
  EXPECT_EQ(failure_in(f.qa.path), closing::text::song_opening);
}

// The flow over a handle whose control side is the test, so the closing save
// is asked for and then answered late, or never. The status is a playing
// session's, so the page is asked first.
struct Unanswered {
  Unanswered() {
    auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(16);
    visuals = std::move(visual_tx);
    auto [handle, in] = vorn_native_window::session::Handle::make(life::Lifecycle::make(), std::move(visual_rx));
    inbox.emplace(std::move(in));
    // The status is set here because the handle is moved into the desktop further down. A running
    // session with a host counts as playing, which makes the flow ask the page before it saves.
    handle.shared()->status.update([](vorn_native_window::session::Status& st) {
      st.running = true;
      st.host.emplace();
    });
    songs = vorn_desktop::songs::State::start(data.path);
    shell.states().manage(songs);
    desktop = std::make_shared<vorn_desktop::Desktop>(std::move(handle), data.path);
    desktop->runtime = runtime;
    desktop->qa_dir = qa.path;
    desktop->frontend_wait = std::chrono::seconds(60);
    shell.states().manage(desktop);
    EXPECT_TRUE(shell.start(vorn_desktop_test::main_window_context()));
    vorn_desktop::main::install(shell, runtime);
    vorn_desktop::main::install_hooks(shell, vorn_desktop::background::Mode::Front);
  }
  ~Unanswered() { runtime.reset(); }

  // The closing save's reply, once the flow has asked for it.
  std::optional<vorn_native_window::session::Reply<void>> save_asked() {
    // Stays empty if no save arrives before the polling gives up, so callers must check it.
    // Main-thread jobs are not run here.
    std::optional<vorn_native_window::session::Reply<void>> out;
    (void)eventually([&] {
      // Commands queued ahead of the save are taken out and dropped. The reply is moved out of the
      // command, so the caller decides when it is answered or destroyed.
      while (auto received = inbox->try_receive()) {
        if (auto* save = std::get_if<vorn_native_window::session::command::Save>(&received->command)) {
          out.emplace(std::move(save->reply));
          return true;
        }
      }
      return false;
    });
    return out;
  }
  template <class F>
  bool until(F ready) {
    return eventually([&] {
      shell.run_main_jobs();
      return ready();
    });
  }
  std::vector<std::string> stages() const { return stages_in(qa.path); }
  life::Lifecycle& lifecycle() { return desktop->lifecycle(); }

  vorn_test::TempFolder data;
  vorn_test::TempFolder qa;
  vorn_native_window::view::visuals::Sender visuals;
  std::optional<vorn_native_window::session::Inbox> inbox;
  std::shared_ptr<vorn_desktop::songs::State> songs;
  std::shared_ptr<vorn_desktop::Desktop> desktop;
  vorn_test::FakeShell shell;
  std::shared_ptr<vorn_test::ManualClock> clock = std::make_shared<vorn_test::ManualClock>();
  std::shared_ptr<vorn_platform::tasks::Runtime> runtime = std::make_shared<vorn_platform::tasks::Runtime>(
      2, [this](std::function<void()> job) { shell.run_on_main(std::move(job)); }, clock);
};

TEST(CloseFlow, ASaveWithNoAnswerWithinTenSecondsFailsAndItsLateAnswerChangesNothing) {
  for (const bool drop_reply : {false, true}) {
    SCOPED_TRACE(drop_reply ? "the session drops the reply" : "the session never answers");
    Unanswered f;
    f.shell.answer_message(2);
    closing::request(f.shell, Intent::Quit);
    const auto attempt = f.lifecycle().close_request();
    ASSERT_TRUE(attempt);
    ASSERT_TRUE(f.shell.invoke("main", "desktop_close_ready", {{"token", *attempt}})->wait());
    auto reply = f.save_asked();
    ASSERT_TRUE(reply);
    ASSERT_EQ(f.lifecycle().phase(), Phase::Saving);
    // Destroying the reply ends the wait at once, with no clock movement, and leads to the same
    // stages and failure text as the timeout.
    if (drop_reply) {
      reply.reset();
    } else {
      // The timer must be waiting on the clock before time is moved. An earlier advance would not
      // count towards its ten seconds, and the 9 + 1 seconds below would fall short.
      ASSERT_TRUE(eventually([&] { return f.clock->waiting() > 0; }));
      f.clock->advance(std::chrono::nanoseconds(std::chrono::seconds(9)).count());
      // The pause is real time, giving a timeout that fired too early the chance to show itself
      // before the phase is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(f.lifecycle().phase(), Phase::Saving) << "the save was given up before 10 s";
      f.clock->advance(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    }
    ASSERT_TRUE(f.until([&] { return f.lifecycle().phase() == Phase::Ready; }));
    EXPECT_EQ(f.stages(), (std::vector<std::string>{"requested", "frontend-flushed", "save-failed", "kept-open"}));
    EXPECT_EQ(failure_in(f.qa.path), closing::text::save_incomplete);
    bool shown = false;
    for (const auto& entry : f.shell.log()) {
      // The dialog's text is the failure reason followed directly by the common tail, so the two
      // are searched for as one string.
      shown |= entry.find(std::string(closing::text::save_incomplete) + std::string(closing::text::dialog_tail)) !=
               std::string::npos;
    }
    EXPECT_TRUE(shown);
    // The answer that comes after all is nobody's to carry out.
    if (reply) {
      (void)reply->offer({});
      // Any job caused by the late answer runs here, before the checks. A successful save must not
      // revive the quit after the user kept the window open.
      f.shell.run_main_jobs();
      EXPECT_EQ(f.lifecycle().phase(), Phase::Ready);
      EXPECT_EQ(f.stages().back(), "kept-open");
      EXPECT_FALSE(f.shell.exit_status());
    }
  }
}

TEST(CloseFlow, AQuitOnceTheCloseIsAllowedGoesThroughWithoutASecondFlow) {
  Unanswered f;
  // The request goes straight to the lifecycle and not through closing::request, so no stage is
  // written and an empty trace later proves that no flow began.
  const auto asked = f.lifecycle().request_close(Intent::Window);
  ASSERT_TRUE(f.lifecycle().allow(std::get<life::requested::Accepted>(asked).request));
  auto quit = f.shell.run_event(vorn_platform::shell::run_event::ExitRequested{});
  // An exit request that is not held is one the shell may carry out. Holding it here would start a
  // second close.
  EXPECT_FALSE(std::get<vorn_platform::shell::run_event::ExitRequested>(quit).held);
  EXPECT_TRUE(f.stages().empty());
  EXPECT_EQ(f.lifecycle().phase(), Phase::Draining);
}

vorn_platform::shell::WindowSpec spec(std::string label) {
  vorn_platform::shell::WindowSpec out;
  out.label = std::move(label);
  out.url = "panel.html";
  return out;
}

TEST(WindowEvents, AMainReloadCancelsTheLoadAndOtherPagesChangeNothing) {
  Flow f;
  auto panel = f.s.shell.build_window(spec("panel-mixer"));
  ASSERT_TRUE(panel);
  // The generation identifies this reservation. It stays current through the panel's load start
  // and main's load finish, and main's load start alone cancels it.
  const auto generation = f.s.handle().reserve_loop_load("song-a");
  ASSERT_TRUE(generation) << generation.error();
  f.s.shell.page_load("panel-mixer", {vorn_platform::shell::PageLoad::Phase::started, "panel.html"});
  f.s.shell.page_load("main", {vorn_platform::shell::PageLoad::Phase::finished, "index.html"});
  EXPECT_TRUE(f.s.handle().current_loop_load(*generation));
  f.s.shell.page_load("main", {vorn_platform::shell::PageLoad::Phase::started, "index.html"});
  EXPECT_FALSE(f.s.handle().current_loop_load(*generation));
  EXPECT_FALSE(std::filesystem::exists(f.qa.path / closing::trace_file));
}

TEST(WindowEvents, AMainLoadStartReleasesThePlayerAndStopsTheTransportAndAPanelsDoesNothing) {
  Unanswered f;
  ASSERT_TRUE(f.shell.build_window(spec("panel-mixer")));
  const auto& release = f.desktop->handle.shared()->release_player;
  // Each call empties the queue, so it reports just the commands sent since the previous call.
  const auto queued = [&] {
    std::vector<std::string> names;
    while (auto received = f.inbox->try_receive()) {
      names.emplace_back(vorn_native_window::session::name(received->command));
    }
    return names;
  };
  f.shell.page_load("panel-mixer", {vorn_platform::shell::PageLoad::Phase::started, "panel.html"});
  f.shell.page_load("main", {vorn_platform::shell::PageLoad::Phase::finished, "index.html"});
  EXPECT_FALSE(release.load());
  EXPECT_TRUE(queued().empty());
  f.shell.page_load("main", {vorn_platform::shell::PageLoad::Phase::started, "index.html"});
  EXPECT_TRUE(release.load());
  EXPECT_EQ(queued(), (std::vector<std::string>{"Stop"}));
}

// A workflow with no close mode ends the run itself: the main window's end
// after its finish is no close flow, and the runner finds no close trace.
TEST(WindowEvents, AQaRunFinishedWithoutACloseModeLeavesNoCloseTrace) {
  Flow f;
  f.s.desktop->autorun = true;
  ASSERT_TRUE(f.s.call("desktop_qa_finish", {{"value", {{"ok", true}}}}));
  ASSERT_TRUE(f.s.shell.fake_window("main")->destroy());
  ASSERT_TRUE(f.until([&] { return f.s.shell.labels().empty(); }));
  // Destroying the main window during a close leaves a "window-closing" stage, as the next test
  // shows. Here no flow was under way, so not even the file may exist.
  EXPECT_FALSE(std::filesystem::exists(f.qa.path / closing::trace_file));
}

TEST(WindowEvents, TheFirstMainCloseIsHeldAndDestroyingMainClosesTheRest) {
  Flow f;
  f.s.desktop->frontend_wait = std::chrono::seconds(30);
  for (const char* label : {"panel-mixer", "video-out"}) {
    ASSERT_TRUE(f.s.shell.build_window(spec(label)));
  }
  f.s.shell.window_event("main", vorn_platform::shell::window_event::CloseRequested{});
  // The second close request joins the waiting attempt: the window is held again and the trace
  // keeps its single "requested".
  f.s.shell.window_event("main", vorn_platform::shell::window_event::CloseRequested{});
  ASSERT_TRUE(f.s.shell.fake_window("main")->alive());
  EXPECT_EQ(f.lifecycle().phase(), Phase::Preparing);
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"requested"}));
  // Destroying the window skips the close request, so nothing can hold it. The panel and the video
  // window must then close too, or the label list would never become empty.
  ASSERT_TRUE(f.s.shell.fake_window("main")->destroy());
  ASSERT_TRUE(f.until([&] { return f.s.shell.labels().empty(); }));
  EXPECT_EQ(f.stages().back(), "window-closing");
  // The phase may move on between polls, so any phase ordered at or after Draining is accepted.
  EXPECT_TRUE(eventually([&] { return f.lifecycle().phase() >= Phase::Draining; }));
}

}  // namespace
