/*
 * Decides which relative paths are plain, and builds full paths and character ids. plain_path is
 * the gate the other path functions pass first, and for_each_part gives the check and the link
 * search the same split at "/". Character ids are cut by Unicode characters rather than bytes.
 */
#include "instrument/src/library/paths.h"

#include <sys/stat.h>

#include "base/src/unicode.h"

namespace vorn_instrument::library {
namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool plain_part(std::string_view part) {
  // Refusing a leading dot also rules out "." and "..", which is what keeps a plain path inside
  // its folder.
  if (part.empty() || part.front() == '.') return false;
  for (char c : part) {
    if (!plain_char(c)) return false;
  }
  return true;
}

// Calls `each` with every "/"-separated part, including empty ones.
template <class F>
void for_each_part(std::string_view path, F&& each) {
  // "a//b" gives "a", "" and "b", and an empty path gives one empty part, so plain_part refuses
  // both.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      each(path.substr(start));
      return;
    }
    each(path.substr(start, slash - start));
    start = slash + 1;
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool plain_path(std::string_view relative) {
  if (relative.size() > plain_path_bytes) return false;
  std::size_t parts = 0;
  bool plain = true;
  for_each_part(relative, [&](std::string_view part) {
    ++parts;
    plain = plain && plain_part(part);
  });
  return plain && parts <= plain_path_parts;
}

bool plain_wav_path(std::string_view relative) {
  // The length test keeps the subtraction below from wrapping. "a.WAV" passes; ".wav" alone fails
  // already for its leading dot.
  if (!plain_path(relative) || relative.size() < 4) return false;
  const std::string_view tail = relative.substr(relative.size() - 4);
  constexpr std::string_view wav = ".wav";
  for (std::size_t i = 0; i < 4; ++i) {
    if (ascii_lower(tail[i]) != wav[i]) return false;
  }
  return true;
}

std::string not_plain_message() { return "is not " + std::string(plain_path_rule); }

std::expected<std::filesystem::path, std::string> folder_file(const std::filesystem::path& folder,
                                                              std::string_view relative) {
  if (!plain_path(relative)) return std::unexpected(not_plain_message());
  std::filesystem::path path = folder;
  bool link = false;
  // For "a/b.wav" this looks at folder/a, then folder/a/b.wav; the folder itself is not tested.
  // The first link found stops further lookups.
  for_each_part(relative, [&](std::string_view part) {
    if (link) return;
    path /= part;
    struct stat st {};
    link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  });
  if (link) return std::unexpected(std::string(symbolic_link_message));
  return path;
}

std::string character_id(std::string_view instrument_id, vorn_dsp::chain::Field field) {
  std::size_t end = 0;
  for (int taken = 0; taken < 52 && end < instrument_id.size(); ++taken) {
    // next_scalar moves `end` past one character; where it refuses, a single byte counts as one,
    // so the loop still advances and multi-byte characters stay whole.
    if (!vorn_base::unicode::next_scalar(instrument_id, end)) ++end;
  }
  std::string id(instrument_id.substr(0, end));
  id += field == vorn_dsp::chain::Field::Environment ? "-environment" : "-attitude";
  return id;
}

CharacterIds character_ids(std::string_view instrument_id) {
  return {character_id(instrument_id, vorn_dsp::chain::Field::Attitude),
          character_id(instrument_id, vorn_dsp::chain::Field::Environment)};
}

}  // namespace vorn_instrument::library
