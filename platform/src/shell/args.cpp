/*
 * Turns members of a call's JSON object into typed C++ values, or into an error text a page can be
 * shown. The readers first go through `require`, which finds the member or fails, and then check
 * its kind and range before copying the value out. Failures are worded by `argument_error`,
 * reached through `fail`, which adds the command name held by the object.
 */
#include "platform/src/shell/args.h"

#include <limits>

namespace vorn_platform::shell {

namespace json = vorn_base::json;
using vorn_base::Result;

std::string argument_error(std::string_view argument, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += argument;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

namespace {

// The kinds are tested one by one and whatever is left is called an object, so a new kind needs
// its own test above the last line.
std::string kind_of(const json::Value& v) {
  if (json::is_null(v)) return "null";
  if (v.is_boolean()) return "a boolean";
  if (json::is_integer(v) || json::is_decimal(v)) return "a number";
  if (v.is_string()) return "a string";
  if (json::is_array(v)) return "an array";
  return "an object";
}

std::string expected(const json::Value& v, std::string_view what) {
  return "invalid type: " + kind_of(v) + ", expected " + std::string(what);
}

}  // namespace

// The pointer leads into the caller's JSON, so it is good only while that JSON lives unchanged. A
// member that is present but null counts as found here; the typed readers refuse it later by its
// kind.
Result<const json::Value*> Args::require(std::string_view key) const {
  const json::Value* member = json::find(args_, key);
  if (member == nullptr) {
    return std::unexpected(fail(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  return member;
}

template <typename U>
Result<U> Args::unsigned_number(std::string_view key, std::string_view kind) const {
  VORN_TRY(member, require(key));
  const auto n = json::as_u64(*member);
  // The range is checked before the cast, which would otherwise wrap: for an 8-bit read 255
  // passes, while 256 is refused instead of becoming 0.
  if (!n || *n > std::numeric_limits<U>::max()) return std::unexpected(fail(key, expected(*member, kind)));
  return static_cast<U>(*n);
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  return unsigned_number<std::uint32_t>(key, "an unsigned 32-bit number");
}
Result<std::uint64_t> Args::u64(std::string_view key) const {
  return unsigned_number<std::uint64_t>(key, "an unsigned 64-bit number");
}
Result<std::uint8_t> Args::u8(std::string_view key) const {
  return unsigned_number<std::uint8_t>(key, "an unsigned 8-bit number");
}

Result<std::optional<std::uint8_t>> Args::optional_u8(std::string_view key) const {
  const json::Value* member = json::find(args_, key);
  // Null must be caught before `u8`, which would refuse it as a wrong type. A present value of
  // another kind, or one above 255, is still an error and not nothing.
  if (member == nullptr || json::is_null(*member)) return std::optional<std::uint8_t>{};
  VORN_TRY(n, u8(key));
  return std::optional<std::uint8_t>{n};
}

Result<bool> Args::boolean(std::string_view key) const {
  VORN_TRY(member, require(key));
  const auto b = json::as_bool(*member);
  if (!b) return std::unexpected(fail(key, expected(*member, "a boolean")));
  return *b;
}

Result<std::string> Args::text(std::string_view key) const {
  VORN_TRY(member, require(key));
  const auto s = json::as_str(*member);
  if (!s) return std::unexpected(fail(key, expected(*member, "a string")));
  return std::string(*s);
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
  VORN_TRY(member, require(key));
  if (!json::is_array(*member)) return std::unexpected(fail(key, expected(*member, "an array of bytes")));
  std::vector<std::uint8_t> out;
  out.reserve(member->size());
  for (const json::Value& item : *member) {
    const auto n = json::as_u64(item);
    // One bad item refuses the whole list, and the text describes that item, not the array: [1,
    // 300] gives "invalid type: a number, expected a byte 0..255".
    if (!n || *n > 255) return std::unexpected(fail(key, expected(item, "a byte 0..255")));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

Result<std::vector<std::filesystem::path>> Args::paths(std::string_view key) const {
  VORN_TRY(member, require(key));
  if (!json::is_array(*member)) return std::unexpected(fail(key, expected(*member, "an array of paths")));
  std::vector<std::filesystem::path> out;
  out.reserve(member->size());
  for (const json::Value& item : *member) {
    const auto s = json::as_str(item);
    if (!s) return std::unexpected(fail(key, expected(item, "a path string")));
    out.emplace_back(std::string(*s));
  }
  return out;
}

Result<json::Value> Args::value(std::string_view key) const {
  VORN_TRY(member, require(key));
  return *member;
}

}  // namespace vorn_platform::shell
