/*
 * Cuts Markdown into blocks and sorts them into sections. `blocks` walks the body line by line,
 * keeping just a fence flag and a flag for whether the next line may join the last block. `make`
 * then finds where the introduction and the steps end, by block index, and passes each block's raw
 * text through `plain_text`. Marks are removed only at that last stage, so block kinds are decided
 * on the untouched Markdown.
 */
#include "core/src/skills/sections.h"

#include <algorithm>
#include <optional>

#include "base/src/unicode.h"

namespace vorn_core::skills {
namespace {

namespace vu = vorn_base::unicode;
using sections::Block;

std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// "12. text" or "3)" at the start of `text`: the item's text.
std::optional<std::string_view> numbered_item(std::string_view text) {
  // Stops at four digits, enough to see that a number is too long: "12. Mix" is an item, while a
  // line starting with the year "2024." stays ordinary text.
  std::size_t digits = 0;
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 3 || digits == text.size()) return std::nullopt;
  if (text[digits] != '.' && text[digits] != ')') return std::nullopt;
  const std::size_t after = digits + 1;
  // A bare "3." is an item with empty text.
  if (after == text.size()) return std::string_view();
  if (text[after] != ' ' && text[after] != '\t') return std::nullopt;
  return text.substr(after + 1);
}

// A gap is only noted, and written as one space when the next character arrives. White space at
// either end thus disappears: "  a \n b " gives "a b". Bytes that don't decode are copied as they
// are.
std::string join_words(std::string_view text) {
  std::string out;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = vu::next_scalar(text, pos);
    if (!c) ++pos;
    if (c && vu::is_white_space(*c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

// One pass that drops marks without pairing them, so a lone "*" goes too. White space is left for
// `join_words` at the end.
std::string plain_text(std::string_view markdown) {
  std::string out;
  // The previous character of the input, for the "_" between letters rule.
  std::optional<char32_t> previous;
  std::size_t pos = 0;
  while (pos < markdown.size()) {
    const std::size_t start = pos;
    const auto c = vu::next_scalar(markdown, pos);
    if (!c) {
      out += markdown[pos++];
      previous.reset();
      continue;
    }
    switch (*c) {
      case U'*':
      case U'`':
        break;
      case U'_': {
        // A double underscore is an emphasis mark and goes whole, even between letters.
        if (pos < markdown.size() && markdown[pos] == '_') {
          ++pos;
          break;
        }
        // Looks ahead with a copy of the position, so the next character is still handled by the
        // main loop. "snake_case" keeps its underscore; "_soft_" loses both.
        std::size_t peek = pos;
        const auto next = vu::next_scalar(markdown, peek);
        if (previous && next && vu::is_alphanumeric(*previous) && vu::is_alphanumeric(*next)) out += '_';
        break;
      }
      case U'[': {
        const std::size_t label_end = markdown.find("](", pos);
        const std::size_t target_end =
            label_end == std::string_view::npos ? label_end : markdown.find(')', label_end + 2);
        // Without a complete "](...)" after it, the bracket is ordinary text and stays.
        if (target_end == std::string_view::npos) {
          out += '[';
          break;
        }
        // The label may hold marks of its own, hence the recursion: "[**Tape** stop](x)" gives
        // "Tape stop".
        out += plain_text(markdown.substr(pos, label_end - pos));
        pos = target_end + 1;
        // The link's last character in the input was ")", so an underscore right after the link
        // doesn't count as being between letters.
        previous = U')';
        continue;
      }
      default:
        out.append(markdown.substr(start, pos - start));
    }
    previous = c;
  }
  return join_words(out);
}

}  // namespace vorn_core::skills

namespace vorn_core::skills::sections {

std::vector<Block> blocks(std::string_view body) {
  std::vector<Block> out;
  bool fence = false;
  bool joinable = false;
  std::size_t pos = 0;
  // `pos` may equal the size, which gives an empty last line after a final line end, or for an
  // empty body. It adds no block, and `pos` then passes the size and ends the loop.
  while (pos <= body.size()) {
    const std::size_t end = std::min(body.find('\n', pos), body.size());
    std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r') && end < body.size()) line.remove_suffix(1);

    const std::size_t indent = indentation(line);
    const std::string_view after_indent = line.substr(indent);
    // Opening and closing fences are told apart only by the flag, and neither makes a block. An
    // unclosed fence runs to the end of the body.
    if (vu::trim_start(line).starts_with("```")) {
      fence = !fence;
      joinable = false;
      continue;
    }
    const std::string_view trimmed = vu::trim(line);
    if (trimmed.empty()) {
      joinable = false;
      continue;
    }
    // Each non-blank line inside a fence is its own paragraph, so lines of code are not run
    // together. This comes before the heading and item tests, so "# x" in code is no heading.
    if (fence) {
      out.push_back({Block::Kind::paragraph, std::string(trimmed)});
      continue;
    }
    if (trimmed.front() == '#') {
      const std::size_t text_start = std::min(trimmed.find_first_not_of('#'), trimmed.size());
      out.push_back({Block::Kind::heading, std::string(vu::trim(trimmed.substr(text_start)))});
      joinable = false;
      continue;
    }
    // List marks indented by four or more are not items of their own; such a line is joined to the
    // block above or becomes a paragraph. A tab counts as one here.
    if (indent <= 3) {
      if (auto item = numbered_item(after_indent)) {
        out.push_back({Block::Kind::numbered, std::string(*item)});
        joinable = true;
        continue;
      }
      if (after_indent.starts_with("- ") || after_indent.starts_with("* ") || after_indent.starts_with("+ ")) {
        out.push_back({Block::Kind::bullet, std::string(after_indent.substr(2))});
        joinable = true;
        continue;
      }
    }
    // A blank line ends joining, except that an indented line after it still belongs to the last
    // item: "1. Load", a blank line and "   the loop" give one step, "Load the loop".
    const bool continues_item = !joinable && !out.empty() &&
                                (out.back().kind == Block::Kind::numbered || out.back().kind == Block::Kind::bullet) &&
                                (line.front() == ' ' || line.front() == '\t');
    if ((joinable && !out.empty()) || continues_item) {
      out.back().text += ' ';
      out.back().text += trimmed;
    } else {
      out.push_back({Block::Kind::paragraph, std::string(trimmed)});
    }
    joinable = true;
  }
  return out;
}

// The first unbroken run of numbered blocks becomes the steps, and what stands before it the
// introduction. For heading, paragraph, 1., 2., bullet, `intro_end` is 2 and `steps_end` is 4, so
// the bullet is a note.
Sections make(std::string_view body) {
  const std::vector<Block> all = blocks(body);
  std::size_t intro_end = 0;  // blocks [0, intro_end) are the introduction
  std::size_t steps_end = 0;  // blocks [intro_end, steps_end) are the steps
  std::size_t first_numbered = 0;
  while (first_numbered < all.size() && all[first_numbered].kind != Block::Kind::numbered) ++first_numbered;
  if (first_numbered < all.size()) {
    intro_end = first_numbered;
    steps_end = first_numbered;
    while (steps_end < all.size() && all[steps_end].kind == Block::Kind::numbered) ++steps_end;
  } else {
    std::size_t first_paragraph = 0;
    while (first_paragraph < all.size() && all[first_paragraph].kind != Block::Kind::paragraph) ++first_paragraph;
    // With no numbered item, the introduction runs through the first paragraph and there are no
    // steps. With no paragraph either, everything becomes notes.
    intro_end = first_paragraph < all.size() ? first_paragraph + 1 : 0;
    steps_end = intro_end;
  }

  Sections out;
  for (std::size_t i = 0; i < intro_end; ++i) {
    std::string text = plain_text(all[i].text);
    if (text.empty()) continue;
    if (!out.intro.empty()) out.intro += "\n\n";
    out.intro += text;
  }
  // Steps are kept even when their text is empty, unlike introduction pieces and notes, so their
  // positions match the numbered items.
  for (std::size_t i = intro_end; i < steps_end; ++i) out.steps.push_back(plain_text(all[i].text));
  for (std::size_t i = steps_end; i < all.size(); ++i) {
    std::string text = plain_text(all[i].text);
    if (text.empty()) continue;
    // Numbered items after the first run fall into the last case and are reported as "bullet".
    const char* kind = all[i].kind == Block::Kind::paragraph ? "paragraph"
                       : all[i].kind == Block::Kind::heading ? "heading"
                                                             : "bullet";
    out.notes.push_back({std::move(text), kind});
  }
  return out;
}

}  // namespace vorn_core::skills::sections
