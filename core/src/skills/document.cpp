/*
 * Turns the text of a SKILL.md into a Skill and writes single values back as YAML. parse calls
 * heading, which has split separate the heading lines from the body and heading_keys gather the
 * values into a map under names such as "metadata.title"; parse then checks the name and
 * description and fills in defaults. The value readers share a cursor: each starts with index on
 * the line that holds the key and leaves it on the last line it used, so the caller steps once to
 * move on. They pass views into the heading lines, which must stay unchanged meanwhile.
 */
#include "core/src/skills/document.h"

#include <algorithm>
#include <map>

#include "base/src/unicode.h"

namespace vorn_core::skills {
namespace {

namespace vu = vorn_base::unicode;

bool blank(std::string_view line) { return vu::trim(line).empty(); }

// A tab counts as one, like a space, so depth is a number of characters and not a visible width.
std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

std::string_view strip_line_ends(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::string_view strip_line_ends_both(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  return strip_line_ends(text);
}

bool starts_with_any(std::string_view text, std::string_view characters) {
  return !text.empty() && characters.find(text.front()) != std::string_view::npos;
}

// The lines after `index` that belong to a value of a key indented by
// `indent`: blank ones and those indented deeper. `index` moves to the last
// non-blank one taken.
std::vector<std::string_view> continuation(std::span<const std::string> lines, std::size_t& index,
                                           std::size_t indent) {
  std::vector<std::string_view> taken;
  std::size_t last = index;
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (blank(line)) {
      taken.push_back(line);
      continue;
    }
    if (indentation(line) <= indent) break;
    taken.push_back(line);
    last = i;
  }
  while (!taken.empty() && blank(taken.back())) taken.pop_back();
  index = last;
  return taken;
}

// '|' keeps the line breaks, while '>' folds lines together with spaces and turns each blank line
// into a break: "a", "b", "", "c" becomes "a b", a break, then "c". Only the style character
// arrives here, so anything after it on the key's line has no effect, and line breaks at the end
// are dropped.
std::string block_value(char style, std::vector<std::string_view> lines) {
  std::size_t common = std::string_view::npos;
  for (auto line : lines)
    if (!blank(line)) common = std::min(common, indentation(line));
  if (common == std::string_view::npos) common = 0;
  // Removing only the shared indentation keeps deeper lines indented relative to the rest. A blank
  // line may be shorter than that, and substr would throw past its end.
  for (auto& line : lines) line = line.size() < common ? std::string_view() : line.substr(common);

  std::string out;
  if (style == '|') {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    return std::string(vu::trim_end(out));
  }
  for (auto line : lines) {
    if (blank(line)) {
      out += '\n';
      continue;
    }
    if (!out.empty() && out.back() != '\n') out += ' ';
    out += vu::trim(line);
  }
  return std::string(vu::trim(out));
}

// `closing` resumed at `from`, where an earlier scan of a shorter prefix of
// the same text stopped; `from` is left where this scan stopped, so a value
// collected line by line is scanned once in all.
std::optional<std::size_t> closing_from(std::string_view quoted, char quote, std::size_t& from) {
  std::size_t i = from;
  for (; i < quoted.size(); ++i) {
    if (quote == '"') {
      if (quoted[i] == '\\') {
        // Skips the escaped character. When the backslash ends the text so far, the scan stops one
        // past the end, so the space that quoted_value adds next counts as the escaped character,
        // just as in a single scan of the whole text.
        ++i;
        continue;
      }
      if (quoted[i] == '"') return i;
    } else if (quoted[i] == '\'') {
      // A doubled quote stands for one quote and doesn't close the value. A quote at the end of
      // the text so far does close it, since the next line would be joined with a space and could
      // not double it.
      if (i + 1 < quoted.size() && quoted[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i;
    }
  }
  from = i;
  return std::nullopt;
}

// Expects value to begin with its quote. Lines are joined with single spaces until the closing
// quote turns up, whatever their indentation; if none does, the value runs to the last heading
// line. Text after the closing quote is ignored.
std::string quoted_value(std::span<const std::string> lines, std::size_t& index, std::string_view value) {
  const char quote = value.front();
  std::string text(value.substr(1));
  std::size_t scanned = 0;
  std::optional<std::size_t> end = closing_from(text, quote, scanned);
  while (!end && index + 1 < lines.size()) {
    ++index;
    text += ' ';
    text += vu::trim(lines[index]);
    end = closing_from(text, quote, scanned);
  }
  const std::string_view inside = std::string_view(text).substr(0, end.value_or(text.size()));
  std::string out;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (quote == '\'') {
      out += c;
      // Inside a closed value each single quote is the first of a pair, so the second is skipped:
      // it''s reads as it's.
      if (c == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == inside.size()) break;  // a backslash at the very end is dropped
    // Reverses the escapes that yaml writes. The default case covers the quote and the backslash,
    // and keeps the character after any other backslash as it stands.
    switch (inside[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': break;
      default: out += inside[i];
    }
  }
  return out;
}

// Folds the deeper lines below the key as a '>' block does, but removes comments from each line
// first. Block and quoted values keep a "#" as text.
std::string plain_value(std::span<const std::string> lines, std::size_t& index, std::string_view value,
                        std::size_t indent) {
  std::string out(plain(value));
  for (auto line : continuation(lines, index, indent)) {
    const std::string_view text = vu::trim(line);
    if (text.empty()) {
      out += '\n';
      continue;
    }
    if (text.front() == '#') continue;
    if (!out.empty() && out.back() != '\n') out += ' ';
    out += plain(text);
  }
  return std::string(vu::trim(out));
}

// A repeated key takes its last value. Lines that can't be read as a key are skipped without an
// error, so a heading with unknown content still gives the keys that are understood.
std::map<std::string, std::string, std::less<>> heading_keys(std::span<const std::string> lines) {
  std::map<std::string, std::string, std::less<>> keys;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = vu::trim(line);
    const std::size_t colon = line.find(':');
    // The emptiness test has to come first, because front() needs a non-empty line.
    if (trimmed.empty() || trimmed.front() == '#' || line.front() == ' ' || line.front() == '\t' ||
        colon == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string key(vu::trim(line.substr(0, colon)));
    const std::string_view rest = line.substr(colon + 1);
    if (!vu::trim(rest).empty()) {
      // scalar leaves i on the value's last line, so the step below it lands on the next unread
      // line.
      keys[key] = scalar(lines, i, rest, 0);
      ++i;
      continue;
    }
    // A parent of nested keys, one level deep.
    ++i;
    std::optional<std::size_t> previous;
    while (i < lines.size()) {
      const std::string_view child = lines[i];
      if (blank(child)) {
        ++i;
        continue;
      }
      const std::size_t depth = indentation(child);
      // A line at the margin ends the parent without being consumed, so the outer loop reads it as
      // a key of its own.
      if (depth == 0) break;
      const std::string_view text = child.substr(depth);
      // Skips comments, list items and lines deeper than the child before them, which would
      // otherwise be filed as children of this parent.
      if (vu::trim(child).front() == '#' || text.front() == '-' || (previous && depth > *previous)) {
        ++i;
        continue;
      }
      previous = depth;
      const std::size_t child_colon = child.find(':');
      if (child_colon != std::string_view::npos) {
        const std::string child_key(vu::trim(child.substr(0, child_colon)));
        // Passing the child's own depth lets its value continue over deeper lines but stop at the
        // next child. "title: Warm keys" under "metadata:" is stored as "metadata.title".
        keys[key + "." + child_key] = scalar(lines, i, child.substr(child_colon + 1), depth);
      }
      ++i;
    }
  }
  return keys;
}

std::optional<std::string> look_up(const std::map<std::string, std::string, std::less<>>& keys,
                                   std::string_view key) {
  const auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  std::string value(vu::trim(it->second));
  if (value.empty()) return std::nullopt;
  return value;
}

// Needs at least one digit around the point and, after an e, at least one more: "1.", ".5" and
// "1e5" pass, while "." and "1e" don't. For yaml the words inf, infinity and nan matter most,
// since its first-character tests already catch the forms made of digits.
bool reads_as_decimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::string lowered;
  for (char c : text) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lowered == "inf" || lowered == "infinity" || lowered == "nan") return true;
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<std::filesystem::path> Skill::path() const {
  if (!folder) return std::nullopt;
  return *folder / "SKILL.md";
}

Sections Skill::sections() const { return sections::make(body); }

std::optional<Split> split(std::string_view text) {
  // A byte order mark or empty lines ahead of the heading would otherwise keep the first line from
  // matching "---".
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  const std::size_t first_end = text.find('\n');
  if (vu::trim_end(text.substr(0, first_end)) != "---") return std::nullopt;
  if (first_end == std::string_view::npos) return std::nullopt;
  Split out;
  std::size_t pos = first_end + 1;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = strip_line_ends(text.substr(pos, next - pos));
    // Only trailing space is trimmed, so an indented "---" inside a block value doesn't end the
    // heading. The first match ends it, and later "---" lines stay in the body. Text that runs out
    // before a match has no heading at all.
    if (vu::trim_end(line) == "---") {
      out.body = std::string(text.substr(next));
      return out;
    }
    out.lines.emplace_back(line);
    pos = next;
  }
  return std::nullopt;
}

std::expected<Heading, std::string> heading(std::string_view text) {
  auto parts = split(text);
  if (!parts) {
    return std::unexpected(
        "It doesn't start with a skill heading (a block between two --- lines with its name and description).");
  }
  const auto keys = heading_keys(parts->lines);
  Heading out;
  out.name = look_up(keys, "name");
  out.description = look_up(keys, "description");
  out.title = look_up(keys, "metadata.title");
  out.summary = look_up(keys, "metadata.summary");
  out.say = look_up(keys, "metadata.say");
  out.icon = look_up(keys, "metadata.icon");
  out.body = std::string(strip_line_ends_both(parts->body));
  return out;
}

// The first character picks the reader: | or > for a block, a quote for quoted text, anything else
// for plain text. An empty value is plain too and may be filled by the deeper lines below it.
std::string scalar(std::span<const std::string> lines, std::size_t& index, std::string_view value,
                   std::size_t indent) {
  const std::string_view trimmed = vu::trim(value);
  if (starts_with_any(trimmed, "|>")) return block_value(trimmed.front(), continuation(lines, index, indent));
  if (starts_with_any(trimmed, "\"'")) return quoted_value(lines, index, trimmed);
  return plain_value(lines, index, trimmed, indent);
}

std::optional<std::size_t> closing(std::string_view quoted, char quote) {
  std::size_t from = 0;
  return closing_from(quoted, quote, from);
}

std::string_view plain(std::string_view text) {
  if (text.starts_with('#')) return {};
  // A "#" starts a comment only at the beginning or after a space, so "C# minor # key" gives "C#
  // minor".
  const std::size_t comment = text.find(" #");
  if (comment == std::string_view::npos) return text;
  return vu::trim_end(text.substr(0, comment));
}

std::string title_of(std::string_view name) {
  std::string spaced(name);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  const std::string_view trimmed = vu::trim(spaced);
  std::size_t first_end = 0;
  // Upper-cases the whole first character even when it takes several bytes. If it can't be
  // decoded, one byte is used, and an empty name gives an empty title.
  if (!vu::next_scalar(trimmed, first_end)) first_end = trimmed.empty() ? 0 : 1;
  return vu::to_upper(trimmed.substr(0, first_end)) + std::string(trimmed.substr(first_end));
}

std::string first_sentence(std::string_view text) {
  const std::string_view trimmed = vu::trim(text);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c != '.' && c != '!' && c != '?') continue;
    std::size_t next = i + 1;
    const auto after = vu::next_scalar(trimmed, next);
    // The mark must end the text or be followed by white space, so the point in "Uses 1.2 kits.
    // Then mixes." is passed over and the result is "Uses 1.2 kits". A full stop is dropped, but !
    // and ? are kept; text without such an end is returned whole.
    const bool ends_sentence = i + 1 == trimmed.size() || (after && vu::is_white_space(*after));
    if (ends_sentence) return std::string(vu::trim(trimmed.substr(0, c == '.' ? i : i + 1)));
  }
  return std::string(trimmed);
}

std::optional<std::string> bad_name(std::string_view name) {
  // The emptiness test guards front() and back(), which need at least one character.
  bool ok = !name.empty() && name.size() <= name_limit && name.front() != '-' && name.back() != '-' &&
            name.find("--") == std::string_view::npos;
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (ok) return std::nullopt;
  return "Its name, \u201c" + std::string(name) +
         "\u201d, isn't a skill name: use 1 to 64 lowercase letters, digits and single hyphens (like "
         "drums-from-a-song).";
}

// The strict flag affects the name alone; a missing heading, or a missing or overlong description,
// is refused either way. The caller of a lenient read must supply a name when this leaves it
// empty.
std::expected<Skill, std::string> parse(std::string_view text, bool strict) {
  auto read = heading(text);
  if (!read) return std::unexpected(std::move(read.error()));
  Skill skill;
  if (!read->name) {
    if (strict) return std::unexpected("It has no name (the heading's name: line).");
  } else if (auto refused = bad_name(*read->name)) {
    if (strict) return std::unexpected(std::move(*refused));
  } else {
    skill.name = *read->name;
  }
  if (!read->description) return std::unexpected("It has no description (the heading's description: line).");
  // Counts characters, not bytes, so 1024 two-byte letters still fit.
  if (vu::scalar_count(*read->description) > description_limit)
    return std::unexpected("Its description is longer than 1024 characters.");
  skill.description = *read->description;
  const bool known_icon =
      read->icon && std::find(icon_names.begin(), icon_names.end(), *read->icon) != icon_names.end();
  // An unknown icon is replaced rather than refused.
  skill.icon = known_icon ? *read->icon : "spark";
  skill.title = read->title ? *read->title : title_of(skill.name);
  skill.summary = read->summary ? *read->summary : first_sentence(skill.description);
  skill.say = read->say;
  // The catalogue compares this with a file's current bytes to tell whether the parse still holds,
  // so it must stay exactly the text that was given.
  skill.text = std::string(text);
  skill.body = std::move(read->body);
  return skill;
}

std::string yaml(std::string_view value) {
  std::string lowered;
  for (char c : value) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::string_view words[] = {"~", "no", "on", "yes", "off", "true", "null", "false"};
  // Bare text must not be taken for a comment, a nested key, a list, a number or a word such as
  // yes, and edge spaces would be lost in reading. A name like "Warm keys" stays bare, while "off"
  // is written in quotes.
  const bool quoted =
      value.empty() || vu::trim(value).size() != value.size() || value.find(": ") != std::string_view::npos ||
      value.find(" #") != std::string_view::npos || value.ends_with(':') ||
      value.find_first_of("\n\t\"\\") != std::string_view::npos || starts_with_any(value, "-?:,[]{}#&*!|>'%@`") ||
      std::find(std::begin(words), std::end(words), lowered) != std::end(words) || reads_as_decimal(value) ||
      // YAML 1.1 readers also take these bare forms as numbers (0x1F, 1_000,
      // .5, +1, 1:30), dates (2024-01-05), or the "=" and "<<" keys.
      starts_with_any(value, "0123456789+.") || value == "=" || value.starts_with("<<");
  if (!quoted) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      // Written as an escape, a line break keeps the value on a single heading line, and
      // quoted_value turns it back.
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// The line at first must exist. With "metadata:", "  title: A", a blank line and "name: x",
// starting at 0 gives 2: the blank line is left out because no deeper line follows it, so
// replacing the entry keeps the gap before the next key.
std::size_t entry_end(std::span<const std::string> lines, std::size_t first) {
  const std::size_t depth = indentation(lines[first]);
  std::size_t end = first + 1;
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    if (blank(lines[i])) continue;
    if (indentation(lines[i]) <= depth) break;
    end = i + 1;
  }
  return end;
}

}  // namespace vorn_core::skills
