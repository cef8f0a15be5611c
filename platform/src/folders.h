// The data folder both programs share, following the XDG base directories:
// the desktop app keeps its records and songs there and the tool server
// reads them. The one-argument forms read the process environment; the
// others take the variables' values, for callers that carry an environment
// of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vorn_platform {

// XDG_DATA_HOME when it is an absolute path, else `home`/.local/share.
std::filesystem::path data_home(const std::filesystem::path& home, std::optional<std::string_view> xdg_data_home);
std::filesystem::path data_home(const std::filesystem::path& home);
// VORN_DESKTOP_DATA_DIR when not empty, else data_home/VORN.
std::filesystem::path data_folder(const std::filesystem::path& home, std::optional<std::string_view> chosen,
                                  std::optional<std::string_view> xdg_data_home);
std::filesystem::path data_folder(const std::filesystem::path& home);
// $HOME, when set and not empty.
std::optional<std::filesystem::path> home_folder();

}  // namespace vorn_platform
