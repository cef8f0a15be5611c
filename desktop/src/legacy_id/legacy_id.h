// Data kept under the application's former identifier, copied once to the
// current one: the web view's storage, the HTTP storage, the support folder
// and the preferences file in the user's `Library` folder. The originals stay
// as a backup; a marker in the data folder, written after a run in which
// nothing failed, keeps the copy from running again. Start-up runs it on the
// main thread before anything reads those places.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn_desktop::legacy_id {

inline constexpr std::string_view old_identifier = "org.vorn.desktop";
inline constexpr std::string_view new_identifier = "com.velmorit.vorn";
inline constexpr std::string_view marker_name = ".moved-from-org.vorn.desktop";

struct Report {
  std::vector<std::string> copied;
  std::vector<std::pair<std::string, std::string>> skipped;
  std::vector<std::pair<std::string, std::string>> failed;

  // Report { copied: [..], skipped: [(.., ..)], failed: [..] }
  std::string debug() const;
  friend bool operator==(const Report&, const Report&) = default;
};

// Whether start-up copies at all: the installed app only, never with a
// chosen data folder, in a QA run or bundle, for a bundle whose
// "Info.plist" does not declare the current identifier, or without a home.
bool applies(bool data_dir_set, bool qa_dir, bool qa_bundle, const std::filesystem::path& executable,
             std::string_view home);

// Nothing when `marker` exists already.
std::optional<Report> migrate(const std::filesystem::path& library, const std::filesystem::path& marker,
                              std::string_view old_id, std::string_view new_id);

// Files and folders only: links, sockets and devices are left out.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorn_desktop::legacy_id
