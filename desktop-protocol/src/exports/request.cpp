/*
 * Turns the export command's JSON into an ExportRequest or the first error met.
 * ExportRequest::read chooses from_object or from_array by the value's shape, and both pass each
 * value to take with a row number. The keys table therefore fixes the array positions as well as
 * the names. A failure in any reader is handed straight up, so the caller never gets a half-filled
 * request.
 */
#include "desktop-protocol/src/exports/request.h"

#include <vector>

#include "core/src/strict/strict.h"
#include "desktop-protocol/src/message/read.h"

namespace vorn_desktop_protocol::exports {
namespace json = vorn_base::json;
namespace strict = vorn_core::strict;
using json::Value;
using strict::Read;
using namespace std::string_view_literals;

namespace {

// Must keep ExportKind's order: text() indexes it with the enumerator and read_kind casts the
// found index back, so "flac" at 3 is ExportKind::Flac.
constexpr std::array kinds{"midi"sv, "wav"sv,   "aiff"sv,       "flac"sv, "m4a"sv,
                           "mp3"sv,  "stems"sv, "dawproject"sv, "video"sv};
// A row here is the case number in take, and from_object tests rows 0 and 2 as the required ones;
// moving a key means changing all three.
constexpr std::array keys{"kind"sv, "song"sv, "name"sv, "float"sv, "rate"sv, "film"sv, "range"sv};
constexpr std::array film_keys{"height"sv, "fps"sv};

Read<FilmOptions> read_film(const Value& v) {
  if (!json::is_object(v) && !json::is_array(v)) return std::unexpected(strict::invalid_type(v, "struct FilmOptions"));
  return read::record_of<FilmOptions>(v, 0, film_keys, "struct FilmOptions", "", [](strict::Fields& f, FilmOptions& o) {
    o.height = f.required<std::uint32_t>(0, strict::u32);
    o.fps = f.required<std::uint32_t>(1, strict::u32);
  });
}

Read<std::array<double, 2>> read_range(const Value& v) {
  if (!json::is_array(v)) return std::unexpected(strict::invalid_type(v, "a tuple of size 2"));
  // Checked before v[0] and v[1] are read. The two numbers are not compared with each other, so
  // [8, 2] is returned as it stands.
  if (v.size() != 2) return std::unexpected(strict::invalid_length(v.size(), "a tuple of size 2"));
  VORN_TRY(start, read::finite(v[0], "range"));
  VORN_TRY(end, read::finite(v[1], "range"));
  return std::array<double, 2>{start, end};
}

// Null is absent for every optional key.
template <typename T, typename Reader>
Read<std::optional<T>> optional(const Value& v, Reader reader) {
  if (json::is_null(v)) return std::optional<T>{};
  VORN_TRY(t, reader(v));
  return std::optional<T>{std::move(t)};
}

// One key's value into the request; `i` is its row.
Read<bool> take(ExportRequest& r, std::size_t i, const Value& v) {
  switch (i) {
    case 0: {
      VORN_TRY(k, read_kind(v));
      r.kind = k;
      break;
    }
    case 1: {
      VORN_TRY(s, optional<std::string>(v, strict::string));
      r.song = std::move(s);
      break;
    }
    case 2: {
      VORN_TRY(s, strict::string(v));
      r.name = std::move(s);
      break;
    }
    case 3: {
      VORN_TRY(b, optional<bool>(v, strict::boolean));
      r.float_samples = b;
      break;
    }
    case 4: {
      VORN_TRY(n, optional<std::uint32_t>(v, strict::u32));
      r.rate = n;
      break;
    }
    case 5: {
      VORN_TRY(f, optional<FilmOptions>(v, read_film));
      r.film = f;
      break;
    }
    // Both callers keep the row below keys.size(), so this is row 6, "range". A new key needs its
    // own case, or its value would be read as a range.
    default: {
      VORN_TRY(range, optional<std::array<double, 2>>(v, read_range));
      r.range = range;
      break;
    }
  }
  return true;
}

Read<ExportRequest> from_object(const Value& v) {
  ExportRequest r;
  std::array<bool, keys.size()> given{};
  // Keys in the order first written; a repeated key's last value.
  std::vector<std::string_view> seen;
  // Each distinct key is handled once, at its first place but with its last value:
  // {"rate":1,"kind":"wav","rate":48000} reads rate as 48000, then kind. This settles which error
  // is reported first, and an overwritten value is never checked.
  for (const auto& [key, first] : v.items()) {
    (void)first;
    bool again = false;
    for (const std::string_view s : seen) again = again || s == key;
    if (again) continue;
    seen.push_back(key);
    std::size_t row = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) row = i;
    }
    if (row == keys.size()) return std::unexpected(strict::unknown_field(key, keys));
    const Value* last = nullptr;
    for (const auto& [k, member] : v.items()) {
      if (k == key) last = &member;
    }
    VORN_TRY(ok, take(r, row, *last));
    (void)ok;
    given[row] = true;
  }
  if (!given[0]) return std::unexpected(strict::missing_field("kind"));
  if (!given[2]) return std::unexpected(strict::missing_field("name"));
  return r;
}

Read<ExportRequest> from_array(const Value& v) {
  // At least 3, because "name" in row 2 is the last required value. Rows not given keep their
  // empty optionals: ["wav", null, "Demo"] sets the kind and name and leaves the rest absent.
  if (v.size() < 3 || v.size() > keys.size()) {
    return std::unexpected(
        strict::invalid_length(v.size(), strict::with_elements("struct ExportRequest", keys.size())));
  }
  ExportRequest r;
  for (std::size_t i = 0; i < v.size(); ++i) {
    VORN_TRY(ok, take(r, i, v[i]));
    (void)ok;
  }
  return r;
}

}  // namespace

std::string_view text(ExportKind kind) noexcept { return kinds[static_cast<std::size_t>(kind)]; }

Read<ExportKind> read_kind(const Value& value) {
  VORN_TRY(i, read::enumeration(value, kinds));
  return static_cast<ExportKind>(i);
}

Read<ExportRequest> ExportRequest::read(const Value& value) {
  if (json::is_object(value)) return from_object(value);
  if (json::is_array(value)) return from_array(value);
  return std::unexpected(strict::invalid_type(value, "struct ExportRequest"));
}

}  // namespace vorn_desktop_protocol::exports
