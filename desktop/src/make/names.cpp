/*
 * Turns a recording's path into a readable name, derives a file-safe id from a name, and finds
 * free variants of both. Text is handled as whole Unicode scalars, so a cut never splits a UTF-8
 * sequence. Uniqueness is tested against the built-in ids, the disk and a library snapshot that
 * may be null. Nothing is reserved: an answer holds only for the moment of the test.
 */
#include "desktop/src/make/names.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include "base/src/unicode.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/set/ids.h"

namespace vorn_desktop::make {

namespace fs = std::filesystem;
namespace unicode = vorn_base::unicode;

namespace {

// The scalars of valid UTF-8 text.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = unicode::next_scalar(text, pos);
    if (!c) {
      // Only valid text comes here; a stray byte stands for itself as U+FFFD.
      out.push_back(U'\uFFFD');
      ++pos;
      continue;
    }
    out.push_back(*c);
  }
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) unicode::append_utf8(out, c);
  return out;
}

}  // namespace

// For example, "KICK_DRUM--01.wav" becomes "KICK DRUM 01", then "kick drum 01", and is returned as
// "Kick drum 01".
std::string display_name(const fs::path& path) {
  // `stem` keeps a name that begins with its only dot (".wav") whole.
  const std::string stem = unicode::lossy_text(path.filename().stem().native());
  std::u32string text = scalars(stem);
  for (char32_t& c : text)
    if (c == U'+' || c == U'-' || c == U'.' || c == U'_') c = U' ';

  std::u32string joined;
  bool gap = false;
  for (const char32_t c : text) {
    if (unicode::is_white_space(c)) {
      // Leading white space leaves no gap, and a gap is written only before a following character,
      // so runs collapse and a trailing one vanishes.
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(U' ');
    gap = false;
    joined.push_back(c);
  }

  std::size_t first = 0, last = joined.size();
  while (first < last && !unicode::is_alphanumeric(joined[first])) ++first;
  while (last > first && !unicode::is_alphanumeric(joined[last - 1])) --last;
  std::u32string_view core(joined.data() + first, last - first);
  // A name without a letter or digit, such as "---.wav", ends here, so the code below has a first
  // character to raise.
  if (core.empty()) return std::string(fallback_name);

  std::size_t alphabetic = 0;
  bool lower = false;
  for (const char32_t c : core) {
    if (unicode::is_alphabetic(c)) ++alphabetic;
    if (unicode::is_lowercase(c)) lower = true;
  }
  std::string cased = utf8(core);
  // Only a name wholly in capitals is lowered. One letter is too little to judge by: "808 C" keeps
  // its capital.
  if (alphabetic >= 2 && !lower) cased = unicode::to_lower(cased);

  std::u32string named = scalars(cased);
  // Upper-casing goes through a string because one scalar may become several; the cut to length
  // therefore comes afterwards.
  const std::u32string head = scalars(unicode::to_upper(utf8(named.substr(0, 1))));
  named.replace(0, 1, head);
  if (named.size() > name_characters) named.resize(name_characters);
  while (!named.empty() && unicode::is_white_space(named.back())) named.pop_back();
  return utf8(named);
}

// "Café Bass" gives "caf-bass": the accented letter and the space share one hyphen. "808 Kick!"
// gives "my-808-kick".
std::string id_for(std::string_view name) {
  std::string id;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = U'\uFFFD';
    if (const auto next = unicode::next_scalar(name, pos)) {
      c = *next;
    } else {
      ++pos;
    }
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      id.push_back(static_cast<char>(c));
    } else if (!id.empty() && id.back() != '-') {
      id.push_back('-');
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  if (id.empty()) return std::string(fallback_id);
  if (id.front() < 'a' || id.front() > 'z') id.insert(0, "my-");
  // The cut follows the prefix so that the limit covers both. It may land just after a hyphen,
  // hence the second trim.
  if (id.size() > id_characters) id.resize(id_characters);
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

std::string unused_id(std::string_view id, const std::function<bool(std::string_view)>& taken) {
  if (!taken(id)) return std::string(id);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = std::string(id) + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

std::string unused_name(std::string_view name, const vorn_native_window::view::library::State* snapshot) {
  const auto held = [&](std::string_view candidate) {
    for (const auto& entry : snapshot->instruments)
      if (entry.name == candidate) return true;
    return false;
  };
  // The null test must come first, since `held` reads through the snapshot.
  if (snapshot == nullptr || !held(name)) return std::string(name);
  const std::u32string whole = scalars(unicode::lossy_text(name));
  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = " " + std::to_string(n);
    // The suffix is ASCII, so its bytes equal its characters: " 2" leaves 38 for the base and "
    // 10" leaves 37.
    const std::size_t keep = name_characters > suffix.size() ? name_characters - suffix.size() : 0;
    std::u32string base = whole.substr(0, keep);
    while (!base.empty() && unicode::is_white_space(base.back())) base.pop_back();
    std::string candidate = utf8(base) + suffix;
    if (!held(candidate)) return candidate;
  }
}

bool id_taken(const fs::path& instruments, const fs::path& characters,
              const vorn_native_window::view::library::State* snapshot, std::string_view candidate) {
  if (vorn_instrument::set::is_builtin(candidate)) return true;
  // Anything there counts, a dangling link or an unreadable entry included.
  const auto present = [](const fs::path& path) {
    std::error_code error;
    // Links are not followed, and a failure other than "not found" yields another type, which
    // counts as present.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
  };
  if (present(instruments / std::string(candidate))) return true;
  if (snapshot != nullptr && snapshot->entry(candidate) != nullptr) return true;
  // An id with no instrument of its own can still clash with a character file, so both derived
  // file names are tested too.
  const auto ids = vorn_instrument::library::character_ids(candidate);
  for (const auto* id : {&ids.attitude, &ids.environment})
    if (present(characters / (*id + ".json"))) return true;
  return false;
}

}  // namespace vorn_desktop::make
