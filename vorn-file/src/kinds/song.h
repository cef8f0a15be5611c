// "song.json" of a song file: the loop and song record as a JSON value whose
// unknown members pass through untouched. `read` checks it with the loop
// format's own readers; `references` lists the assets it refers to and
// `rewrite` gives a copy with new ids. Samples are named by their content and
// never get new ids. A field counts only when every step of its path has the
// expected type; anything else is skipped without complaint.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "vorn-file/src/error.h"

namespace vorn_file::kinds::song {

inline constexpr std::uint64_t newest = 8;
inline constexpr std::uint64_t racks_from = 7;
inline constexpr std::size_t tracks = 6;

struct References {
  std::set<std::string> takes;
  std::set<std::string> samples;
  std::set<std::string> instruments;
  std::set<std::string> characters;
  friend bool operator==(const References&, const References&) = default;
};

struct Remap {
  std::map<std::string, std::string> takes;
  std::map<std::string, std::string> instruments;
  std::map<std::string, std::string> characters;
};

Result<vorn_base::json::Value> read(std::string_view bytes);
// The song's version.
Result<std::uint64_t> check(const vorn_base::json::Value& song);
References references(const vorn_base::json::Value& song);
vorn_base::json::Value rewrite(const vorn_base::json::Value& song, const Remap& remap);

}  // namespace vorn_file::kinds::song
