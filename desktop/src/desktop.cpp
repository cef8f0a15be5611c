/*
 * Builds and tears down the application state, hands out its worker and song engine, and reads
 * environment switches.
 */
#include "desktop/src/desktop.h"

#include <cstdlib>

#include "native-window/src/session/worker.h"


namespace vorn_desktop {

// `library_root` copies `data_dir`, not the moved-from `data`; this relies on `data_dir` being
// declared first.
Desktop::Desktop(vorn_native_window::session::Handle session, std::filesystem::path data)
    : handle(std::move(session)), data_dir(std::move(data)), library_root(data_dir) {}

Desktop::~Desktop() = default;

vorn_native_window::session::SongEngine Desktop::song_engine() const {
  std::optional<std::filesystem::path> library;
  if (catalog) library = library_root;
  return vorn_native_window::session::SongEngine(handle, std::move(library));
}

}  // namespace vorn_desktop

namespace vorn_desktop {

// The slot is left null, so a second call returns null.
std::unique_ptr<vorn_native_window::session::Worker> Desktop::take_worker() {
  std::lock_guard lock(worker_mutex);
  return std::move(worker);
}

}  // namespace vorn_desktop

namespace vorn_desktop {

Switches process_switches() {
  return [](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a view does not promise. A variable set to nothing
    // gives an empty string, not none.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vorn_desktop
