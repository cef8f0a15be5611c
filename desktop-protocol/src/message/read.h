// The readers every record the page sends shares, over the strict layer: a
// number that must be finite, and the protocol's own enumerations, which also
// arrive as an object of one key whose value is null ({"stereo":null}).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/src/json.h"
#include "core/src/strict/strict.h"

namespace vorn_desktop_protocol::read {

using Value = vorn_base::json::Value;
using vorn_core::strict::Read;

// Any number, but never an infinity: the JSON reader turns a decimal too large
// for a double (1e999) into one, and no host setting means anything at ±∞.
// `key` names the member in the refusal.
Read<double> finite(const Value& value, std::string_view key);

// A reader of `finite` bound to its key, for `strict::Fields`.
inline auto finite_at(std::string_view key) {
  return [key](const Value& v) { return finite(v, key); };
}

// One of `names`, as its string or as {"name":null}; the position in `names`.
Read<std::size_t> enumeration(const Value& value, std::span<const std::string_view> names);

// Any JSON value, kept as it is.
inline Read<Value> any(const Value& value) { return value; }

// The variant a tagged record names and where its fields start: in an object
// the string under `tag`, in an array its first element (the fields follow).
// `what` names the union in a refusal of another JSON kind.
struct Tagged {
  std::size_t variant = 0;
  std::size_t first = 0;
};
Read<Tagged> tagged(const Value& value, std::string_view tag, std::span<const std::string_view> variants,
                    std::string_view what);

// The first key of an object that is neither `tag` nor one of `names`, with
// its position among the object's members.
struct Stray {
  std::string key;
  std::size_t position = 0;
};
std::optional<Stray> stray_key(const Value& record, std::span<const std::string_view> names, std::string_view tag);

// The members of `record` before `position`, for finding a fault met ahead of a
// stray key.
Value members_before(const Value& record, std::size_t position);

// One record's fields read key by key in document order: the first fault met
// decides, a stray key being a fault at its place, then the first missing
// required field. `fill(fields, record)` reads every field through
// `strict::Fields`; for an array form the fields start at element `first`.
// `out` starts as `blank`, for records g++ cannot value-initialize.
template <typename T, std::size_t N, typename Fill>
Read<T> record_of(const Value& value, std::size_t first, const std::array<std::string_view, N>& names,
                  std::string_view what, std::string_view tag, Fill fill, T blank) {
  vorn_core::strict::Fields f(value, names, what, first);
  T out = blank;
  fill(f, out);
  const auto stray = stray_key(value, names, tag);
  if (!stray) {
    if (auto e = f.error()) return std::unexpected(std::move(*e));
    return out;
  }
  // Only a present field's fault ahead of the stray key comes first; a
  // missing one is met at the end.
  const Value ahead = members_before(value, stray->position);
  vorn_core::strict::Fields g(ahead, names, what);
  T unused = std::move(blank);
  fill(g, unused);
  if (auto e = g.error()) {
    bool missing = false;
    for (const std::string_view n : names) {
      missing = missing || (!vorn_base::json::find(ahead, n) && *e == vorn_core::strict::missing_field(n));
    }
    if (!missing) return std::unexpected(std::move(*e));
  }
  return std::unexpected(vorn_core::strict::unknown_field(stray->key, names));
}

template <typename T, std::size_t N, typename Fill>
Read<T> record_of(const Value& value, std::size_t first, const std::array<std::string_view, N>& names,
                  std::string_view what, std::string_view tag, Fill fill) {
  return record_of<T>(value, first, names, what, tag, fill, T{});
}

// A union of tagged variants (a record whose `kind` is a variant) holding its
// first variant. g++ 12 fixes a nested class's default constructor as deleted
// when it is asked while the enclosing class is still incomplete, so such a
// union cannot be value-initialized; its readers pass this as a fallback.
template <typename T>
T first_variant() {
  if constexpr (requires { T::kind; }) {
    return T{std::variant_alternative_t<0, decltype(T::kind)>{}};
  } else {
    return T{std::variant_alternative_t<0, decltype(T::command)>{}};
  }
}

}  // namespace vorn_desktop_protocol::read
