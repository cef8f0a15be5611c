// The scratch folder: finished renders in `renders`, jobs' working files in
// `work`. It must be private to this user, since renders are read back by path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "mcp/src/config.h"

namespace vorn_mcp::scratch {

struct Scratch {
  std::filesystem::path folder;
  config::Duration max_age{86'400, 0};
  std::uint64_t cap = 1'073'741'824;

  std::filesystem::path renders() const { return folder / "renders"; }
  std::filesystem::path work() const { return folder / "work"; }

  // Removes renders, oldest first, while they and `incoming` are over the cap,
  // and any older than the age limit. Gives the count removed; never fails.
  std::size_t prune(std::uint64_t incoming) const;
};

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
