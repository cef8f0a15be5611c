// The desktop as start-up builds it, around a real session thread on the
// virtual audio device in a temporary data folder, seen through the fake
// shell: the managed `Desktop`, the menu bar and the command dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/src/desktop.h"
#include "desktop/src/export/video.h"
#include "desktop/src/library/library.h"
#include "desktop/src/main/table.h"
#include "desktop/src/menu/menu.h"
#include "desktop/src/songs/songs.h"
#include "native-window/src/session/worker.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/clock.h"
#include "platform/src/midi/bus.h"
#include "platform/src/tasks/runtime.h"
#include "test-support/src/shell/fake_shell.h"
#include "test-support/src/temp_folder.h"

namespace vorn_desktop_test {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;

// Waits on a condition with a generous bound, never on a guess of time.
template <class F>
bool eventually(F ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline const vorn_platform::SchedulingCalls& granting() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

inline shell::Context main_window_context() {
  shell::Context context;
  context.identity.product_name = "VORN";
  shell::WindowSpec main;
  main.label = "main";
  main.url = "index.html?desktop=1";
  main.created_at_start = true;
  context.windows.push_back(main);
  return context;
}

struct Session {
  // `open` asks for the device at once, as the page's first message does;
  // `layer` is the device layer, the virtual one unless a test wraps it;
  // `callback_clock`, when given, is what the output callback measures its
  // work by, and must outlive the session; `with_library` attaches the
  // instrument library of the data folder, as start-up does, and gives the
  // desktop its catalog; `hard_mute` starts the session silenced for good, as
  // a silent automation run does.
  explicit Session(bool open = true, std::shared_ptr<vorn_platform::audio::Backend> layer = {},
                   const vorn_platform::Clock* callback_clock = nullptr, bool with_library = false,
                   bool hard_mute = false) {
    start.hard_mute = hard_mute;
    start.device.layer = layer ? std::move(layer)
                               : std::make_shared<vorn_platform::audio::VirtualBackend>(
                                     vorn_platform::audio::SinkOpener{}, granting());
    start.device.callback_clock = callback_clock;
    start.midi = &bus;
    start.score.tempo = 120.0;
    start.data_dir = data.path;
    // Start-up opens the song list before the session thread starts.
    songs = vorn_desktop::songs::State::start(data.path);
    shell.states().manage(songs);
    shell.states().manage(films);
    std::optional<vorn_native_window::view::library::Catalog> catalog;
    if (with_library) {
      auto library = vorn_desktop::library::start(data.path);
      EXPECT_TRUE(library);
      if (library) {
        catalog = library->catalog();
        std::move(*library).hand_to(start);
      }
    }
    auto spawned = vorn_native_window::session::Worker::spawn_owned(start);
    EXPECT_TRUE(spawned) << spawned.error();
    worker.emplace(std::move(*spawned));
    desktop = std::make_shared<vorn_desktop::Desktop>(worker->handle(), data.path);
    desktop->catalog = std::move(catalog);
    shell.states().manage(desktop);
    EXPECT_TRUE(shell.start(main_window_context()));
    auto built = vorn_desktop::menu::build(shell, "VORN");
    EXPECT_TRUE(built);
    if (built) desktop->menu = *built;
    vorn_desktop::main::install(shell, runtime);
    if (open) {
      EXPECT_TRUE(worker->handle().try_send(vorn_native_window::session::command::OpenDevice{}));
      EXPECT_TRUE(eventually([&] { return worker->handle().snapshot().host.has_value(); }));
    }
    shell.clear_log();
  }
  ~Session() {
    worker->handle().close();
    (void)worker->join();
  }

  // One call from a window, answered at once or within the bound.
  shell::Answer call(std::string_view name, json::Value args = json::Value::object(),
                     std::string_view window = "main") {
    auto pending = shell.invoke(window, name, std::move(args));
    auto answer = pending->wait(std::chrono::seconds(30));
    EXPECT_TRUE(answer.has_value()) << name << " gave no answer";
    if (!answer) return std::unexpected(std::string("no answer"));
    return *answer;
  }

  const vorn_native_window::session::Handle& handle() const { return worker->handle(); }

  vorn_test::TempFolder data;
  vorn_platform::midi::Bus bus;
  vorn_native_window::session::Start start;
  std::optional<vorn_native_window::session::Worker> worker;
  std::shared_ptr<vorn_desktop::Desktop> desktop;
  std::shared_ptr<vorn_desktop::songs::State> songs;
  std::shared_ptr<vorn_desktop::exports::video::Films> films = std::make_shared<vorn_desktop::exports::video::Films>();
  vorn_test::FakeShell shell;
  std::shared_ptr<vorn_platform::tasks::Runtime> runtime = std::make_shared<vorn_platform::tasks::Runtime>(2);
};

// The device is open; the stored session settles a moment later.
inline bool settled(Session& s) {
  return eventually([&] {
    const auto now = s.handle().snapshot();
    return now.running && !now.storage.loading && now.host &&
           s.desktop->lifecycle().phase() == vorn_native_window::view::lifecycle::Phase::Ready;
  });
}

// Plays `document` (a saved song's value) as the page loads a song, once
// the session has settled.
inline ::testing::AssertionResult load_song(Session& s, const json::Value& document) {
  if (!settled(s)) return ::testing::AssertionFailure() << "the session never settled";
  const auto status = s.handle().snapshot();
  const auto revision = status.host && status.host->loop ? status.host->loop->revision : 0;
  const auto settings = status.host ? status.host->settings_revision : 0;
  json::Value message{{"type", "loadLoop"},
                      {"requestId", "fixture"},
                      {"guard", json::Value::array({revision, settings})},
                      {"tempo", 120},
                      {"document", document}};
  const auto loaded = s.call("desktop_command", {{"version", 47}, {"message", message}});
  if (!loaded) return ::testing::AssertionFailure() << loaded.error();
  const bool playing = eventually([&] {
    const auto now = s.handle().snapshot();
    return now.host && now.host->loop && now.host->loop->document && *now.host->loop->document &&
           (*now.host->loop->document)->length > 0 && !now.storage.loading;
  });
  if (!playing) return ::testing::AssertionFailure() << "the song never played";
  return ::testing::AssertionSuccess();
}

}  // namespace vorn_desktop_test
