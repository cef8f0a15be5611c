/*
 * Turns the folders under <root>/Skills into skills with unique ids and lists the compiled-in ones
 * ahead of them. A scan picks out the real folders that hold a SKILL.md, in sorted order; each
 * file is then read within a size limit and parsed leniently, and the folder's name, not the
 * heading's, settles the id. Listing, lookup and the taken names all go through
 * yours_with_problems, so they agree on ids while the folders stay the same. Between calls only
 * the built-in list, made once, and the mutex-guarded parses inside parsed are kept.
 */
#include "core/src/skills/catalogue.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "base/src/bounded_read.h"
#include "base/src/invariant.h"
#include "base/src/unicode.h"
#include "core/src/skills/built_in_texts.h"

namespace vorn_core::skills {
namespace {

namespace fs = std::filesystem;
namespace vu = vorn_base::unicode;

// Gives nothing for a name that isn't valid UTF-8, and the directory scans then pass over that
// entry, because ids are made from the name as UTF-8 text.
std::optional<std::string> utf8_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!vu::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Follows links, so a link to a file counts. A missing path or a failed query yields a status that
// isn't a regular file, so errors read as false instead of throwing.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

struct Candidate {
  std::string name;
  fs::path path;
};

std::vector<Candidate> skill_folders(const fs::path& skills) {
  std::vector<Candidate> out;
  std::error_code ec;
  fs::directory_iterator it(skills, ec);
  // A Skills folder that is missing or can't be opened gives an empty list, the same as having no
  // skills.
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = utf8_name(it->path());
    if (!name || name->starts_with('.')) continue;
    std::error_code type_ec;
    // The entry's own type: a link to a folder is not a skill folder.
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (!skill_file(it->path())) continue;
    out.push_back({*name, it->path()});
  }
  // Directory order is unspecified, and the numbered ids given out later depend on which folder
  // comes first. Sorting keeps those ids the same from call to call.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return a.name != b.name ? a.name < b.name : a.path < b.path;
  });
  return out;
}

std::string displayed(const fs::path& path) { return path.string(); }

// A skill file's parse, kept while its bytes stay the same, so that listing
// the skills on every request costs a read of each file, not a parse. The bytes
// are compared rather than the modification time, whose clock is too coarse to
// tell two quick writes of the same size apart.
using Read = std::expected<Skill, std::string>;

// The caller gets a copy, so the id, title and folder that yours_with_problems fills in never
// reach the kept parse. A failed read is returned without being kept.
Read parsed(const fs::path& file) {
  struct Kept {
    std::string refused_text;  // the bytes of a refused file; a read skill holds its own
    Read skill;

    bool same(std::string_view text) const { return skill ? skill->text == text : refused_text == text; }
  };
  // Far more skills than anyone keeps; past it the kept ones are dropped, so
  // the memory held here stays bounded.
  constexpr std::size_t kept_limit = 64;
  static std::mutex mutex;
  static std::map<fs::path, Kept> kept;

  auto text = read_text(file);
  if (!text) return std::unexpected(std::move(text.error()));
  {
    const std::lock_guard lock(mutex);
    if (auto it = kept.find(file); it != kept.end() && it->second.same(*text)) return it->second.skill;
  }
  // Parsing runs outside the lock so that it doesn't hold up other threads. Two threads may parse
  // the same file at once; the last to finish sets the entry, and the next byte comparison
  // replaces it if it is stale.
  Read skill = parse(*text, false);
  const std::lock_guard lock(mutex);
  if (kept.size() >= kept_limit) kept.clear();
  // A refused file has no Skill to hold its text, so its bytes are stored beside the error.
  // Without them a broken file would be parsed again on every request.
  kept.insert_or_assign(file, Kept{skill ? std::string() : std::move(*text), skill});
  return skill;
}

}  // namespace

const std::vector<Skill>& built_in() {
  // Built on the first call, while other threads that arrive wait for it to finish. The texts are
  // read strictly because a built-in skill has no folder name to fall back on.
  static const std::vector<Skill> skills = [] {
    std::vector<Skill> out;
    for (std::string_view text : built_in_texts()) {
      auto skill = parse(text, true);
      VORN_INVARIANT(skill.has_value(), "the compiled-in skill texts parse");
      skill->built_in = true;
      out.push_back(std::move(*skill));
    }
    return out;
  }();
  return skills;
}

std::vector<Entry> yours_with_problems(const fs::path& root) {
  std::set<std::string> built_in_names;
  for (const Skill& skill : built_in()) built_in_names.insert(skill.name);

  const std::vector<Candidate> folders = skill_folders(root / "Skills");
  // Folders whose own name is a valid id claim it before any id is made up. "My Drums" sorts ahead
  // of "my-drums" and has the same slug, so without this pass it would take that id; with it, "My
  // Drums" becomes my-drums-2.
  std::set<std::string> taken_names = built_in_names;
  auto valid = [&](const std::string& name) { return !bad_name(name) && !built_in_names.contains(name); };
  for (const auto& folder : folders)
    if (valid(folder.name)) taken_names.insert(folder.name);

  std::vector<Entry> out;
  for (const auto& folder : folders) {
    // The folder may have changed since the scan, so its file is looked up again and a folder that
    // has lost it is passed over.
    const auto file = skill_file(folder.path);
    if (!file) continue;
    std::string id = valid(folder.name) ? folder.name : unique(slug(folder.name), taken_names);
    taken_names.insert(id);
    auto skill = parsed(*file);
    if (skill) {
      skill->name = id;
      // The title is still empty when the heading gave neither a title nor a valid name. The id
      // then supplies it: warm-keys becomes "Warm keys".
      if (skill->title.empty()) skill->title = title_of(id);
      skill->folder = folder.path;
    }
    out.push_back({std::move(id), folder.path, std::move(skill)});
  }
  return out;
}

std::vector<Skill> yours(const fs::path& root) {
  struct Keyed {
    std::string title;
    Skill skill;
  };
  std::vector<Keyed> keyed;
  for (auto& entry : yours_with_problems(root)) {
    if (!entry.skill) continue;
    // Lower-cased once per skill so the comparisons needn't repeat it. Ids are unique, so
    // comparing names settles equal titles and leaves no ties.
    std::string title = vu::to_lower(entry.skill->title);
    keyed.push_back({std::move(title), std::move(*entry.skill)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.title != b.title ? a.title < b.title : a.skill.name < b.skill.name;
  });
  std::vector<Skill> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.skill));
  return out;
}

std::vector<Skill> list(const fs::path& root) {
  std::vector<Skill> out = built_in();
  for (auto& skill : yours(root)) out.push_back(std::move(skill));
  return out;
}

std::expected<Skill, std::string> find(const fs::path& root, std::string_view name) {
  for (const Skill& skill : built_in())
    if (skill.name == name) return skill;
  // Ids made from folders avoid the built-in names, so searching the built-in skills first hides
  // none of these. A folder that doesn't read still matches by id, which lets the caller learn the
  // reason.
  for (auto& entry : yours_with_problems(root)) {
    if (entry.id != name) continue;
    if (!entry.skill) {
      return std::unexpected("VORN can't read the skill in " + displayed(entry.folder) + ": " + entry.skill.error());
    }
    return std::move(*entry.skill);
  }
  return std::unexpected("VORN has no skill named \u201c" + std::string(name) +
                         "\u201d. list_skills gives every skill's name.");
}

// Covers more than the ids: files, dot folders and folders without a SKILL.md count too. A folder
// "My Drums" with a skill in it adds both its id, my-drums, and "my drums".
std::set<std::string> taken(const fs::path& root) {
  std::set<std::string> out;
  for (const Skill& skill : built_in()) out.insert(skill.name);
  for (const auto& entry : yours_with_problems(root)) out.insert(entry.id);
  // Every entry's name in lower case, so a new folder cannot clash with one on
  // a file system that ignores case.
  std::error_code ec;
  fs::directory_iterator it(root / "Skills", ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto name = utf8_name(it->path())) out.insert(vu::to_lower(*name));
  }
  return out;
}

std::optional<fs::path> skill_file(const fs::path& folder) {
  const fs::path exact = folder / "SKILL.md";
  // Trying the exact name first avoids a scan in the usual case and decides which file wins when
  // both SKILL.md and skill.md exist.
  if (regular_file_at(exact)) return exact;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = utf8_name(it->path());
    if (name && equals_ignoring_ascii_case(*name, "SKILL.md") && regular_file_at(it->path())) return it->path();
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_text(const fs::path& file) {
  // SKILL.md may be a link to the person's own file; a FIFO or a device there
  // is refused without waiting on it.
  auto read = vorn_base::read_bounded(file, skill_file_limit, vorn_base::Links::follow);
  if (!read) {
    if (read.error().kind == vorn_base::ReadFailure::Kind::too_large)
      return std::unexpected("It's larger than 256 KB, too long for a skill.");
    return std::unexpected("VORN couldn't read " + displayed(file) + ": " + read.error().cause());
  }
  if (!vu::is_valid_utf8(*read)) return std::unexpected("It isn't text VORN can read (UTF-8).");
  return std::move(*read);
}

std::expected<fs::path, std::string> ensure_folder(const fs::path& root) {
  const fs::path folder = root / "Skills";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("VORN couldn't make your skills folder: " + ec.message());
  return folder;
}

// Keeps ASCII letters and digits and turns each run of anything else into one hyphen, with none at
// either end. "Été 80s!" gives t-80s: the first letter is dropped because nothing precedes it, and
// the last hyphen is trimmed.
std::string slug(std::string_view text) {
  const std::string lowered = vu::to_lower(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const char c = lowered[pos];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      ++pos;
      continue;
    }
    // One hyphen for the whole character, however many bytes it has.
    if (!vu::next_scalar(lowered, pos)) ++pos;
    if (!out.empty() && out.back() != '-') out += '-';
  }
  auto drop_trailing_hyphens = [&] {
    while (!out.empty() && out.back() == '-') out.pop_back();
  };
  drop_trailing_hyphens();
  if (out.size() > name_limit) {
    // Only ASCII is left by now, so cutting at a byte can't split a character, but the cut can
    // expose a hyphen at the end.
    out.resize(name_limit);
    drop_trailing_hyphens();
  }
  // Text with no ASCII letter or digit would leave an empty, invalid name.
  return out.empty() ? "skill" : out;
}

// Expects a base that is already a valid name, since a free one is returned unchanged. Otherwise
// it counts up from 2 until a name is free, which must happen because the set is finite.
std::string unique(std::string_view base, const std::set<std::string>& taken_names) {
  if (!taken_names.contains(std::string(base))) return std::string(base);
  for (unsigned long n = 2;; ++n) {
    std::string suffix = "-";
    suffix += std::to_string(n);
    std::string cut(base);
    // Makes room for the suffix within the limit: a 64-byte base with "-2" is cut to 62 bytes.
    // Hyphens left at the cut are removed next so the result never contains "--".
    if (cut.size() >= name_limit - suffix.size()) cut.resize(name_limit - suffix.size());
    while (!cut.empty() && cut.back() == '-') cut.pop_back();
    std::string candidate = cut + suffix;
    if (!taken_names.contains(candidate)) return candidate;
  }
}

}  // namespace vorn_core::skills
