// Strict reading of commands that arrive from the user interface: a missing
// required key, an unknown tag or a wrong type refuses the whole message with
// one sentence in the JSON reader's usual form ("invalid type: string \"x\",
// expected u8", "missing field `kind`", "unknown variant `x`, expected one of
// `a`, `b`"). Records are read from an object (keys matched exactly, others
// ignored) or from an array of their fields in order.
//
// Pure functions; they allocate only for the texts they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_core::strict {

using Value = vorn_base::json::Value;
template <typename T>
using Read = vorn_base::Result<T>;

// How a received value is named: string "x", integer `256`, floating point
// `2.5`, boolean `true`, null, sequence, map.
std::string received(const Value& value);

std::string invalid_type(const Value& got, std::string_view expected);
std::string invalid_value(const Value& got, std::string_view expected);
std::string invalid_length(std::size_t got, std::string_view expected);
std::string missing_field(std::string_view key);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view got, std::span<const std::string_view> variants);
// "unknown field `x`, expected `a`", the same list form.
std::string unknown_field(std::string_view got, std::span<const std::string_view> fields);
// The first key of an object that is not among `fields` (nor "kind" when
// the record is tagged), refused as `unknown_field` words it; none for an
// array, whose elements carry no keys.
std::optional<std::string> unknown_key(const Value& record, std::span<const std::string_view> fields, bool tagged);
// "struct variant DrumEdit::Double with 1 element".
std::string with_elements(std::string_view what, std::size_t count);

Read<std::uint8_t> u8(const Value& value);
Read<std::uint16_t> u16(const Value& value);
Read<std::uint32_t> u32(const Value& value);
Read<std::uint64_t> u64(const Value& value);
Read<std::int16_t> i16(const Value& value);
Read<double> f64(const Value& value);
Read<bool> boolean(const Value& value);
Read<std::string> string(const Value& value);
Read<std::vector<std::uint8_t>> u8_list(const Value& value);
// An array whose every element `reader` accepts; the first refusal is the
// whole list's.
template <typename T, typename Reader>
Read<std::vector<T>> list(const Value& value, Reader reader) {
  if (!vorn_base::json::is_array(value)) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Value& e : value) {
    auto r = reader(e);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}
// A variant named by its text, or by its position as an unsigned integer.
Read<std::size_t> variant(const Value& tag, std::span<const std::string_view> names);
// A unit variant: its text only.
Read<std::size_t> unit_variant(const Value& value, std::span<const std::string_view> names);

// The fields of one record. Errors are kept as serde would meet them: a present
// field's error in document order first, then the first missing required field
// in declaration order; for an array, too few or too many elements.
class Fields {
 public:
  // From an object, or from the array's elements starting at `first`.
  // `what` names the record in length errors ("struct variant DrumEdit::Double").
  Fields(const Value& record, std::span<const std::string_view> names, std::string_view what,
         std::size_t first = 0);

  template <typename T, typename Reader>
  T required(std::size_t i, Reader reader, T fallback = T{}) {
    const Value* v = at(i);
    if (!v) {
      missing(i);
      return fallback;
    }
    return take(i, reader(*v), std::move(fallback));
  }

  // Absent and null both give none.
  template <typename T, typename Reader>
  std::optional<T> optional(std::size_t i, Reader reader) {
    const Value* v = at(i);
    if (!v || vorn_base::json::is_null(*v)) return std::nullopt;
    auto r = reader(*v);
    if (!r) {
      fail(i, std::move(r).error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  // Present or not, without reading it.
  const Value* at(std::size_t i) const noexcept { return values_[i]; }
  void fail(std::size_t i, std::string message);
  void missing(std::size_t i);
  // The first error, if any.
  std::optional<std::string> error() const;

 private:
  template <typename T>
  T take(std::size_t i, Read<T>&& r, T fallback) {
    if (!r) {
      fail(i, std::move(r).error());
      return fallback;
    }
    return std::move(*r);
  }

  std::span<const std::string_view> names_;
  std::vector<const Value*> values_;
  std::vector<std::size_t> positions_;
  std::string what_;
  bool sequence_ = false;
  std::size_t given_ = 0;  // elements of an array form
  std::size_t error_at_ = SIZE_MAX;
  bool has_error_ = false;
  std::string error_;
};

}  // namespace vorn_core::strict
