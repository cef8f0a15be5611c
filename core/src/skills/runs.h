// When each skill was last run, in "skill-runs.json" of the data folder, shared
// by `vorn-desktop` and `vorn-mcp`. Every change is a read-change-write under
// the exclusive lock on "skill-runs.lock" beside it (`locked`); readers take no
// lock and see the old file or the new one, since the file is replaced by a
// rename. Blocking file work for worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/src/file_lock.h"

namespace vorn_core::skills {

// Skill name → milliseconds since 1970-01-01 UTC, in byte order of the names.
using Runs = std::map<std::string, std::uint64_t>;

// Far above any real record (some 50 bytes a skill).
inline constexpr std::uint64_t runs_file_limit = 4'194'304;  // bytes

// Never fails: a missing, damaged, foreign, over-size or non-regular file (a
// link, FIFO or device) counts as no runs.
Runs runs(const std::filesystem::path& root);

// Sets the name's time, or removes its record when `time` is empty (writing
// nothing when there was none). Call it inside `locked`.
std::expected<void, std::string> set_run(const std::filesystem::path& root, std::string_view name,
                                         std::optional<std::uint64_t> time);

std::filesystem::path runs_lock_file(const std::filesystem::path& root);
std::expected<void, std::string> make_root(const std::filesystem::path& root);

// Runs `action` holding the lock, waiting as long as another holder keeps it.
template <class F>
auto locked(const std::filesystem::path& root, F&& action)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  if (auto made = make_root(root); !made) return std::unexpected(std::move(made.error()));
  return vorn_base::file_lock::locked(runs_lock_file(root), std::forward<F>(action));
}

// The same, giving up after `timeout` (polling every 50 ms).
template <class F>
auto locked_for(const std::filesystem::path& root, std::chrono::milliseconds timeout, F&& action)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  if (auto made = make_root(root); !made) return std::unexpected(std::move(made.error()));
  return vorn_base::file_lock::locked_for(runs_lock_file(root), timeout, std::forward<F>(action));
}

}  // namespace vorn_core::skills
