/*
 * Turns a draft into SKILL.md text and stores it. `save` makes its checks on the draft before any
 * write, then takes one of two paths: overwrite the text of a listed skill, or pick a free name
 * and go through `create`. Both render with the final name and parse the result before writing, so
 * text that can't be read back never reaches the disk.
 */
#include "core/src/skills/save.h"

#include <algorithm>
#include <array>

#include "base/src/unicode.h"
#include "core/src/skills/catalogue.h"
#include "core/src/skills/editing.h"

namespace vorn_core::skills {
namespace {

namespace vu = vorn_base::unicode;

// In the order the refusal lists them.
constexpr std::array<std::string_view, 8> pictograms = {"drums", "keys", "record", "master",
                                                        "arrange", "tape", "mic", "spark"};

// Strips line ends only, not spaces, so the indentation of the body's first line survives.
std::string_view strip_line_ends(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// An absent or blank value writes no line at all. The two leading spaces make the line a child of
// "metadata:", so calls must come after that key and before the closing fence.
void optional_line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  const std::string_view trimmed = vu::trim(*value);
  if (trimmed.empty()) return;
  out += "  ";
  out += key;
  out += ": ";
  out += yaml(trimmed);
  out += '\n';
}

}  // namespace

std::string render(std::string_view name, const Draft& draft) {
  // The name goes through `yaml` too: a valid name such as "true" or "2024"
  // would otherwise read as a bool or a number in other YAML readers.
  std::string out = "---\nname: " + yaml(name) + "\n";
  out += "description: " + yaml(vu::trim(draft.description)) + "\n";
  out += "metadata:\n";
  out += "  title: " + yaml(vu::trim(draft.title)) + "\n";
  optional_line(out, "summary", draft.summary);
  optional_line(out, "say", draft.say);
  optional_line(out, "icon", draft.icon);
  out += "---\n";
  // Blank lines around the body are cut and one line end added, so saving the same body again
  // doesn't make it grow.
  out += strip_line_ends(draft.body);
  out += '\n';
  return out;
}

std::expected<Skill, std::string> save(const std::filesystem::path& root, const Draft& draft, bool replace) {
  const std::string_view title = vu::trim(draft.title);
  if (title.empty()) return std::unexpected("A skill needs a title.");
  const std::string_view description = vu::trim(draft.description);
  if (description.empty()) return std::unexpected("A skill needs a description: what it does and when to use it.");
  // Counts Unicode scalars, not bytes, so an accented letter stored as two bytes can count as one.
  if (vu::scalar_count(description) > description_limit)
    return std::unexpected("A description is at most 1024 characters.");
  if (vu::trim(draft.body).empty()) return std::unexpected("A skill needs its recipe (the body: its steps and notes).");
  // Compared exactly as given, with no trimming or case folding: "Drums" and an empty icon are
  // both refused.
  if (draft.icon && std::find(pictograms.begin(), pictograms.end(), *draft.icon) == pictograms.end()) {
    return std::unexpected("\u201c" + *draft.icon +
                           "\u201d isn't one of the pictograms: drums, keys, record, master, arrange, tape, mic, spark.");
  }
  std::string name;
  if (draft.name) {
    if (auto refused = bad_name(*draft.name)) return std::unexpected(std::move(*refused));
    name = *draft.name;
  } else {
    name = slug(title);
  }

  const auto& own = built_in();
  const bool is_built_in =
      std::any_of(own.begin(), own.end(), [&](const Skill& skill) { return skill.name == name; });
  // A built-in name skips this branch even with `replace` set, and the draft is saved as a new
  // skill. The same happens when no listed skill has this id.
  if (replace && !is_built_in) {
    for (const auto& entry : yours_with_problems(root)) {
      if (entry.id != name) continue;
      const std::string text = render(name, draft);
      if (auto reread = parse(text, true); !reread) return std::unexpected(std::move(reread.error()));
      // Only SKILL.md is written; other files in the skill's folder stay.
      if (auto written = write_atomic(entry.folder, "SKILL.md", text); !written)
        return std::unexpected("VORN couldn't save the skill: " + written.error().description());
      return find(root, name);
    }
  }

  // Another process may take this name before `create` moves its folder in; the move then fails
  // and the person gets an error instead of a lost skill.
  const std::string free_name = unique(name, taken(root));
  const std::string text = render(free_name, draft);
  if (auto reread = parse(text, true); !reread) return std::unexpected(std::move(reread.error()));
  if (auto made = create(root, free_name, text, std::nullopt); !made) return std::unexpected(std::move(made.error()));
  return find(root, free_name);
}

}  // namespace vorn_core::skills

