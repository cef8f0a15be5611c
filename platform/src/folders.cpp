#include "platform/src/folders.h"

#include <cstdlib>

namespace vorn_platform {

namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::filesystem::path data_home(const std::filesystem::path& home, std::optional<std::string_view> xdg_data_home) {
  // A relative value is ignored, as the base directories ask: it would name
  // a folder that moves with the working directory.
  if (xdg_data_home && !xdg_data_home->empty()) {
    std::filesystem::path chosen(*xdg_data_home);
    if (chosen.is_absolute()) return chosen;
  }
  return home / ".local" / "share";
}

std::filesystem::path data_home(const std::filesystem::path& home) { return data_home(home, variable("XDG_DATA_HOME")); }

std::filesystem::path data_folder(const std::filesystem::path& home, std::optional<std::string_view> chosen,
                                  std::optional<std::string_view> xdg_data_home) {
  if (chosen && !chosen->empty()) return std::filesystem::path(*chosen);
  return data_home(home, xdg_data_home) / "VORN";
}

std::filesystem::path data_folder(const std::filesystem::path& home) {
  return data_folder(home, variable("VORN_DESKTOP_DATA_DIR"), variable("XDG_DATA_HOME"));
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = variable("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

}  // namespace vorn_platform
