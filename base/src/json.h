// The JSON layer every component reads and writes documents through.
//
// Over nlohmann's ordered_json, with the rules the system's files need:
// objects keep document order; a key that appears twice in one object is
// refused rather than silently dropped; integers and decimals stay apart (1 and
// 1.0 are different values); numbers are written in their shortest round-trip
// form with ".0" on whole decimals; non-finite decimals are written as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_base::json {

using Value = nlohmann::ordered_json;
using Kind = Value::value_t;

// Parses one whole document. The error sentence says what is wrong and where.
std::expected<Value, std::string> parse(std::string_view text);

// Compact text ("{"a":1,"b":[true,null]}").
std::string dump(const Value& value);
// Two-space indented text, one member or element a line.
std::string dump_pretty(const Value& value);

// Typed access. Each returns nothing when the value is absent or of another kind.
const Value* find(const Value& object, std::string_view key);
std::optional<double> as_f64(const Value& value);       // any number
std::optional<std::int64_t> as_i64(const Value& value);  // integers only, in range
std::optional<std::uint64_t> as_u64(const Value& value); // non-negative integers only
std::optional<bool> as_bool(const Value& value);
std::optional<std::string_view> as_str(const Value& value);

bool is_integer(const Value& value);
bool is_decimal(const Value& value);

}  // namespace vorn_base::json
