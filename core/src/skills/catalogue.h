// The read side of the skills: the five built-in skills, the user's skill
// folders under <root>/Skills, how each gets its id, the listing order, looking
// one up, the taken names, and the name rules (`slug`, `unique`) that editing
// shares. Every call reads the folder afresh; a skill file's parse is kept
// while its bytes are unchanged, so asking often costs a read of each file, not
// a parse. Safe to call from any thread.
// Blocking file-system work for worker threads; errors are sentences for the
// person.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/skills/document.h"

namespace vorn_core::skills {

inline constexpr std::uintmax_t skill_file_limit = 262'144;  // bytes

// One folder of the user's skills: its id, its path, and the skill or the
// sentence that says why it does not read.
struct Entry {
  std::string id;
  std::filesystem::path folder;
  std::expected<Skill, std::string> skill;
};

const std::vector<Skill>& built_in();  // in their fixed order
std::vector<Skill> list(const std::filesystem::path& root);  // built-in, then yours
std::vector<Skill> yours(const std::filesystem::path& root);
std::vector<Entry> yours_with_problems(const std::filesystem::path& root);
// Matches listed ids only: the name never becomes part of a path.
std::expected<Skill, std::string> find(const std::filesystem::path& root, std::string_view name);
std::set<std::string> taken(const std::filesystem::path& root);

std::optional<std::filesystem::path> skill_file(const std::filesystem::path& folder);
std::expected<std::string, std::string> read_text(const std::filesystem::path& file);
std::expected<std::filesystem::path, std::string> ensure_folder(const std::filesystem::path& root);

std::string slug(std::string_view text);
std::string unique(std::string_view base, const std::set<std::string>& taken_names);

}  // namespace vorn_core::skills
