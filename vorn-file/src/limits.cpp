/*
 * Decides by name alone whether an entry belongs in a document file and how large it may be. cap
 * first requires plain_name, then matches fixed names, and then the first folder together with the
 * ending; no value means the name is not accepted.
 */
#include "vorn-file/src/limits.h"

namespace vorn_file::limits {
namespace {

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

bool plain_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

bool plain_name(std::string_view name) noexcept {
  if (name.size() > name_bytes) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The count rises before the test, so six parts pass and a seventh fails. An empty name, a
    // leading, doubled or trailing slash, and "." or ".." all fail here.
    if (++parts > name_parts || part.empty() || part.front() == '.') return false;
    for (char c : part)
      if (!plain_byte(c)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_wav(std::string_view name) noexcept {
  if (name.size() < 4) return false;
  const std::string_view end = name.substr(name.size() - 4);
  // Setting bit 0x20 lowers an ASCII letter: 'W' is 0x57 and becomes 0x77, which is 'w'.
  return end[0] == '.' && (end[1] | 0x20) == 'w' && (end[2] | 0x20) == 'a' && (end[3] | 0x20) == 'v';
}

std::optional<std::uint64_t> cap(std::string_view name) noexcept {
  if (!plain_name(name)) return std::nullopt;
  if (name == "mimetype") return mimetype_cap;
  if (name == "kit.json" || name == "manifest.json" || name == "instrument.json") return document_cap;
  if (name == "song.json") return song_cap;
  const std::string_view first = name.substr(0, name.find('/'));
  // The .json ending must be lower case, unlike .wav: "audio/a.WAV" has a cap, "audio/a.JSON" has
  // none.
  const bool json = ends_with(name, ".json");
  if (first == "audio") {
    if (is_wav(name)) return zip_max;
    if (json) return document_cap;
  } else if (first == "samples") {
    if (is_wav(name)) return sample_cap;
  } else if (first == "characters") {
    if (json) return document_cap;
  } else if (first == "instruments") {
    if (json) return document_cap;
    if (is_wav(name)) return sample_cap;
  }
  return std::nullopt;
}

std::string lower_ascii(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vorn_file::limits
