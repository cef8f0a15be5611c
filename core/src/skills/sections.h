// A skill's body cut into an introduction, its steps and further notes, each
// piece reduced to plain text, so callers can show a skill without a Markdown
// renderer. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn_core::skills {

struct Note {
  std::string text;
  std::string kind;  // "paragraph", "bullet" or "heading"

  friend bool operator==(const Note&, const Note&) = default;
};

struct Sections {
  std::string intro;               // pieces separated by one blank line
  std::vector<std::string> steps;  // the first run of numbered items
  std::vector<Note> notes;         // everything after the steps
};

// The Markdown of one block as plain text: emphasis marks and backquotes
// dropped (a single "_" between letters or digits stays), links reduced to
// their labels, white space runs made single spaces.
std::string plain_text(std::string_view markdown);

}  // namespace vorn_core::skills

namespace vorn_core::skills::sections {

struct Block {
  enum class Kind { paragraph, numbered, bullet, heading };
  Kind kind;
  std::string text;  // raw Markdown

  friend bool operator==(const Block&, const Block&) = default;
};

// The body's blocks, line by line.
std::vector<Block> blocks(std::string_view body);

// The body's sections (what Skill::sections gives for a skill).
Sections make(std::string_view body);

}  // namespace vorn_core::skills::sections
