// A TOML 1.0 reader that keeps where everything stands in the text, so that
// Codex's "config.toml" can be edited in place: every byte outside the edited
// entry stays as the person or Codex wrote it (comments, order, spacing, line
// endings). No library on the system keeps bytes, so the reader is our own;
// it checks the whole language (strings, numbers, dates, inline and dotted
// tables, arrays of tables, the rules on defining a table twice) so that a
// file it accepts is one Codex reads the same way.
//
// Pure functions on text; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn_desktop::assistant::codex::toml {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

enum class Type { table, array, string, integer, floating, boolean, datetime };

// How a table came to be, which decides what may add to it later.
enum class Made {
  implicit,  // as the parent of a header's table
  header,    // by its own [header]
  dotted,    // by a dotted key
  sealed,    // an inline table, or a table inside one: nothing adds to it
  element,   // an element of an array of tables
};

struct Node {
  Type type = Type::table;
  Made made = Made::implicit;
  int section = -1;  // for a dotted table: the header it was made under
  bool tables = false;  // an array made by [[headers]]
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;  // a table's, in file order
  std::vector<std::unique_ptr<Node>> items;                            // an array's
  std::string text;  // a string's decoded value; a number's or date's own text
  bool boolean = false;
  Span value;  // where a value stands (not for tables made by headers)

  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
  // Adds a member (the key must be new) and gives it.
  Node* add(std::string key, std::unique_ptr<Node> node);

 private:
  // Where each key stands in `members`, so a table of thousands of servers
  // reads in linear time.
  std::unordered_map<std::string, std::size_t> index_;
};

using Path = std::vector<std::string>;

// A key and its value, at its table's place: `line` runs from the start of
// the key's line to the end of the value's line (its comment and line ending
// included); inside an inline table, `pair` runs from the key to the value.
struct Pair {
  Path path;  // absolute: the section's path, then the key's parts
  Span line;
  Span pair;
  Span value;
  int owner = -1;  // the inline table holding it, or -1
};

// A [header] or [[header]] with the lines under it, up to the next header.
struct Section {
  Path path;
  bool array = false;
  Span header;  // the header's line, ending included
  std::size_t content_end = 0;  // the end of its last key's line (the header's when none)
  std::size_t end = 0;          // the next header's line start, or the file's end
};

struct Inline {
  Path path;
  std::size_t open = 0;   // the "{"
  std::size_t close = 0;  // the "}"
  std::vector<int> pairs;
};

struct Document {
  std::string text;
  Node root;
  std::vector<Pair> pairs;
  std::vector<Section> sections;
  std::vector<Inline> inlines;
  std::string newline = "\n";  // the file's own line ending, for added lines
};

// None when the text is not TOML 1.0 (it must be valid UTF-8).
std::optional<Document> parse(std::string_view text);

// The text as one TOML basic string.
std::string quoted(std::string_view text);

}  // namespace vorn_desktop::assistant::codex::toml
