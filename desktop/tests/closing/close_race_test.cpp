// A close raced from every side at once, on the real session: the main
// thread polls, acknowledges, and sends window and quit events; page calls
// run on the runtime's pool; a dialog's answers and late failure reports come
// from a thread of their own. The close must still end, every page call must
// get one of its sentences (and none may be let through once the close was
// allowed), and the trace must stay whole records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "desktop-protocol/src/message/message.h"
#include "desktop/src/closing/closing.h"
#include "desktop/src/command.h"
#include "desktop/src/main/handlers.h"
#include "desktop/src/request.h"
#include "desktop/tests/support/session.h"

namespace {

namespace json = vorn_base::json;
namespace closing = vorn_desktop::closing;
namespace life = vorn_native_window::view::lifecycle;
namespace shell = vorn_platform::shell;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
using life::Phase;

const std::set<std::string>& page_sentences() {
  static const std::set<std::string> texts{
      std::string(vorn_desktop::text::saving_before_closing),
      std::string(session::text::closing),
      std::string(session::text::closed),
      std::string(session::text::skipped),
      std::string(session::text::busy),
      std::string(vorn_desktop::text::closing),
      std::string(vorn_desktop::text::audio_stopped),
      std::string(vorn_desktop::text::still_loading),
  };
  return texts;
}

TEST(CloseRace, AcknowledgementsDecisionsWindowEventsAndCommandsRaceThroughAClose) {
  vorn_desktop_test::Session s;
  vorn_test::TempFolder qa;
  auto runtime = std::make_shared<vorn_platform::tasks::Runtime>(
      4, [&s](std::function<void()> job) { s.shell.run_on_main(std::move(job)); });
  s.desktop->runtime = runtime;
  s.desktop->qa_dir = qa.path;
  s.desktop->frontend_wait = std::chrono::milliseconds(50);
  vorn_desktop::main::install_hooks(s.shell, vorn_desktop::background::Mode::Front);
  shell::WindowSpec panel;
  panel.label = "panel-mixer";
  panel.url = "panel.html";
  ASSERT_TRUE(s.shell.build_window(panel));
  auto& lifecycle = s.desktop->lifecycle();

  std::atomic<bool> pages_stop{false};
  std::atomic<bool> answers_stop{false};
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  const auto fault = [&](std::string text) {
    std::lock_guard lock(faults_mutex);
    faults.push_back(std::move(text));
  };

  // The page: notes, releases and a tempo, each a task of the runtime.
  const std::vector<std::string> messages{R"({"type":"on","midi":64,"velocity":0.5,"age":3})",
                                          R"({"type":"off","midi":64})", R"({"type":"release"})",
                                          R"({"type":"tempo","bpm":101})", R"({"type":"ensure"})"};
  std::vector<std::thread> pages;
  for (int p = 0; p < 3; ++p) {
    pages.emplace_back([&, p] {
      for (std::size_t i = static_cast<std::size_t>(p); !pages_stop.load(); ++i) {
        const auto& text = messages[i % messages.size()];
        auto message = protocol::Message::read(*json::parse(text));
        const Phase before = lifecycle.phase();
        auto answer =
            runtime->wait(vorn_desktop::desktop_command(*runtime, s.desktop, s.songs, 47, std::move(*message)));
        if (answer && !answer->is_null()) fault(text + " answered " + json::dump(*answer));
        if (!answer && !page_sentences().contains(answer.error())) fault(text + " refused: " + answer.error());
        if (answer && before >= Phase::Draining) fault(text + " went through after the close was allowed");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // The dialog's answers, and failure reports that come late or early.
  std::thread answers([&] {
    const std::vector<std::string_view> words{"retry", "keepOpen", "Retry", "retry"};
    for (std::size_t i = 0; !answers_stop.load(); ++i) {
      if (const auto pending = lifecycle.close_request()) {
        closing::failed(s.shell, *pending, i % 2 ? Phase::Preparing : Phase::Saving, "Raced.");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)closing::decide(s.shell, words[i % words.size()]);
    }
  });

  const auto main_alive = [&] {
    auto main = s.shell.fake_window("main");
    return main && main->alive();
  };
  const auto ended = [&] { return s.shell.exit_status().has_value() || !main_alive(); };
  const auto started = std::chrono::steady_clock::now();
  const auto racing = std::chrono::milliseconds(600);
  for (int round = 0; !ended(); ++round) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_LT(elapsed, std::chrono::seconds(120)) << "the close never ended";
    if (elapsed > racing) answers_stop = true;
    s.shell.run_main_jobs();
    // The page's poll, and its acknowledgement from the main window and,
    // ignored, from a panel.
    auto events = s.call("desktop_events");
    if (events && events->contains("closeRequest") && (*events)["closeRequest"].is_number()) {
      const auto token = (*events)["closeRequest"];
      (void)s.shell.invoke("main", "desktop_close_ready", {{"token", token}})->wait();
      if (main_alive()) (void)s.shell.invoke("panel-mixer", "desktop_close_ready", {{"token", token}})->wait();
    }
    switch (round % 6) {
      case 0:
        if (main_alive()) s.shell.window_event("main", shell::window_event::CloseRequested{});
        break;
      case 1:
        if (main_alive()) s.shell.window_event("main", shell::window_event::Focused{false});
        break;
      case 2:
        s.shell.window_event("panel-mixer", shell::window_event::Moved{{40, 50}});
        break;
      case 3:
        (void)s.shell.run_event(shell::run_event::ExitRequested{});
        break;
      default:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  answers_stop = true;
  answers.join();
  // Calls made once the close is allowed are refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pages_stop = true;
  for (auto& t : pages) t.join();
  s.shell.run_main_jobs();
  runtime.reset();

  EXPECT_GE(lifecycle.phase(), Phase::Draining);
  for (const auto& f : faults) ADD_FAILURE() << f;
  std::ifstream in(qa.path / closing::trace_file);
  std::size_t records = 0;
  for (std::string line; std::getline(in, line); ++records) {
    const auto record = json::parse(line);
    ASSERT_TRUE(record && record->is_object()) << line;
    EXPECT_EQ(record->size(), 9u) << line;
  }
  EXPECT_GT(records, 2u);
}

}  // namespace
