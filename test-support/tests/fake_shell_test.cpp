/*
 * Exercises the fake shell from both sides: as a page that invokes commands, and as a host that
 * answers through hooks. A call that the shell does not refuse by itself reaches the `commands`
 * hook and settles through its resolver, possibly on a pool thread, so the tests wait on the
 * returned call before they read its answer. A close asked for from another thread stays queued
 * until the test runs the main jobs itself. Every test starts its own shell from the same
 * one-window context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/src/shell/args.h"
#include "platform/src/tasks/runtime.h"
#include "test-support/src/shell/fake_shell.h"

namespace {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
using vorn_platform::tasks::Job;
using vorn_platform::tasks::Runtime;
using vorn_test::FakeShell;

shell::Context context_with_main() {
  shell::Context context;
  context.identity.product_name = "VORN";
  shell::WindowSpec main;
  main.label = "main";
  main.url = "index.html?desktop=1";
  main.created_at_start = true;
  context.windows.push_back(main);
  // One command for one window label. The refusals tested below rest on this list staying that
  // short: another window and `dialog_open` are both left out of it.
  context.security.allowed = {{std::string(shell::commands::move_window), {"main"}, true}};
  return context;
}

// The handler a host registers: `stub_echo` runs as a job that answers from
// the pool with its arguments and the caller's label; `desktop_state` reads
// its argument on the main thread; every other name is declined.
struct Host {
  FakeShell& shell;
  Runtime runtime{2};

  bool handle(shell::Invocation& call) {
    if (call.name == "stub_echo") {
      // The job's inputs are parameters, not captures: a coroutine frame keeps its own parameters,
      // while the lambda object is a temporary gone at the end of this statement, so a captured
      // value could dangle once the job runs on the pool.
      runtime.spawn([](json::Value args, std::string label, shell::Resolver resolver) -> Job<void> {
        json::Value out = args;
        out["label"] = label;
        resolver.resolve(std::move(out));
        co_return;
      }(call.args, call.label, std::move(call.resolver)));
      return true;
    }
    if (call.name == "desktop_state") {
      const shell::Args args(call.args, call.name);
      auto after = args.u64("afterRevision");
      // A bad argument still counts as handled: the call is rejected with the reader's text and
      // the method returns true, as it does after a good one.
      if (!after) {
        call.resolver.reject(after.error());
      } else {
        call.resolver.resolve(json::Value(*after));
      }
      return true;
    }
    // Declining leaves the resolver untouched, so the shell can give the "not found" answer.
    return false;
  }
};

TEST(FakeShell, PageCallsReachTheHandlerAndAnswerOnce) {
  FakeShell fake;
  Host host{fake};
  fake.hooks().commands = [&](shell::Invocation& call) { return host.handle(call); };
  ASSERT_TRUE(fake.start(context_with_main()));
  EXPECT_EQ(fake.labels(), (std::vector<std::string>{"main"}));

  auto echo = fake.invoke("panel-mixer", "stub_echo", json::parse(R"({"n":1})").value());
  const auto answer = echo->wait();
  // `wait` yields two layers: the outer says whether an answer came, the inner whether it is a
  // value or an error text.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(json::dump(**answer), R"({"n":1,"label":"panel-mixer"})");

  // The capital E makes this another name: the host compares with case, so it declines.
  auto unknown = fake.invoke("main", "stub_Echo");
  ASSERT_TRUE(unknown->wait());
  EXPECT_EQ(unknown->wait()->error(), "Command stub_Echo not found");

  auto state = fake.invoke("main", "desktop_state");
  EXPECT_EQ(state->wait()->error(),
            "invalid args `afterRevision` for command `desktop_state`: command desktop_state missing required key "
            "afterRevision");

  // Every call got exactly one answer.
  for (const auto& call : {echo, unknown, state}) {
    // `stub_echo` is answered by a job on another thread, so the list is read under the call's own
    // lock.
    std::lock_guard lock(call->mutex);
    EXPECT_EQ(call->answers.size(), 1u);
  }
}

TEST(FakeShell, WindowCommandsPassOnlyForTheMainWindowsOwnPage) {
  FakeShell fake;
  ASSERT_TRUE(fake.start(context_with_main()));
  // The dereferenced answer is tested for success or refusal, not for the value it carries.
  EXPECT_TRUE(*fake.invoke("main", shell::commands::move_window)->wait());
  EXPECT_FALSE(*fake.invoke("panel-mixer", shell::commands::move_window)->wait());
  EXPECT_FALSE(*fake.invoke("main", shell::commands::dialog_open)->wait());
  // Label and command stay as in the first call; the changed page alone turns the answer into a
  // refusal.
  fake.fake_window("main")->set_page("http://127.0.0.1:8000/");
  EXPECT_FALSE(*fake.invoke("main", shell::commands::move_window)->wait());
  // No `commands` hook is set in this test, yet the text says "not allowed" and not "not found":
  // the page is judged before a missing handler is reported.
  EXPECT_EQ(fake.invoke("main", "desktop_command")->wait()->error(),
            "Command desktop_command not allowed for window main showing a page outside the application");
}

TEST(FakeShell, CloseRequestsCanBeHeldAndEventsComeBackOnTheMainThread) {
  FakeShell fake;
  std::vector<std::string> seen;
  bool hold = true;
  fake.hooks().window_event = [&](shell::Window& w, shell::WindowEvent& e) {
    // `get_if` points into the event the shell passed by reference, so `hold` acts on that event
    // and not on a copy.
    if (auto* close = std::get_if<shell::window_event::CloseRequested>(&e)) {
      seen.push_back("close " + w.label());
      if (hold) close->hold();
    } else if (std::holds_alternative<shell::window_event::Destroyed>(e)) {
      seen.push_back("destroyed " + w.label());
    }
  };
  fake.hooks().run_event = [&](shell::Shell&, shell::RunEvent& e) {
    if (auto* exit = std::get_if<shell::run_event::ExitRequested>(&e)) {
      seen.push_back("exit requested " + std::to_string(exit->status.value_or(-1)));
    } else if (auto* done = std::get_if<shell::run_event::Exit>(&e)) {
      seen.push_back("exit " + std::to_string(done->status));
    }
  };
  ASSERT_TRUE(fake.start(context_with_main()));
  fake.window_event("main", shell::window_event::CloseRequested{});
  EXPECT_TRUE(fake.window("main"));
  hold = false;
  // A close from another thread waits for the main thread's turn.
  std::thread([&] { (void)fake.window("main")->close(); }).join();
  // The thread has been joined, so `close` returned without waiting for the main thread, and the
  // window stands until the queued job runs.
  EXPECT_TRUE(fake.window("main"));
  EXPECT_EQ(fake.run_main_jobs(), 1u);
  EXPECT_FALSE(fake.window("main"));
  EXPECT_FALSE(fake.fake_window("main"));
  fake.exit(3);
  // The first "close main" is the held request, the second the one let through, which goes on to
  // "destroyed main"; `exit(3)` then raises its request and the exit itself with the same status.
  EXPECT_EQ(seen, (std::vector<std::string>{"close main", "close main", "destroyed main", "exit requested 3", "exit 3"}));
  EXPECT_EQ(fake.exit_status(), 3);
}

TEST(FakeShell, ScriptedAnswersAreTakenInOrderThenDismiss) {
  FakeShell fake;
  ASSERT_TRUE(fake.start(context_with_main()));
  fake.answer_message(1);
  fake.answer_popup("output-2");
  fake.answer_save(std::filesystem::path("/tmp/song.vornsong"));
  EXPECT_EQ(fake.message({"Delete?", "Really", shell::Level::warning, {"Keep", "Delete"}, "main"}).value(), 1u);
  // The scripted message is used up, so this one is dismissed; it does not take the popup's answer
  // that still waits.
  EXPECT_EQ(fake.message({}).value(), std::nullopt);
  EXPECT_EQ(fake.popup("main", {shell::MenuItem{"output-2", "Out 2", {}, true}}, {10, 20}).value(), "output-2");
  EXPECT_EQ(fake.popup("main", {}, {0, 0}).value(), std::nullopt);
  // An unknown window is an error, unlike a dismissal, which succeeds with nothing chosen.
  EXPECT_FALSE(fake.popup("gone", {}, {0, 0}));
  EXPECT_EQ(fake.save_panel({}).value(), std::filesystem::path("/tmp/song.vornsong"));
  EXPECT_TRUE(fake.open_panel({}).value().empty());
  const auto log = fake.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "message Delete?: Really -> 1"), log.end());
}

TEST(FakeShell, MenuItemsAreFoundByIdAndEachWindowHasOneHandler) {
  FakeShell fake;
  ASSERT_TRUE(fake.start(context_with_main()));
  shell::MenuSpec menu;
  menu.menus.push_back({"VORN",
                        {shell::MenuItem{"settings", "Settings…", "CmdOrCtrl+Comma", true},
                         shell::StandardItem{shell::Standard::separator},
                         shell::Submenu{"Click", {shell::CheckItem{"click", "Click", {}, true, false}}}}});
  ASSERT_TRUE(fake.set_menu(menu));
  EXPECT_TRUE(fake.set_menu_enabled("settings", false));
  // `click` sits inside a submenu, so the search by id has to descend.
  EXPECT_TRUE(fake.set_menu_checked("click", true));
  EXPECT_FALSE(fake.set_menu_checked("settings", true)) << "a plain item has no check mark";
  EXPECT_FALSE(fake.set_menu_enabled("nothing", true));
  EXPECT_FALSE(std::get<shell::MenuItem>(fake.menu().menus[0].entries[0]).enabled);

  std::vector<std::string> heard;
  fake.hooks().menu = [&](shell::Shell&, std::string_view id) { heard.push_back("app " + std::string(id)); };
  auto main = fake.window("main");
  main->on_menu([&](shell::Window&, std::string_view id) { heard.push_back("first " + std::string(id)); });
  main->on_menu([&](shell::Window&, std::string_view id) { heard.push_back("second " + std::string(id)); });
  // `settings` was disabled above and is still delivered: `choose_menu` does not stop at the
  // enabled flag. The application's hook hears it first, then the window's handler, which the
  // second `on_menu` replaced.
  fake.choose_menu("settings", "main");
  EXPECT_EQ(heard, (std::vector<std::string>{"app settings", "second settings"}));
}

}  // namespace
