// Saving an agent's skill into the person's skills folder: the draft is
// checked, named, rendered as a SKILL.md, read back, and written as a new
// skill folder or over the text of one of the person's own skills. Built-in
// skills are never overwritten. Blocking file work for worker threads.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/src/skills/document.h"

namespace vorn_core::skills {

struct Draft {
  std::string title;
  std::string description;
  std::string body;
  std::optional<std::string> name;  // made from the title when absent
  std::optional<std::string> summary;
  std::optional<std::string> say;
  std::optional<std::string> icon;
};

// The saved skill as `find` reads it back, or the sentence that refuses it.
std::expected<Skill, std::string> save(const std::filesystem::path& root, const Draft& draft, bool replace);

// The SKILL.md text for `name` and the draft.
std::string render(std::string_view name, const Draft& draft);

}  // namespace vorn_core::skills
