// The file primitives of the song list and its history. Every file the songs
// folder reads, moves or replaces goes through these: links and other odd
// files are refused with a readable text, reads are capped, and files are
// replaced only through a synced temporary and one rename. Failures are the
// user-facing texts the callers pass on unchanged.
//
// Stateless, blocking file work for the thread that holds the song list and
// for the loop writer; never for real-time code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_native_window::songs {

using vorn_base::Result;
using Value = vorn_base::json::Value;

inline constexpr std::uint64_t index_limit = 4194304;
inline constexpr std::uint64_t song_limit = 16777216;

// The wall clock the songs folder stamps its times with; tests fix it.
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock) noexcept;  // null: the system's

// Milliseconds since 1970, saturating; 0 before 1970.
std::uint64_t now_ms();
// A file time in milliseconds; none before 1970 or when it could not be read.
std::optional<std::uint64_t> ms(const std::optional<std::chrono::system_clock::time_point>& time);
// The modification time of `path` (links followed) in milliseconds.
std::optional<std::uint64_t> modified_ms(const std::filesystem::path& path);

// True for a regular file, false when nothing is there; a link, a folder or
// anything else is "<path> is not a regular file.".
Result<bool> regular(const std::filesystem::path& path);
// The parsed file, none when it does not exist. At most `limit` + 1 bytes
// are ever read, so an endless file cannot hold the reader.
Result<std::optional<Value>> read_json(const std::filesystem::path& path, std::uint64_t limit);
// True when a file was moved (a file at `to` is replaced), false when `from`
// does not exist.
Result<bool> move_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Replaces `target` through ".<name>.<pid>.<ms>.tmp" beside it (0600).
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// Moves `file` to songs/cleared/<label>-<ms>.json; a name taken in the same
// millisecond gets "-2", "-3", … before ".json", so no set-aside file is
// ever replaced. A missing file moves nothing.
Result<void> keep_aside(const std::filesystem::path& data, const std::filesystem::path& file,
                        std::string_view label);
// The same for whatever kind of file is at `file` (a link is moved, never
// followed): a damaged record of any kind is kept.
Result<void> keep_any_aside(const std::filesystem::path& data, const std::filesystem::path& file,
                            std::string_view label);

// Removes the temporaries ".<name>.<digits>.<digits>.tmp" that a writer
// killed between its temporary and its rename left in `folder` (any name
// when `name` is empty). Only a holder of the folder's lock may call it:
// every such file is then a leftover, whatever its process id. Gives how
// many it removed; failures are ignored.
std::size_t clear_leftover_temporaries(const std::filesystem::path& folder, std::string_view name = {});
bool leftover_temporary(std::string_view entry, std::string_view name = {});

}  // namespace vorn_native_window::songs
