// The scratch folder: finished renders in `renders`, jobs' working files in
// `work`. It must be private to this user, since renders are read back by path.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/file_lock.h"

#include "mcp/src/config.h"

namespace vorn_mcp::scratch {

// Renders younger than this are never pruned at start-up: another server
// sharing the folder may just have answered with one.
inline constexpr config::Duration fresh_render{60, 0};

struct Scratch {
  std::filesystem::path folder;
  config::Duration max_age{86'400, 0};
  std::uint64_t cap = 1'073'741'824;
  // A temporary ("{stem}.{pid}.tmp") older than this has outlived its
  // writer, whose parent stops it at the render time-out.
  config::Duration writer_timeout{90, 0};

  std::filesystem::path renders() const { return folder / "renders"; }
  std::filesystem::path work() const { return folder / "work"; }

  // Removes renders, oldest first, while they and `incoming` are over the cap,
  // and any older than the age limit. A file modified at or after `since`
  // (nanoseconds since the epoch) stays whatever the cap: another server
  // sharing the folder may have just answered with it. A temporary whose
  // writer has died, or older than the writer's time-out, is removed; a live
  // writer's counts but stays. Gives the count removed; never fails. Call it
  // under `lock`.
  std::size_t prune(std::uint64_t incoming, std::int64_t since) const;

  // The start-up prune: under the lock, sparing renders younger than
  // `fresh_render`. Gives up without pruning when the lock stays taken.
  std::size_t prune_at_start() const;

  // The advisory lock servers sharing this folder take around pruning and
  // renaming a finished render into `renders`; never across a render. Waits
  // while another holds it, giving up when `cancelled` is set (the error is
  // empty) or after `timeout` (the error is "timeout").
  std::expected<vorn_base::file_lock::Held, std::string> lock(const std::atomic<bool>& cancelled,
                                                               config::Duration timeout) const;
};

// The current time in nanoseconds since the epoch, as prune reads file times.
std::int64_t now_nanos();

// The writer's process id of a temporary named "{stem}.{pid}.tmp".
std::optional<long> temporary_writer(std::string_view file_name);

// Creates the folder with `renders` and `work` (0700) and checks it is a real
// folder owned by `uid` with no group or other access. The error is the
// message without the leading "vorn-mcp: ".
std::expected<Scratch, std::string> open(const config::Config& config, std::uint32_t uid);

}  // namespace vorn_mcp::scratch

namespace vorn_mcp::util {

// Removes every entry of `folder` untouched for longer than `age`, never
// following links. Never fails.
void remove_stale(const std::filesystem::path& folder, config::Duration age);

}  // namespace vorn_mcp::util
