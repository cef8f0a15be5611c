#include "desktop/src/desktop.h"

#include <cstdlib>


namespace vorn_desktop {

vorn_native_window::session::SongEngine Desktop::song_engine() const {
  std::optional<std::filesystem::path> library;
  if (catalog) library = library_root;
  return vorn_native_window::session::SongEngine(handle, std::move(library));
}

}  // namespace vorn_desktop

namespace vorn_desktop {

std::optional<vorn_native_window::session::Worker> Desktop::take_worker() {
  std::optional<vorn_native_window::session::Worker> taken;
  std::lock_guard lock(worker_mutex);
  if (worker) {
    taken.emplace(std::move(*worker));
    worker.reset();
  }
  return taken;
}

}  // namespace vorn_desktop

namespace vorn_desktop {

Switches process_switches() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vorn_desktop
