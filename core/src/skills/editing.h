// The write side of the skills: adding a skill to <root>/Skills (from a text,
// a .md file, a skill folder elsewhere, or as a copy), rewriting a heading's
// name and title, checking a removal, copying a folder's files, and atomic
// writes. A skill is assembled in a hidden staging folder named with the
// process id and moved into place by one rename that never replaces anything,
// so `vorn-desktop` and `vorn-mcp` can add skills at the same time. Blocking
// file-system work for worker threads; errors are sentences for the person.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/atomic_write.h"
#include "base/src/no_follow.h"
#include "core/src/skills/document.h"

namespace vorn_core::skills {

// What one folder tree may still hold while it is copied; decreased in place.
struct Budget {
  std::uint64_t files = 1000;
  std::uint64_t bytes = 67'108'864;
};

// Refuses a name that is not a valid skill name.
std::expected<std::filesystem::path, std::string> create(const std::filesystem::path& root, std::string_view name,
                                                         std::string_view text,
                                                         const std::optional<std::filesystem::path>& source);
std::expected<Skill, std::string> import(const std::filesystem::path& root, const std::filesystem::path& path);
std::expected<Skill, std::string> copy(const std::filesystem::path& root, std::string_view name);
std::expected<std::string, std::string> rename(std::string_view text, std::string_view name,
                                               const std::optional<std::string>& title);
// Matches listed ids only: the name never becomes part of a path.
std::expected<std::filesystem::path, std::string> removable(const std::filesystem::path& root,
                                                            std::string_view name);
std::expected<void, std::string> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                           Budget& budget);
// The temporaries of `write_atomic` for one file: ".<file_name>.<pid>.next".
inline vorn_base::TemporaryPattern temporaries_of(std::string_view file_name) { return {".", ".next", file_name}; }
// Writes `folder`/`file_name` through ".<file_name>.<pid>.next", making the
// folder when missing; the temporaries of this file that writers killed
// before their rename left there go first.
std::expected<void, vorn_base::WriteFailure> write_atomic(const std::filesystem::path& folder,
                                                          std::string_view file_name, std::string_view bytes);

}  // namespace vorn_core::skills
