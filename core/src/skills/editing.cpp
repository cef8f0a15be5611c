/*
 * Builds or rewrites skill text and puts skill folders on disk. `import` and `copy` read a skill,
 * choose a free name, adjust the heading with `rename` and hand the text to `create`, which is
 * where a new folder is written. `create` fills a staging folder in a fixed order: extra files
 * through `copy_tree`, then the SKILL.md through `write_atomic`, then the move to the final name.
 * The process id in the staging and temporary names keeps processes apart and lets leftovers be
 * recognised later. `removable` only looks up a folder and deletes nothing.
 */
#include "core/src/skills/editing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/src/no_follow.h"
#include "base/src/unicode.h"
#include "core/src/skills/catalogue.h"

namespace vorn_core::skills {
namespace {

namespace fs = std::filesystem;
namespace vu = vorn_base::unicode;

// Covers both limits; its figures are written out by hand and must match the defaults of `Budget`
// (67,108,864 bytes is 64 × 1024 × 1024).
const std::string copy_too_large = "That folder holds more than a skill should (1000 files or 64 MB).";

std::string could_not_save(const std::string& error) { return "VORN couldn't save the skill: " + error; }
std::string could_not_copy(const std::error_code& ec) { return "VORN couldn't copy the skill's files: " + ec.message(); }

// An excluded name is passed over without an error and without using up budget. For a folder such
// as ".git" that means its whole content, since `copy_tree` never enters it.
bool excluded(const std::string& name) {
  return name == ".DS_Store" || name == ".git" || name.starts_with("._") || !vu::is_valid_utf8(name);
}

bool blank(std::string_view line) { return vu::trim(line).empty(); }

// Counts bytes, so a tab weighs the same as one space.
std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Cuts at the first colon and does no YAML unquoting: "name: a:b" gives "name", while a quoted key
// keeps its quotes and so doesn't match the bare one. A line without a colon gives no key, which
// compares unequal to every key.
std::optional<std::string_view> key_of(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return vu::trim(line.substr(0, colon));
}

// The first top-level entry whose key is `key`.
std::optional<std::size_t> top_level_entry(const std::vector<std::string>& lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Indented lines belong to the entry above them, so a "name" nested under "metadata" isn't
    // taken for the top-level one. The blank test comes first because `front()` needs a non-empty
    // line.
    if (blank(line) || line.front() == ' ' || line.front() == '\t') continue;
    if (key_of(line) == key) return i;
  }
  return std::nullopt;
}

// Replaces the half-open range [from, to). The new lines may differ in number from the old, so
// indexes past `from` and views into `lines` are stale afterwards.
void replace_lines(std::vector<std::string>& lines, std::size_t from, std::size_t to,
                   std::vector<std::string> with) {
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(from), with.begin(), with.end());
}

// Errors are dropped on purpose: this runs as cleanup, where the failure that led to it is the one
// to report. A missing path is no error either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Moves the staging folder to its name without ever replacing what is there.
std::expected<void, std::string> move_into_place(const fs::path& staging, const fs::path& target,
                                                 std::string_view name) {
  // The move itself detects an existing target, so there is no gap between a check and the move in
  // which another process could take the name.
  auto moved = vorn_base::move_no_replace(staging, target);
  if (moved) return {};
  if (vorn_base::already_exists(moved.error()))
    return std::unexpected("A skill folder named " + std::string(name) + " is already there.");
  return std::unexpected(could_not_save(moved.error().description()));
}

}  // namespace

std::expected<void, vorn_base::WriteFailure> write_atomic(const fs::path& folder, std::string_view file_name,
                                                          std::string_view bytes) {
  vorn_base::clear_stale_temporaries(folder, temporaries_of(file_name));
  vorn_base::AtomicWriteOptions options;
  // The temporary sits in the same folder as the final file, which keeps the rename within one
  // file system. Process 412 writing SKILL.md uses ".SKILL.md.412.next", the shape
  // `temporaries_of` describes; change the two together or leftovers will no longer be found.
  std::string temp = ".";
  temp += file_name;
  temp += '.';
  temp += std::to_string(::getpid());
  temp += ".next";
  options.temp = folder / temp;
  options.make_folders = true;
  options.mode = 0666;
  return vorn_base::write_file_atomically(folder / file_name, bytes, options);
}

// `target` must already exist. One budget is passed by reference through the recursion, so the
// limits hold for the whole tree and not per folder. After a failure the files copied so far stay
// in `target`; `create` clears them by removing its staging folder.
std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& target, Budget& budget) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(could_not_copy(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(could_not_copy(ec));
    const std::string name = it->path().filename().string();
    if (excluded(name)) continue;
    // Looks at the entry itself without following a link. Links, FIFOs and devices are therefore
    // neither regular files nor folders here, and are skipped.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(could_not_copy(ec));
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = it->file_size(ec);
      if (ec) return std::unexpected(could_not_copy(ec));
      // Tested before subtracting, because the counters are unsigned and would wrap below zero. A
      // file of exactly the remaining size still fits, and an empty file still costs one of the
      // 1000; folders cost nothing.
      if (budget.files == 0 || budget.bytes < size) return std::unexpected(copy_too_large);
      budget.files -= 1;
      budget.bytes -= size;
      fs::copy_file(it->path(), target / name, ec);
      if (ec) return std::unexpected(could_not_copy(ec));
    } else if (fs::is_directory(status)) {
      fs::create_directories(target / name, ec);
      if (ec) return std::unexpected(could_not_copy(ec));
      if (auto copied = copy_tree(it->path(), target / name, budget); !copied) return copied;
    }
  }
  return {};
}

std::expected<fs::path, std::string> create(const fs::path& root, std::string_view name, std::string_view text,
                                            const std::optional<fs::path>& source) {
  // The name becomes a folder name: only a valid skill name may.
  if (auto refused = bad_name(name)) return std::unexpected(std::move(*refused));
  auto skills = ensure_folder(root);
  if (!skills) return std::unexpected(std::move(skills.error()));
  // What adds killed before their move left: ".adding-<name>-<pid>" of a
  // process no longer running.
  vorn_base::clear_stale_folders(*skills, [](std::string_view entry) -> pid_t {
    constexpr std::string_view prefix = ".adding-";
    // The last dash is the one that matters, since the name may hold dashes too:
    // ".adding-lo-fi-412" gives "412". With ".adding-412" the last dash is at 7, inside the 8-byte
    // prefix, so there is no name part and the result is 0.
    const std::size_t dash = entry.rfind('-');
    if (!entry.starts_with(prefix) || dash == std::string_view::npos || dash <= prefix.size()) return 0;
    return vorn_base::process_id_of(entry.substr(dash + 1));
  });
  const fs::path staging = *skills / (".adding-" + std::string(name) + "-" + std::to_string(::getpid()));
  // An earlier process may have had the same process id and left a folder of this very name, which
  // would make the mkdir below fail.
  remove_quietly(staging);
  // Every failure from here on goes through `fail`, so no half-built staging folder is left
  // behind.
  auto fail = [&](std::string error) {
    remove_quietly(staging);
    return std::unexpected(std::move(error));
  };
  // The message is built from `errno` before `fail` runs its cleanup, which could overwrite it.
  if (::mkdir(staging.c_str(), 0777) != 0) return fail(could_not_save(std::strerror(errno)));
  std::error_code ec;
  if (source) {
    // A fresh budget for each add: the limits apply to one skill, not to the skills folder.
    Budget budget;
    if (auto copied = copy_tree(*source, staging, budget); !copied) return fail(std::move(copied.error()));
    // `text` takes the place of the copied skill file and may already carry a new name or title,
    // so the copy is dropped before the write below.
    if (auto old = skill_file(staging)) {
      if (!fs::remove(*old, ec) || ec) return fail(could_not_save(ec.message()));
    }
  }
  if (auto written = write_atomic(staging, "SKILL.md", text); !written)
    return fail(could_not_save(written.error().description()));
  const fs::path target = *skills / name;
  // Last on purpose: until this move succeeds, nothing appears under the final name, so a reader
  // never meets a skill with some of its files absent.
  if (auto moved = move_into_place(staging, target, name); !moved) return fail(std::move(moved.error()));
  return target;
}

std::expected<Skill, std::string> import(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Follows links, so a link to a folder is handled as a folder.
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected("VORN can't find that file.");
  fs::path file;
  std::optional<fs::path> source;
  if (fs::is_directory(status)) {
    auto found = skill_file(path);
    if (!found) return std::unexpected("That folder has no SKILL.md, so it isn't a skill.");
    file = *found;
    source = path;
  } else {
    const std::string extension = path.extension().string();
    // Case doesn't matter, so ".MD" passes. The length is taken from the extension as given, which
    // must be exactly three bytes.
    if (vu::to_lower(extension) != ".md" || extension.size() != 3)
      return std::unexpected("A skill is a .md file, or a folder with a SKILL.md in it.");
    file = path;
  }
  auto text = read_text(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto skill = parse(*text, true);
  if (!skill) return std::unexpected("VORN can't add it as a skill. " + skill.error());
  if (source) {
    // Both paths are made canonical first, so links and ".." can't hide that they meet. They are
    // then compared part by part: with skills at /d/Skills, /d/Skills/lofi is refused, but
    // /d/Skills2/lofi is not. If there is no Skills folder yet, its canonical path fails and the
    // check is skipped.
    const fs::path from = fs::canonical(*source, ec);
    // Kept aside because the next call reuses `ec`.
    const bool from_ok = !ec;
    const fs::path skills = fs::canonical(root / "Skills", ec);
    if (from_ok && !ec) {
      auto [skills_end, from_it] = std::mismatch(skills.begin(), skills.end(), from.begin(), from.end());
      if (skills_end == skills.end()) return std::unexpected("That skill is already in your skills folder.");
    }
  }
  const std::string name = unique(skill->name, taken(root));
  std::string final_text = std::move(*text);
  // The heading is rewritten only when the name had to change; otherwise the text is stored as it
  // was read.
  if (name != skill->name) {
    auto renamed = rename(final_text, name, std::nullopt);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    final_text = std::move(*renamed);
  }
  if (auto made = create(root, name, final_text, source); !made) return std::unexpected(std::move(made.error()));
  return find(root, name);
}

std::expected<Skill, std::string> copy(const fs::path& root, std::string_view name) {
  auto skill = find(root, name);
  if (!skill) return std::unexpected(std::move(skill.error()));
  // Leave room for "-mine" so the copy's name stays within the name limit.
  std::string base = slug(skill->name);
  constexpr std::string_view mine = "-mine";
  // The cut may fall right after a dash; the loop below drops it, since "lo-" would otherwise
  // become "lo--mine".
  if (base.size() > name_limit - mine.size()) base.resize(name_limit - mine.size());
  while (!base.empty() && base.back() == '-') base.pop_back();
  const std::string new_name = unique(base + std::string(mine), taken(root));
  const std::string new_title = skill->title + ", my version";
  auto text = rename(skill->text, new_name, new_title);
  if (!text) return std::unexpected(std::move(text.error()));
  // Parses the rewritten text before `create` touches the disk, so a heading that no longer reads
  // is reported with nothing written.
  if (auto reread = parse(*text, false); !reread) return std::unexpected(std::move(reread.error()));
  if (auto made = create(root, new_name, *text, skill->folder); !made) return std::unexpected(std::move(made.error()));
  return find(root, new_name);
}

std::expected<std::string, std::string> rename(std::string_view text, std::string_view name,
                                               const std::optional<std::string>& title) {
  auto parts = split(text);
  if (!parts) return std::unexpected("It has no skill heading.");
  std::vector<std::string>& lines = parts->lines;

  // Written through `yaml` so that names such as "true" or "2024" stay text
  // for every YAML reader; ordinary names stay bare.
  const std::string name_line = "name: " + yaml(name);
  // The whole entry goes, up to `entry_end`, so continuation lines of an old multi-line name don't
  // end up under the new one.
  if (auto entry = top_level_entry(lines, "name")) {
    replace_lines(lines, *entry, entry_end(lines, *entry), {name_line});
  } else {
    // First, but after any stray indented lines at the top, which would
    // otherwise read as the continuation of the name.
    std::size_t at = 0;
    while (at < lines.size() && (blank(lines[at]) || indentation(lines[at]) > 0)) ++at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), name_line);
  }

  if (title) {
    const std::string title_line = "title: " + yaml(*title);
    if (auto metadata = top_level_entry(lines, "metadata")) {
      const std::size_t entry_stop = entry_end(lines, *metadata);
      const std::string_view metadata_line = lines[*metadata];
      // `key_of` matched this line, so the colon is there. Both views point into `lines` and must
      // not be read after the edits below.
      const std::string_view inline_value = metadata_line.substr(metadata_line.find(':') + 1);
      // A value on the same line, such as "{a: b}", can't take child lines. The entry is rewritten
      // as a block holding just the title, and the inline keys are lost.
      if (!plain(vu::trim(inline_value)).empty()) {
        replace_lines(lines, *metadata, entry_stop, {"metadata:", "  " + title_line});
      } else {
        // YAML siblings must share one indentation, so the title takes the smallest one found
        // among the children. Blank lines and comments don't count, as they may be indented
        // freely. Children at 4 spaces put the title at 4; with no children it is 2.
        std::optional<std::size_t> child_indent;
        for (std::size_t i = *metadata + 1; i < entry_stop; ++i) {
          const std::string_view trimmed = vu::trim(lines[i]);
          if (trimmed.empty() || trimmed.front() == '#') continue;
          child_indent = std::min(child_indent.value_or(indentation(lines[i])), indentation(lines[i]));
        }
        const std::size_t indent = child_indent.value_or(2);
        const std::string indented = std::string(indent, ' ') + title_line;
        std::optional<std::size_t> old_title;
        // Only a title at the children's own level counts; a deeper one belongs to some other key.
        for (std::size_t i = *metadata + 1; i < entry_stop && !old_title; ++i) {
          if (!blank(lines[i]) && indentation(lines[i]) == indent && key_of(lines[i]) == "title") old_title = i;
        }
        if (old_title) {
          // Capped at `entry_stop` so the replacement can't run into the next top-level entry.
          replace_lines(lines, *old_title, std::min(entry_end(lines, *old_title), entry_stop), {indented});
        } else {
          // Right below "metadata:", ahead of the first child, so it can't split a child from its
          // nested lines.
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*metadata + 1), indented);
        }
      }
    } else {
      lines.push_back("metadata:");
      lines.push_back("  " + title_line);
    }
  }

  // Puts back the fences around the heading lines; the body follows unchanged.
  std::string out = "---\n";
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  out += "---\n";
  out += parts->body;
  return out;
}

std::expected<fs::path, std::string> removable(const fs::path& root, std::string_view name) {
  for (const Skill& skill : built_in())
    if (skill.name == name) return std::unexpected("VORN's own skills can't be removed. Copy one to Yours to change it.");
  // The name is matched against the listing's ids, and the path returned is the one the listing
  // holds.
  for (const auto& entry : yours_with_problems(root))
    if (entry.id == name) return entry.folder;
  return std::unexpected("You have no skill named \u201c" + std::string(name) + "\u201d.");
}

}  // namespace vorn_core::skills
