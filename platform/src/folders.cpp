#include "platform/src/folders.h"

#include <cstdlib>

namespace vorn_platform {

namespace {

std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path data_home(const std::filesystem::path& home) {
  // The specification ignores a relative value: it would name a folder that
  // moves with the working directory.
  if (auto xdg = variable("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg;
  return home / ".local" / "share";
}

std::filesystem::path data_folder(const std::filesystem::path& home) {
  if (auto chosen = variable("VORN_DESKTOP_DATA_DIR")) return *chosen;
  return data_home(home) / "VORN";
}

std::optional<std::filesystem::path> home_folder() { return variable("HOME"); }

}  // namespace vorn_platform
