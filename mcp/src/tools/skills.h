// The skill tools, and the records the prompts and instructions are built from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/src/skills/document.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::skills {

std::vector<Tool> tools();

Value name_schema(std::string_view description);
Value summary(const vorn_core::skills::Skill& skill);
Value full(const vorn_core::skills::Skill& skill);

Result list_skills(const Ctx& ctx, const Value& arguments);
Result get_skill(const Ctx& ctx, const Value& arguments);
Result save_skill(const Ctx& ctx, const Value& arguments);

// Built-in then the person's own; the built-in ones alone with no support folder.
std::vector<vorn_core::skills::Skill> current();

struct Mark {
  std::string name;
  std::string title;
  std::string description;
  bool operator==(const Mark&) const = default;
};
std::vector<Mark> marks(const std::vector<vorn_core::skills::Skill>& skills);
Value prompts(const std::vector<vorn_core::skills::Skill>& skills, bool with_titles);
std::string instructions_lines(const std::vector<vorn_core::skills::Skill>& skills);

inline constexpr std::string_view no_support_folder = "VORN could not find its support folder (no home folder).";

}  // namespace vorn_mcp::tools::skills
