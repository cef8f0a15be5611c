// The data folder both programs share, following the XDG base directories:
// the desktop app keeps its records and songs there and the tool server
// reads them. The one-argument forms read the process environment; the
// others take the variables' values, for callers that carry an environment
// of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"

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

// Where a process keeps folders no other user may see: $XDG_RUNTIME_DIR when
// it is an absolute path to a folder of this user closed to others, else
// $TMPDIR when absolute, else the system's temporary folder.
std::filesystem::path private_base();
// A new folder, mode 0700, named `prefix` and six random characters in
// `private_base()`; a taken name is never used (mkdtemp). The error is the
// system's description.
vorn_base::Result<std::filesystem::path> private_folder(std::string_view prefix);

}  // namespace vorn_platform
