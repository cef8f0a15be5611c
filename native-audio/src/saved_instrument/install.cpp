/*
 * Installs a definition, with optional recordings, as a new instrument folder. The wanted name is
 * cleaned and numbered until no known instrument bears it, and an id is derived from the result.
 * For each candidate id the folder is built and checked in a staging folder under the instruments
 * folder, then moved into place in one step, so a half-built instrument never stands under its id.
 * `Cleanup` removes the staging folder on every way out. An id that gets taken meanwhile sends the
 * loop on to the next number.
 */
#include "native-audio/src/saved_instrument/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/fd.h"
#include "base/src/no_follow.h"
#include "base/src/os_error.h"
#include "base/src/unicode.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/library/check.h"
#include "instrument/src/library/walk.h"
#include "instrument/src/library/write.h"
#include "instrument/src/set/ids.h"

namespace vorn_native_audio::saved_instrument {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace unicode = vorn_base::unicode;

// A definition is a few hundred kilobytes at most.
constexpr std::uint64_t max_definition_bytes = 16u << 20;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Counts Unicode scalars rather than bytes, so the cut falls between characters and not inside
// one.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    if (!unicode::next_scalar(text, pos)) break;
  }
  return text.substr(0, pos);
}

std::string not_saved(int error) { return "The instrument couldn't be saved (" + vorn_base::os_error_text(error) + ")."; }
std::string not_copied(const std::string& why) { return "The instrument's recordings couldn't be copied (" + why + ")."; }

const std::string too_many = "You have too many instruments with this name already.";

using vorn_base::Fd;

// Opens `relative` below the open folder `root`, following no link on the
// way: each folder is opened as a folder, the file without blocking.
int open_below(int root, const fs::path& relative) {
  // A duplicate, because the loop closes `at` after every step and the caller keeps `root` for the
  // next recording.
  int at = ::dup(root);
  if (at < 0) return -1;
  // Needs at least one part in `relative`, which the paths collected by `wavs::walk` have.
  const auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    const bool file = part == last;
    // O_NOFOLLOW guards only the last part of a path, which is why the parts are opened one by
    // one: for "kit/kick.wav", first "kit" as a folder, then "kick.wav" inside it.
    const int flags = O_CLOEXEC | O_NOFOLLOW | (file ? (O_RDONLY | O_NONBLOCK | O_NOCTTY) : (O_RDONLY | O_DIRECTORY));
    const int next = ::openat(at, part->c_str(), flags);
    // Kept because `close` may overwrite errno, and callers build their message from it.
    const int saved = errno;
    ::close(at);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    at = next;
  }
  return at;
}

// Copies one recording; the error is the text inside the copy sentence.
std::expected<void, std::string> copy_recording(int root, const fs::path& relative, const fs::path& target) {
  Fd in(open_below(root, relative));
  if (in.get() < 0) return std::unexpected(vorn_base::os_error_text(errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(vorn_base::os_error_text(errno));
  // Asked of the open descriptor, so the file tested is the very one that is read.
  if (!S_ISREG(info.st_mode)) return std::unexpected(relative.string() + " is not a regular file");
  // The descriptor was opened without blocking only so that a FIFO could not
  // hold the open; a regular file reads the same either way.
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  // O_EXCL refuses a target that already exists, so each attempt needs an emptied staging folder.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return std::unexpected(vorn_base::os_error_text(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vorn_base::os_error_text(errno));
    }
    if (n == 0) break;
    // A write may take fewer bytes than offered; the rest is offered again from `done`.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(vorn_base::os_error_text(errno));
      }
      done += w;
    }
  }
  // Brings late write errors to light and puts the data on storage before the folder is moved to
  // its final place.
  if (::fsync(out.get()) != 0) return std::unexpected(vorn_base::os_error_text(errno));
  return {};
}

// Gathers the display names of the shipped suite and of the installed folders. A definition that
// can't be read adds no name and stops nothing.
std::vector<std::string> taken_names(const fs::path& instruments) {
  std::vector<std::pair<std::string, std::string>> definitions;
  for (const std::string_view id : vorn_instrument::suite::ids) {
    if (const auto text = vorn_instrument::suite::suite(id)) definitions.emplace_back(id, std::string(*text));
  }
  for (const auto& folder : vorn_instrument::library::instrument_folders(instruments)) {
    auto text = vorn_base::read_bounded(folder.path / "definition.json", max_definition_bytes,
                                        vorn_base::Links::follow);
    if (text) definitions.emplace_back(folder.name, std::move(*text));
  }
  return names(definitions);
}

// True when an id can't be used: malformed, reserved for a shipped instrument, or already present
// in the folder.
bool passed_over(std::string_view id, const fs::path& instruments) {
  if (!vorn_instrument::set::valid_id(id) || vorn_instrument::set::is_builtin(id) ||
      vorn_instrument::suite::suite(id) || vorn_instrument::signature(id) || vorn_instrument::is_signature_id(id)) {
    return true;
  }
  std::error_code ec;
  // The link itself is looked at, so even a dangling link occupies its id. An entry whose status
  // can't be read counts as present too.
  return fs::symlink_status(instruments / std::string(id), ec).type() != fs::file_type::not_found;
}

}  // namespace

// Runs of white space and control characters become one space, written only when another character
// follows. Leading and trailing runs therefore vanish: "  Warm \t Pad " gives "Warm Pad".
std::string clean_name(std::string_view text) {
  std::string joined;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = unicode::next_scalar(text, pos);
    if (!c) {
      // Malformed bytes stand as they are; the name is shown, not parsed.
      pos = start + 1;
      if (gap && !joined.empty()) joined += ' ';
      gap = false;
      joined += text[start];
      continue;
    }
    if (unicode::is_white_space(*c) || is_control(*c)) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(text.substr(start, pos - start));
  }
  // Trimmed after the cut, since the cut can leave a space at the end.
  return std::string(unicode::trim_end(first_characters(joined, name_limit)));
}

// Letters are lowered, digits kept, and each run of anything else becomes one dash: "Warm Pad 2!"
// gives "warm-pad-2". Different names can share an id, so the caller must still look for
// collisions.
std::string id_for(std::string_view name) {
  std::string id;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto c = unicode::next_scalar(name, pos);
    if (!c) pos = start + 1;
    // A malformed byte is treated as U+FFFD and so acts as a separator.
    const char32_t ch = c.value_or(0xFFFD);
    if (ch >= 'A' && ch <= 'Z') {
      id += static_cast<char>(ch - 'A' + 'a');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      id += static_cast<char>(ch);
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  while (!id.empty() && id.front() == '-') id.erase(id.begin());
  if (id.empty()) return "my-sound";
  // An id has to begin with a letter here: "808 Kick" becomes "my-808-kick". The prefix goes on
  // before the length cut, so the limit covers it as well.
  if (id.front() < 'a' || id.front() > 'z') id = "my-" + id;
  if (id.size() > name_limit) id.resize(name_limit);
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

// Shortens the name, not the number: "Warm Pad" with limit 10 and n 12 keeps 7 characters and
// gives "Warm Pa 12". `limit` must be at least the suffix's length, as the subtraction is
// unsigned.
std::string numbered(std::string_view name, std::size_t limit, unsigned n) {
  const std::string suffix = " " + std::to_string(n);
  std::string out(unicode::trim_end(first_characters(name, limit - suffix.size())));
  return out + suffix;
}

// Texts that don't parse or have no "name" string are skipped, so the answer can be shorter than
// the input and its positions don't match.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& definitions) {
  std::vector<std::string> out;
  for (const auto& [id, text] : definitions) {
    const auto document = json::parse(text);
    if (!document) continue;
    if (const auto name = json::find_str(*document, "name")) out.emplace_back(*name);
  }
  return out;
}

void wavs::walk(const fs::path& root, const fs::path& folder, int depth, std::vector<fs::path>& found) {
  // The root is depth 0, so recordings are found up to four folders below it.
  if (depth >= 5) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = unicode::lossy_text(it->path().filename().string());
    if (name.empty() || name.starts_with('.')) continue;
    std::error_code type_error;
    // Taken without following links: a link is neither regular nor a directory here, so it is
    // skipped and can't lead the walk in a circle.
    const fs::file_type type = it->symlink_status(type_error).type();
    if (type_error) continue;
    if (type == fs::file_type::regular) {
      const std::string raw = it->path().filename().string();
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      // The ending is compared without regard to ASCII case, so "Kick.WAV" counts.
      if (raw.size() >= 4 && std::equal(raw.end() - 4, raw.end(), std::string_view(".wav").begin(),
                                        [&](char a, char b) { return lower(a) == b; })) {
        // Relative to the root, so that the same path serves to open the source and to recreate
        // its subfolders in staging.
        found.push_back(it->path().lexically_relative(root));
      }
    } else if (type == fs::file_type::directory) {
      walk(root, it->path(), depth + 1, found);
    }
  }
}

Cleanup::~Cleanup() { clear(); }

// May run many times over one object's life: `install` calls it before every attempt and the
// destructor calls it once more.
void Cleanup::clear() const {
  const int parent = vorn_base::open_real_folder(instruments_);
  if (parent < 0) {
    // The instruments folder is itself a link (the user's choice): the
    // staging folder's own entry is still removed without following links.
    const int linked = ::open(instruments_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (linked < 0) return;
    vorn_base::remove_tree_at(linked, name_.c_str());
    ::close(linked);
    return;
  }
  vorn_base::remove_tree_at(parent, name_.c_str());
  ::close(parent);
}

std::expected<Saved, std::string> install(const library::Paths& paths, json::Value definition,
                                          std::string_view wanted_name,
                                          const std::optional<fs::path>& recordings) {
  const std::string cleaned = clean_name(wanted_name);
  if (cleaned.empty()) return std::unexpected("Give the instrument a name.");
  const fs::path& instruments = paths.instruments;
  std::error_code ec;
  fs::create_directories(instruments, ec);
  if (ec) return std::unexpected(not_saved(ec.value()));

  const std::vector<std::string> taken = taken_names(instruments);
  const auto is_taken = [&](const std::string& name) { return std::find(taken.begin(), taken.end(), name) != taken.end(); };
  std::optional<std::string> display;
  if (!is_taken(cleaned)) display = cleaned;
  // Numbering starts at 2: "Warm Pad", then "Warm Pad 2", and so on up to 999.
  for (unsigned n = 2; !display && n <= 999; ++n) {
    std::string candidate = numbered(cleaned, name_limit, n);
    if (!is_taken(candidate)) display = std::move(candidate);
  }
  if (!display) return std::unexpected(too_many);
  const std::string base = id_for(*display);

  const std::string staging_name = std::string(staging_prefix) + vorn_instrument::library::unique();
  // Declared before anything is staged, so every return below clears up. After a success only what
  // remains of the staging folder goes, as the instrument has moved out.
  const Cleanup cleanup(instruments, staging_name);
  const fs::path staging = cleanup.path();

  std::vector<fs::path> found;
  if (recordings) {
    wavs::walk(*recordings, *recordings, 0, found);
    // Directory order is unspecified; sorting makes the copy order, and so the first error
    // reported, repeatable.
    std::sort(found.begin(), found.end());
  }

  for (unsigned n = 1; n <= 999; ++n) {
    // The id is numbered apart from the display name: if "Warm Pad!" is new but "warm-pad" exists,
    // the id becomes "warm-pad-2" and the name stays.
    const std::string id = n == 1 ? base : base + "-" + std::to_string(n);
    if (passed_over(id, instruments)) continue;

    // Set on every pass, because the id is written inside the definition and must match the folder
    // it is staged under.
    json::set(definition, "id", id);
    json::set(definition, "name", *display);
    // Drops what an earlier id left behind, which would otherwise stay in staging beside the new
    // attempt.
    cleanup.clear();
    const fs::path staged = staging / id;
    fs::create_directories(staged, ec);
    if (ec) return std::unexpected(not_saved(ec.value()));
    if (auto written = vorn_instrument::library::write_atomic(staged / "definition.json",
                                                              json::dump_pretty(definition) + "\n");
        !written) {
      // A zero error number means there is no system error to quote, so the writer's own message
      // is shown.
      return std::unexpected(written.error().error != 0 ? not_saved(written.error().error)
                                                        : written.error().message);
    }
    if (recordings && !found.empty()) {
      // The chosen recordings folder may itself be a link; links are refused only below it.
      const Fd root(::open(recordings->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (root.get() < 0) return std::unexpected(not_copied(vorn_base::os_error_text(errno)));
      for (const auto& relative : found) {
        fs::create_directories((staged / relative).parent_path(), ec);
        if (ec) return std::unexpected(not_saved(ec.value()));
        if (auto copied = copy_recording(root.get(), relative, staged / relative); !copied) {
          return std::unexpected(not_copied(copied.error()));
        }
      }
    }
    // Checked in staging, so a folder that fails is never seen among the instruments.
    auto checked = vorn_instrument::library::check::check_folder(staged, check_bytes, check_rate);
    if (!checked) {
      const auto& issues = checked.error().issues;
      return std::unexpected("This sound can't be saved as an instrument: " +
                             (issues.empty() ? checked.error().text() : issues.front().text()) + ".");
    }
    // Looked at again because copying and checking take time, in which the id may have been taken.
    if (passed_over(id, instruments)) continue;
    // A plain rename would silently replace an empty folder made at the id
    // since the look above; this move never replaces anything.
    auto moved = vorn_base::move_no_replace(staged, instruments / id);
    if (!moved) {
      // The id was taken between that look and the move; the next number is tried instead of
      // failing.
      if (vorn_base::already_exists(moved.error())) continue;
      return std::unexpected(not_saved(moved.error().error));
    }
    return Saved{id, *display};
  }
  return std::unexpected(too_many);
}

}  // namespace vorn_native_audio::saved_instrument
