// The application's version, one constant from the build (CMake's
// VORN_DESKTOP_VERSION): the shell's identity, the settings screen's "about",
// the bundle's release.json and the updater all read this one.
#pragma once

#include <string_view>

namespace vorn_desktop {

inline constexpr std::string_view app_version = VORN_DESKTOP_VERSION;

}  // namespace vorn_desktop
