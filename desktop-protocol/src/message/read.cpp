/*
 * Checks single values sent by the page and turns them into a number, a position in a name list,
 * or the variant of a tagged record; it also finds keys a record does not allow. The readers hand
 * a fault back as an unexpected result. Names become positions through strict::unit_variant, so
 * the order of the list passed in is part of its meaning. stray_key and members_before work as a
 * pair: the position the first reports is the number of members the second copies.
 */
#include "desktop-protocol/src/message/read.h"

#include <cmath>
#include <string>

namespace vorn_desktop_protocol::read {
namespace json = vorn_base::json;
namespace strict = vorn_core::strict;

Read<double> finite(const Value& value, std::string_view key) {
  auto n = strict::f64(value);
  if (!n) return n;
  if (!std::isfinite(*n)) {
    return std::unexpected(strict::invalid_value(value, "a finite f64 for `" + std::string(key) + "`"));
  }
  return n;
}

Read<std::size_t> enumeration(const Value& value, std::span<const std::string_view> names) {
  if (json::is_object(value)) {
    // Both {} and an object of two keys stop here, so the loop below meets exactly one member and
    // returns on its first pass.
    if (value.size() != 1) return std::unexpected(strict::invalid_length(value.size(), "1 key naming a unit variant"));
    for (const auto& [key, member] : value.items()) {
      if (!json::is_null(member)) return std::unexpected(strict::invalid_type(member, "unit variant"));
      return strict::unit_variant(Value(key), names);
    }
  }
  if (!json::as_str(value)) return std::unexpected(strict::invalid_type(value, "variant identifier"));
  return strict::unit_variant(value, names);
}

Read<Tagged> tagged(const Value& value, std::string_view tag, std::span<const std::string_view> variants,
                    std::string_view what) {
  const Value* name = nullptr;
  std::size_t first = 0;
  if (json::is_object(value)) {
    name = json::find(value, tag);
  } else if (json::is_array(value)) {
    if (!value.empty()) name = &value[0];
    // For ["a", 5] the tag is element 0 and the fields begin at 1; an object keeps 0. An empty
    // array leaves `name` null and is refused as a missing tag, like an object without the key.
    first = 1;
  } else {
    return std::unexpected(strict::invalid_type(value, "internally tagged enum " + std::string(what)));
  }
  if (!name) return std::unexpected(strict::missing_field(tag));
  // Tags are names compared byte for byte, never positions.
  VORN_TRY(variant, strict::unit_variant(*name, variants));
  return Tagged{variant, first};
}

std::optional<Stray> stray_key(const Value& record, std::span<const std::string_view> names, std::string_view tag) {
  if (!json::is_object(record)) return std::nullopt;
  std::size_t position = 0;
  for (const auto& [key, member] : record.items()) {
    (void)member;
    // An empty `tag` means the record has none, so it excuses no key.
    bool known = !tag.empty() && key == tag;
    for (const std::string_view n : names) known = known || n == key;
    if (!known) return Stray{key, position};
    ++position;
  }
  return std::nullopt;
}

Value members_before(const Value& record, std::size_t position) {
  Value out = Value::object();
  std::size_t at = 0;
  for (const auto& [key, member] : record.items()) {
    // The comparison uses the count before it is raised: position 2 copies members 0 and 1, and
    // position 0 gives an empty object.
    if (at++ == position) break;
    out[key] = member;
  }
  return out;
}

}  // namespace vorn_desktop_protocol::read
