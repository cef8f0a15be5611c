// The saved versions of each song, songs/history/<id>/v-<ms>.json, and the
// ".pending" version a save writes before it replaces current-loop.json.
// `checkpoint` runs inside the loop writer's commit under the loop file lock;
// `interrupted` takes that lock itself. Blocking file work on the calling
// thread (the loop writer, or the holder of the song list).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_native_window::songs::history {

using vorn_base::Result;
using Value = vorn_base::json::Value;

inline constexpr std::uint64_t newest_time = 8640000000000000;
inline constexpr std::uint64_t kept_bytes = 67108864;

struct Version {
  std::filesystem::path path;
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  bool pending = false;

  // The same bytes once a final "savedAt" member is cut from both.
  bool matches(std::string_view content) const;
  // {"id", "savedAt", "recovered"} for the page.
  Value value() const;
};

// The time a version file's name gives, when it is one: "v-" and a plain
// decimal up to `newest_time`, then ".json" or ".pending".
std::optional<std::pair<std::uint64_t, bool>> version_name(std::string_view name);

Result<std::optional<std::filesystem::path>> directory(const std::filesystem::path& data, std::string_view id,
                                                       bool create);
// The song whose history receives current-loop.json's versions: none during
// a switch until its target is loaded.
Result<std::optional<std::string>> owner(const std::filesystem::path& data);
// Newest first.
Result<std::vector<Version>> scan(const std::filesystem::path& folder);
Result<void> append(std::vector<Version>& versions, const std::filesystem::path& folder, std::string_view content,
                    std::uint64_t time, bool pending);
Result<void> prune(const std::vector<Version>& versions);
// The history step of a current-loop.json commit: keeps the content being
// replaced and writes the new one as pending, which the writer renames to
// ".json" once the new file is in place.
Result<std::optional<Version>> checkpoint(const std::filesystem::path& data,
                                          const std::optional<std::string_view>& content);
bool interrupted(const std::filesystem::path& data);
// Distinct take and sample files the document names that are missing.
std::size_t missing_audio(const std::filesystem::path& data, const Value& document);

}  // namespace vorn_native_window::songs::history
