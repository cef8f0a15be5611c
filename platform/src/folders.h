// The data folder both programs share, following the XDG base directories:
// the desktop app keeps its records and songs there and the tool server
// reads them. Reads the environment; call from start-up, not from threads
// that change it.
#pragma once

#include <filesystem>
#include <optional>

namespace vorn_platform {

// $XDG_DATA_HOME when it is an absolute path, else `home`/.local/share.
std::filesystem::path data_home(const std::filesystem::path& home);
// VORN_DESKTOP_DATA_DIR when set and not empty, else data_home(home)/VORN.
std::filesystem::path data_folder(const std::filesystem::path& home);
// $HOME, when set and not empty.
std::optional<std::filesystem::path> home_folder();

}  // namespace vorn_platform
