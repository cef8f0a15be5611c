/*
 * Converts the song list between its JSON form and the structures used in memory. Reading is
 * strict about the version and the open song but lenient about single entries, which are skipped
 * when damaged. Writing puts out only the members held in memory, so anything else found in the
 * file is gone after the next write. Names pass through `clean_name` on reading, and ids must pass
 * `valid_song_id`.
 */
#include "native-window/src/songs/index.h"

#include <algorithm>

#include "base/src/unicode.h"

namespace vorn_native_window::songs {

namespace json = vorn_base::json;

namespace {

// Counted in code points, not bytes, so the UTF-8 text can be longer.
constexpr std::size_t name_length = 80;

// A missing member and one that is not an integer both give none; each caller decides whether that
// is fatal, as for "created", or gets a default, as for "modified".
std::optional<std::uint64_t> whole(const Value& object, std::string_view key) {
  const Value* member = json::find(object, key);
  if (member == nullptr || !json::is_integer(*member)) return std::nullopt;
  return json::as_u64(*member);
}

Value optional_number(const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(nullptr); }

// The C0 and C1 controls, and the bidirectional embeddings, overrides and
// isolates, which would let a name show its text reversed or reorder what
// follows it.
bool control(char32_t c) {
  return c < 32 || c == 127 || (c >= 128 && c <= 159) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::optional<std::string_view> step_name(OpeningStep step) noexcept {
  switch (step) {
    case OpeningStep::prepared: return "prepared";
    case OpeningStep::swapped: return "swapped";
    case OpeningStep::loading: return "loading";
    case OpeningStep::loaded: return "loaded";
    // `none` has no name, and so `Index::value` writes no "phase" for it.
    case OpeningStep::none: break;
  }
  return std::nullopt;
}

// Ids become file and folder names in the songs folder, so neither a dot nor a slash is allowed.
bool valid_song_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> clean_name(std::string_view text) {
  // Control characters that are not white space go first, so one between
  // two spaces cannot leave a double, leading or trailing space behind: a
  // cleaned name cleans to itself, and a name read back is the name written.
  std::vector<char32_t> joined;
  // Remembers white space without writing it. One space is added only when another character
  // follows, so "  My \t Song " becomes "My Song".
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = vorn_base::unicode::next_scalar(text, pos);
    if (!scalar) {
      // A malformed byte is shown as the replacement character.
      scalar = U'\uFFFD';
      ++pos;
    }
    // Tested before `control`, because a tab or line break is both: it has to separate words, not
    // vanish and join them.
    if (vorn_base::unicode::is_white_space(*scalar)) {
      gap = true;
      continue;
    }
    // Leaves `gap` as it is, so white space on both sides of a dropped control still gives one
    // space.
    if (control(*scalar)) continue;
    if (gap && !joined.empty()) joined.push_back(U' ');
    gap = false;
    joined.push_back(*scalar);
  }
  // The cut can leave a space at the end, as with 79 letters, a space and another word, so
  // trailing spaces are trimmed after it.
  if (joined.size() > name_length) joined.resize(name_length);
  while (!joined.empty() && joined.back() == U' ') joined.pop_back();
  std::string out;
  for (char32_t c : joined) vorn_base::unicode::append_utf8(out, c);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Entry> Entry::read(const Value& value) {
  auto id = json::find_str(value, "id");
  // A valid id and a creation time are the two things an entry cannot do without. A missing name
  // stays empty and a missing modification time becomes 0.
  if (!id || !valid_song_id(*id)) return std::nullopt;
  auto created = whole(value, "created");
  if (!created) return std::nullopt;
  Entry entry;
  entry.id = std::string(*id);
  if (auto name = json::find_str(value, "name")) entry.name = clean_name(*name);
  entry.created = *created;
  entry.modified = whole(value, "modified").value_or(0);
  entry.first_take = whole(value, "firstTake");
  return entry;
}

Value Entry::value() const {
  Value out = Value::object();
  out["id"] = id;
  out["name"] = name ? Value(*name) : Value(nullptr);
  out["created"] = created;
  out["modified"] = modified;
  out["firstTake"] = optional_number(first_take);
  return out;
}

std::optional<Trashed> Trashed::read(const Value& value) {
  auto entry = Entry::read(value);
  if (!entry) return std::nullopt;
  // An entry without a deletion time is still kept in the trash, with 0 as its time.
  return Trashed{std::move(*entry), whole(value, "deleted").value_or(0)};
}

Value Trashed::value() const {
  Value out = entry.value();
  out["deleted"] = deleted;
  return out;
}

Result<Index> Index::read(const Value& value) {
  const Value* version = json::find(value, "version");
  // Tested before the damage check, so a list with a higher version gets its own text and is not
  // called damaged.
  if (version != nullptr && json::is_integer(*version) && json::as_u64(*version) > 1u) {
    return std::unexpected(std::string(newer_index));
  }
  if (version == nullptr || !json::is_integer(*version) || json::as_u64(*version) != 1u) {
    return std::unexpected(std::string("The song list is damaged: it gives no version."));
  }
  Index index;
  if (const Value* songs = json::find_array(value, "songs")) {
    for (const Value& item : *songs) {
      // One damaged entry is left out and the rest of the list still loads.
      if (auto entry = Entry::read(item)) index.songs.push_back(std::move(*entry));
    }
  }
  if (const Value* trash = json::find_array(value, "trash")) {
    for (const Value& item : *trash) {
      if (auto trashed = Trashed::read(item)) index.trash.push_back(std::move(*trashed));
    }
  }
  index.current = std::string(json::find_str(value, "current").value_or(""));
  // Checked once the entries are in, since the open song may be among those just left out.
  if (!index.listed(index.current)) {
    return std::unexpected(std::string("The song list does not name its open song."));
  }
  if (const Value* opening = json::find_object(value, "opening")) {
    auto from = json::find_str(*opening, "from");
    auto to = json::find_str(*opening, "to");
    // A record lacking a valid "from" or "to" is dropped, and the list then reads as if no switch
    // were under way.
    if (from && to && valid_song_id(*from) && valid_song_id(*to)) {
      Opening read{std::string(*from), std::string(*to), json::find_bool(*opening, "fromEmpty").value_or(false),
                   OpeningStep::none};
      if (auto phase = json::find_str(*opening, "phase")) {
        // Compared through `step_name`, so reading and writing share one spelling. A phase that
        // matches none of these stays `none`, yet the record is kept; a new step has to be added
        // to this list as well.
        for (OpeningStep step : {OpeningStep::prepared, OpeningStep::swapped, OpeningStep::loading,
                                 OpeningStep::loaded}) {
          if (step_name(step) == *phase) read.phase = step;
        }
      }
      index.opening = std::move(read);
    }
  }
  return index;
}

Value Index::value() const {
  Value out = Value::object();
  out["version"] = 1;
  out["current"] = current;
  Value list = Value::array();
  for (const Entry& entry : songs) list.push_back(entry.value());
  out["songs"] = std::move(list);
  Value bin = Value::array();
  for (const Trashed& trashed : trash) bin.push_back(trashed.value());
  out["trash"] = std::move(bin);
  if (opening) {
    Value record = Value::object();
    record["from"] = opening->from;
    record["to"] = opening->to;
    record["fromEmpty"] = opening->from_empty;
    if (auto name = step_name(opening->phase)) record["phase"] = std::string(*name);
    out["opening"] = std::move(record);
  } else {
    // Written as null rather than left out when no switch is recorded.
    out["opening"] = nullptr;
  }
  return out;
}

std::string Index::text() const { return json::dump_pretty(value()); }

// The pointer leads into `songs`, so adding or removing entries can make it invalid.
Entry* Index::find(std::string_view id) {
  auto at = std::find_if(songs.begin(), songs.end(), [id](const Entry& e) { return e.id == id; });
  return at == songs.end() ? nullptr : &*at;
}

// Casting const away is sound because the other `find` only searches, and the result is const
// again.
const Entry* Index::find(std::string_view id) const { return const_cast<Index*>(this)->find(id); }

bool Index::trashed(std::string_view id) const {
  return std::any_of(trash.begin(), trash.end(), [id](const Trashed& t) { return t.entry.id == id; });
}

// "current" and "empty" are added for this form alone; `Entry::read` ignores them, so they do not
// reach the stored list.
Value Listed::value() const {
  Value out = entry.value();
  out["current"] = current;
  out["empty"] = empty;
  return out;
}

}  // namespace vorn_native_window::songs
