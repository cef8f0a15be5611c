// The SKILL.md document: a heading of named values between two "---" lines,
// then a Markdown body. The reader understands a small, fixed subset of YAML
// (top-level keys, one level of nesting, plain, quoted and block values,
// comments); the writing helpers (`yaml`, `entry_end`) let editors put values
// back in the same subset. Pure functions on text; nothing here touches disk.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/skills/sections.h"

namespace vorn_core::skills {

inline constexpr std::array<std::string_view, 8> icon_names = {"mic",   "keys",   "tape",   "drums",
                                                               "spark", "record", "master", "arrange"};
inline constexpr std::size_t name_limit = 64;         // bytes, for every skill name and slug
inline constexpr std::size_t description_limit = 1024;  // scalar values

// The values a heading gives, each trimmed; empty counts as absent.
struct Heading {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> title;    // "metadata.title"
  std::optional<std::string> summary;  // "metadata.summary"
  std::optional<std::string> say;      // "metadata.say"
  std::optional<std::string> icon;     // "metadata.icon"
  std::string body;                    // line ends removed from both ends
};

struct Skill {
  std::string name;  // may be empty after a lenient read; the catalogue gives it the folder's id
  std::string title;
  std::string summary;
  std::string description;
  std::string icon;
  std::string text;  // the whole document as read
  std::string body;
  std::optional<std::string> say;
  std::optional<std::filesystem::path> folder;  // set by the catalogue; absent for built-in skills
  bool built_in = false;

  std::optional<std::filesystem::path> path() const;  // folder / "SKILL.md"
  Sections sections() const;
};

// The heading lines (line ends stripped) and the raw text after the closing line.
struct Split {
  std::vector<std::string> lines;
  std::string body;
};

std::optional<Split> split(std::string_view text);
std::expected<Heading, std::string> heading(std::string_view text);

// Reads one value whose text after the colon is `value`, on line `index` of
// `lines`, for a key indented by `indent`; `index` advances over the lines the
// value takes.
std::string scalar(std::span<const std::string> lines, std::size_t& index, std::string_view value,
                   std::size_t indent);
// The position of the quote that closes `quoted` (the text after the opening quote).
std::optional<std::size_t> closing(std::string_view quoted, char quote);
// The text without a trailing " #" comment.
std::string_view plain(std::string_view text);

std::string title_of(std::string_view name);
std::string first_sentence(std::string_view text);

// Strict reading requires a valid name; lenient reading leaves a missing or
// malformed one empty.
std::expected<Skill, std::string> parse(std::string_view text, bool strict);

// Nothing for a valid skill name, else the sentence that refuses it.
std::optional<std::string> bad_name(std::string_view name);

// `value` as written after "key: ", bare when every YAML reader takes it back
// as the same text, else double-quoted.
std::string yaml(std::string_view value);

// The index just past the entry that starts on line `first`.
std::size_t entry_end(std::span<const std::string> lines, std::size_t first);

}  // namespace vorn_core::skills
