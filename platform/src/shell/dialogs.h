// Dialogs and file panels of the shell. The blocking forms wait until the
// user answers and are called off the main thread (a blocking job of the task
// runtime); the shell shows them on the main thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_platform::shell {

namespace text {
// A panel for one file answered with a place that has no path here.
inline constexpr std::string_view not_a_local_file = "That place is not a file on this computer.";
}  // namespace text

enum class Level { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  Level level = Level::info;
  // One to three buttons, the first the default; none means one "OK".
  std::vector<std::string> buttons;
  // The label of the window the dialog is attached to.
  std::optional<std::string> parent;
  bool operator==(const MessageDialog&) const = default;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
  bool operator==(const FileFilter&) const = default;
};

struct FilePanel {
  std::string title;
  std::optional<std::string> proposed_name;
  std::optional<FileFilter> filter;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> parent;
  bool multiple = false;
  bool operator==(const FilePanel&) const = default;
};

// The index of the button the user chose, or nothing when the dialog was
// dismissed another way.
using DialogAnswer = std::optional<std::size_t>;

}  // namespace vorn_platform::shell
