/*
 * Turns JSON values into fixed-width numbers, booleans, strings and variant indexes, or into one
 * message saying what was wrong. The number readers tell a wrong kind (invalid type) from an
 * integer out of range (invalid value), and both messages describe the input through received. For
 * whole records, Fields first maps an object or an array to slots in the order of the names.
 * Failures are then handed to fail and missing in whatever order they are found, and error gives
 * back the one that stands earliest in the input.
 */
#include "core/src/strict/strict.h"

#include "base/src/number_text.h"
#include "base/src/echoed.h"

namespace vorn_core::strict {
namespace json = vorn_base::json;

// The accessors are dereferenced unchecked because the case has already settled the kind.
std::string received(const Value& value) {
  switch (value.type()) {
    case json::Kind::string: {
      std::string out = "string ";
      out += json::dump(value);
      return out;
    }
    case json::Kind::number_unsigned:
      return "integer `" + vorn_base::format_u64(*json::as_u64(value)) + "`";
    case json::Kind::number_integer:
      return "integer `" + vorn_base::format_i64(*json::as_i64(value)) + "`";
    case json::Kind::number_float:
      return "floating point `" + vorn_base::format_f64(*json::as_f64(value)) + "`";
    case json::Kind::boolean:
      return *json::as_bool(value) ? "boolean `true`" : "boolean `false`";
    case json::Kind::null:
      return "null";
    case json::Kind::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const Value& got, std::string_view expected) {
  return "invalid type: " + received(got) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& got, std::string_view expected) {
  return "invalid value: " + received(got) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t got, std::string_view expected) {
  return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

namespace {

// One name reads "expected `a`", two read "`a` or `b`", and three or more read "one of `a`, `b`,
// `c`".
std::string unknown(std::string_view what, std::string_view got, std::span<const std::string_view> variants) {
  std::string out = "unknown " + std::string(what) + " `" + std::string(vorn_base::unicode::echoed(got)) + "`, expected ";
  if (variants.size() == 1) return out + "`" + std::string(variants[0]) + "`";
  if (variants.size() == 2) return out + "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += variants[i];
    out += '`';
  }
  return out;
}

}  // namespace

std::string unknown_variant(std::string_view got, std::span<const std::string_view> variants) {
  return unknown("variant", got, variants);
}

std::string unknown_field(std::string_view got, std::span<const std::string_view> fields) {
  return unknown("field", got, fields);
}

// Reports the first unlisted key in iteration order. Anything but an object passes, since it has
// no keys to check; with tagged set, a "kind" key passes even when it is not in fields.
std::optional<std::string> unknown_key(const Value& record, std::span<const std::string_view> fields, bool tagged) {
  if (!json::is_object(record)) return std::nullopt;
  for (const auto& [key, member] : record.items()) {
    (void)member;
    if (tagged && key == "kind") continue;
    bool known = false;
    for (const std::string_view f : fields) known = known || f == key;
    if (!known) return unknown_field(key, fields);
  }
  return std::nullopt;
}

std::string with_elements(std::string_view what, std::size_t count) {
  return std::string(what) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

namespace {

// The max passed in must fit T, as the range check is what keeps the cast from losing bits. For
// u8, 300 fails as an invalid value, while "300" in quotes fails as an invalid type.
template <typename T>
Read<T> unsigned_of(const Value& value, std::string_view name, std::uint64_t max) {
  if (value.type() == json::Kind::number_unsigned) {
    const auto n = *json::as_u64(value);
    if (n > max) return std::unexpected(invalid_value(value, name));
    return static_cast<T>(n);
  }
  // An integer held as the signed kind, such as -1, has the right type but not a usable value, so
  // it gets the range message.
  if (json::is_integer(value)) return std::unexpected(invalid_value(value, name));
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

Read<std::uint8_t> u8(const Value& value) { return unsigned_of<std::uint8_t>(value, "u8", 0xFF); }
Read<std::uint16_t> u16(const Value& value) { return unsigned_of<std::uint16_t>(value, "u16", 0xFFFF); }
Read<std::uint32_t> u32(const Value& value) { return unsigned_of<std::uint32_t>(value, "u32", 0xFFFFFFFF); }
Read<std::uint64_t> u64(const Value& value) { return unsigned_of<std::uint64_t>(value, "u64", UINT64_MAX); }

Read<std::int16_t> i16(const Value& value) {
  if (!json::is_integer(value)) return std::unexpected(invalid_type(value, "i16"));
  const auto n = json::as_i64(value);
  // An integer that as_i64 cannot give counts as out of range, just like 40000.
  if (!n || *n < INT16_MIN || *n > INT16_MAX) return std::unexpected(invalid_value(value, "i16"));
  return static_cast<std::int16_t>(*n);
}
Read<double> f64(const Value& value) {
  const auto n = json::as_f64(value);
  if (!n) return std::unexpected(invalid_type(value, "f64"));
  return *n;
}

Read<bool> boolean(const Value& value) {
  const auto b = json::as_bool(value);
  if (!b) return std::unexpected(invalid_type(value, "a boolean"));
  return *b;
}

Read<std::string> string(const Value& value) {
  const auto text = json::as_str(value);
  if (!text) return std::unexpected(invalid_type(value, "a string"));
  return std::string(*text);
}

Read<std::vector<std::uint8_t>> u8_list(const Value& value) { return list<std::uint8_t>(value, u8); }

// The result is the position in names, so the order of that list is part of the contract with the
// caller. Matching is exact.
Read<std::size_t> unit_variant(const Value& value, std::span<const std::string_view> names) {
  const auto text = json::as_str(value);
  if (!text) return std::unexpected(invalid_type(value, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) return i;
  }
  return std::unexpected(unknown_variant(*text, names));
}

Read<std::size_t> variant(const Value& tag, std::span<const std::string_view> names) {
  // A tag may be an index or a name. With three names, 2 is accepted and 3 is refused with
  // "variant index 0 <= i < 3"; a negative number goes on to unit_variant and fails there as an
  // invalid type.
  if (tag.type() == json::Kind::number_unsigned) {
    const auto n = *json::as_u64(tag);
    if (n >= names.size()) {
      return std::unexpected(invalid_value(tag, "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return static_cast<std::size_t>(n);
  }
  return unit_variant(tag, names);
}

// The slots point into record, so it must outlive their use. A slot left null with position
// SIZE_MAX marks a field that was not given.
Fields::Fields(const Value& record, std::span<const std::string_view> names, std::string_view what,
               std::size_t first)
    : names_(names),
      values_(names.size(), nullptr),
      positions_(names.size(), SIZE_MAX),
      what_(what) {
  if (json::is_array(record)) {
    sequence_ = true;
    // The first elements are skipped and not counted: four elements with first = 1 give 3. The
    // size test keeps the unsigned subtraction from wrapping on a shorter array.
    given_ = record.size() > first ? record.size() - first : 0;
    for (std::size_t i = 0; i < names.size() && first + i < record.size(); ++i) {
      values_[i] = &record[first + i];
      positions_[i] = i;
    }
    return;
  }
  std::size_t position = 0;
  for (const auto& [key, v] : record.items()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) {
        values_[i] = &v;
        // Should a key come up twice, the later one takes over both value and position.
        positions_[i] = position;
        break;
      }
    }
    // Keys that match no name still advance the count, so positions follow the order of the input
    // rather than that of names.
    ++position;
  }
}

void Fields::fail(std::size_t i, std::string message) {
  const std::size_t at = positions_[i];
  // The earliest position wins and a tie keeps the first message: after a failure at 3, one at 1
  // replaces it and one at 2 is then dropped.
  if (has_error_ && at >= error_at_) return;
  has_error_ = true;
  error_at_ = at;
  error_ = std::move(message);
}

void Fields::missing(std::size_t i) {
  // A missing field is met after every present one: its position is the end.
  if (has_error_) return;
  has_error_ = true;
  // Being the largest position, this lets a later fail on a present field still replace the
  // message.
  error_at_ = SIZE_MAX;
  error_ = sequence_ ? invalid_length(given_, with_elements(what_, names_.size())) : missing_field(names_[i]);
}

std::optional<std::string> Fields::error() const {
  if (has_error_) return error_;
  // Surplus elements matter only when no field failed: two names and three elements give "invalid
  // length 3, expected 2 elements in sequence".
  if (sequence_ && given_ > names_.size()) {
    const std::size_t n = names_.size();
    return invalid_length(given_, std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"));
  }
  return std::nullopt;
}

}  // namespace vorn_core::strict
