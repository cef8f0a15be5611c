// How the main window behaves in automation and background runs, and the
// test of the automation bundle. The bounds helpers live with the panels.
//
// Threads: `keep_behind` is called on the main thread by the setup hook;
// `in_qa_bundle` is pure apart from reading one file, and runs anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/src/shell/window.h"

namespace vorn_desktop {

namespace background {

enum class Mode : std::uint8_t {
  // Opens hidden and unfocused, then goes behind every other window.
  Behind,
  // As `Behind`, and clicks pass through it.
  BehindClickThrough,
  Front,
};

// Puts the main window behind the others without taking focus; `Front`
// leaves it alone. Failures of the window operations are ignored: a window
// left in front only costs the automation run its quiet desktop.
void keep_behind(vorn_platform::shell::Window& window, Mode mode);

}  // namespace background

// The identifier of the automation build of the application.
inline constexpr std::string_view qa_identifier = "com.velmorit.vorn.qa";

// Whether the bundle around `executable` declares `identifier`: its
// "Info.plist", two folders above the executable, holds it as a whole string
// value. Anything unreadable gives false.
bool bundle_declares(const std::filesystem::path& executable, std::string_view identifier);
// Whether it is the automation bundle.
bool in_qa_bundle(const std::filesystem::path& executable);
// The same for the running executable.
bool in_qa_bundle();

}  // namespace vorn_desktop
