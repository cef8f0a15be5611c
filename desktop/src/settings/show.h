// Showing a file or a folder in the person's file manager: the desktop's
// FileManager1 service is asked (over the session bus, through gdbus) to
// select the item in its folder; where no file manager offers the service,
// the item's folder is opened with gio. Every path is one argument word, sent
// as a percent-encoded URI, so no path is ever read as command text.
//
// Blocking: waits for the helper programs; call from a blocking thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace vorn_desktop::settings {

// The failure is "The file manager could not be asked: {system}" when no
// helper could start, else `failure`.
vorn_base::Result<void> show(const std::filesystem::path& path, std::string_view failure);
// Makes the folder (with its parents) and shows it.
vorn_base::Result<void> reveal(const std::filesystem::path& folder);

// The path as a file URI: every byte but letters, digits and "-._~/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Test seam: the two helper programs (defaults /usr/bin/gdbus, /usr/bin/gio).
void set_file_manager_programs(std::filesystem::path gdbus, std::filesystem::path gio);

}  // namespace vorn_desktop::settings
