// The usage mark the desktop application shows: which assistant last connected
// and which skill it last read. Best effort: failures go to standard error only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/no_follow.h"

namespace vorn_mcp::usage {

inline constexpr std::string_view mark_file = "assistant-used.json";
// ".assistant-used.json.{pid}"
inline constexpr vorn_base::TemporaryPattern mark_temporaries{".", "", mark_file};
// A mark is a few hundred bytes; anything far larger is not one.
inline constexpr std::uint64_t mark_file_limit = 65'536;  // bytes

// VORN_DESKTOP_DATA_DIR when set and not empty, else the home folder's
// data folder (data_home/VORN, shared with the desktop app), else none.
std::optional<std::filesystem::path> support_dir();

// Control characters dropped, the first `count` characters kept.
std::string keep_printable(std::string_view text, std::size_t count);
// At most 80 printable characters, trimmed; empty means none.
std::optional<std::string> clean(std::string_view text);

// Nothing for a missing, unreadable, over-size or non-regular file (a link,
// FIFO or device is never opened through), or one that is not a JSON object.
std::optional<vorn_base::json::Value> read(const std::filesystem::path& folder);
std::expected<void, std::string> write(const std::filesystem::path& folder, const vorn_base::json::Value& mark);

// What writers of the data files killed before their rename left there
// (the mark's and the skill runs' temporaries), at the server's start.
void clear_stale(const std::filesystem::path& folder);

// Record the assistant of an initialize request, or a skill read.
void note(const vorn_base::json::Value& params);
void note_skill(std::string_view name, std::string_view title);
// The same on a given folder (what the two above call).
void note_in(const std::filesystem::path& folder, const vorn_base::json::Value& params);
void note_skill_in(const std::filesystem::path& folder, std::string_view name, std::string_view title);

}  // namespace vorn_mcp::usage
