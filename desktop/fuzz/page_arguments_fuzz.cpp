// Hands any JSON object as the arguments of every bound synchronous page
// command, from any window: each call gets exactly one answer. The library
// file commands, which run as tasks, get the same arguments with any bridge
// version 47 made 46, so that every argument is decoded but no panel or
// session wait is reached: each answers once, soon. The song file commands
// answer once too.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "desktop/src/desktop.h"
#include "desktop/src/main/table.h"
#include "desktop/src/menu/menu.h"
#include "desktop/src/songs/songs.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"
#include "test-support/src/shell/fake_shell.h"
#include "test-support/src/temp_folder.h"

namespace {
namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
using vorn_core::fuzz::require;

struct App {
  App() {
    auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(64);
    sender = std::move(visual_tx);
    auto [handle, in] = vorn_native_window::session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::make(),
                                                                  std::move(visual_rx));
    inbox.emplace(std::move(in));
    fake.states().manage(std::make_shared<vorn_desktop::Desktop>(handle, data.path));
    fake.states().manage(vorn_desktop::songs::State::start(data.path));
    shell::Context context;
    context.identity.product_name = "VORN";
    shell::WindowSpec main;
    main.label = "main";
    main.created_at_start = true;
    context.windows.push_back(main);
    (void)fake.start(std::move(context));
    (void)vorn_desktop::menu::build(fake, "VORN");
    vorn_desktop::main::install(fake, runtime);
  }
  vorn_test::TempFolder data;
  vorn_native_window::view::visuals::Sender sender;
  std::optional<vorn_native_window::session::Inbox> inbox;
  vorn_test::FakeShell fake;
  std::shared_ptr<vorn_platform::tasks::Runtime> runtime = std::make_shared<vorn_platform::tasks::Runtime>(1);
};

// The asynchronous rows of the library file commands.
constexpr std::array<std::string_view, 15> library_file_rows{
    "desktop_library_file_import",    "desktop_track_save_instrument",      "desktop_character_file_import",
    "desktop_character_file_export",  "desktop_chain_delete",               "desktop_chain_rename",
    "desktop_chain_file_import",      "desktop_chain_file_export",          "desktop_kit_file_import",
    "desktop_kit_file_export",        "desktop_instrument_delete_question", "desktop_instrument_delete",
    "desktop_instrument_file_import", "desktop_instrument_file_export",     "desktop_pick_drum_sound"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static App app;
  const auto args = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args || !json::is_object(*args)) return 0;
  for (const auto& row : vorn_desktop::main::rows()) {
    if (row.runs != vorn_desktop::main::Runs::sync || !row.bound()) continue;
    for (const std::string_view window : {"main", "panel-mixer"}) {
      auto call = app.fake.invoke(window, row.name, *args);
      std::lock_guard lock(call->mutex);
      require(call->answers.size() == 1, "a synchronous command answers once, at once");
    }
  }
  for (const std::string_view name : library_file_rows) {
    auto given = *args;
    if (const auto* v = json::find(given, "version"); v != nullptr && *v == json::Value(47)) given["version"] = 46;
    auto call = app.fake.invoke("main", name, std::move(given));
    require(call->wait(std::chrono::seconds(10)).has_value(), "a library file command answers");
    std::lock_guard lock(call->mutex);
    require(call->answers.size() == 1, "a library file command answers once");
  }
  // The song file commands, which answer once too: the session here never
  // starts, so each is refused after its arguments are read, before any
  // panel or file.
  for (const std::string_view name : {"desktop_song_file_save", "desktop_song_file_open", "desktop_midi_import"}) {
    auto call = app.fake.invoke("main", name, *args);
    require(call->wait(std::chrono::seconds(10)).has_value(), "a song file command answers");
    std::lock_guard lock(call->mutex);
    require(call->answers.size() == 1, "a song file command answers once");
  }
  app.fake.clear_log();
  return 0;
}
