/*
 * Picks the data folder and private temporary folders from environment variables, with fixed
 * fallbacks. The short forms read the environment through one helper that treats an empty variable
 * as unset, then hand the values to the longer forms, which read no environment themselves.
 * Creating a private folder first chooses a base, then lets the system make a uniquely named
 * folder in it.
 */
#include "platform/src/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn_platform {

namespace {

// The view points into the environment itself, so use or copy it before the variable is changed.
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
  // Unlike XDG_DATA_HOME, this value is taken even when relative.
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

std::filesystem::path private_base() {
  if (auto runtime = variable("XDG_RUNTIME_DIR")) {
    const std::filesystem::path p(*runtime);
    struct stat st{};
    // lstat does not follow a symbolic link, so a link fails the folder test. Mode 0700 passes;
    // 0750 leaves 050 under the mask and falls through to TMPDIR.
    if (p.is_absolute() && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      return p;
  }
  if (auto tmp = variable("TMPDIR")) {
    const std::filesystem::path p(*tmp);
    if (p.is_absolute()) return p;
  }
  return "/tmp";
}

vorn_base::Result<std::filesystem::path> private_folder(std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
  std::string pattern = (private_base() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  return std::filesystem::path(pattern);
}

}  // namespace vorn_platform
