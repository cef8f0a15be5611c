// The song index, songs/index.json: which songs exist, their names and
// times, the trash, the open song and a song switch in progress. Readers drop
// damaged entries silently and refuse only a file that cannot name its open
// song or comes from a newer format. Pure records; no file work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_native_window::songs {

using vorn_base::Result;
using Value = vorn_base::json::Value;

// How far a song switch has come; `none` when no step is recorded.
enum class OpeningStep : std::uint8_t { prepared = 0, swapped = 1, loading = 2, loaded = 3, none = 255 };
std::optional<std::string_view> step_name(OpeningStep step) noexcept;

// 1 to 64 ASCII letters, digits or "-".
bool valid_song_id(std::string_view id) noexcept;
// White space runs become one space, control characters go, at most 80
// characters stay; none when nothing is left.
std::optional<std::string> clean_name(std::string_view text);

struct Entry {
  std::string id;
  std::optional<std::string> name;  // already cleaned
  std::uint64_t created = 0;
  std::uint64_t modified = 0;  // 0: not recorded
  std::optional<std::uint64_t> first_take;

  static std::optional<Entry> read(const Value& value);
  Value value() const;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Trashed {
  Entry entry;
  std::uint64_t deleted = 0;

  static std::optional<Trashed> read(const Value& value);
  Value value() const;
  friend bool operator==(const Trashed&, const Trashed&) = default;
};

struct Opening {
  std::string from;
  std::string to;
  bool from_empty = false;  // current-loop.json was not a regular file when the switch began
  OpeningStep phase = OpeningStep::none;
  friend bool operator==(const Opening&, const Opening&) = default;
};

// The one refusal of a song list that is not set aside and rebuilt: its
// songs may hold what this VORN cannot read.
inline constexpr const char* newer_index = "The song list was written by a newer VORN.";

struct Index {
  std::string current;
  std::vector<Entry> songs;
  std::vector<Trashed> trash;
  std::optional<Opening> opening;

  static Result<Index> read(const Value& value);
  Value value() const;
  // The index as songs/index.json holds it: two-space indented, no final newline.
  std::string text() const;

  Entry* find(std::string_view id);
  const Entry* find(std::string_view id) const;
  bool listed(std::string_view id) const { return find(id) != nullptr; }
  bool trashed(std::string_view id) const;
  friend bool operator==(const Index&, const Index&) = default;
};

// One song as the page lists it; never stored.
struct Listed {
  Entry entry;
  bool current = false;
  bool empty = false;

  Value value() const;
};

}  // namespace vorn_native_window::songs
