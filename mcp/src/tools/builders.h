// Shared pieces of the tools' argument schemas, so one argument looks the same
// in every tool. Every call builds a new value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/src/json.h"

namespace vorn_mcp::tools {

using vorn_base::json::Value;

Value object(Value properties, std::initializer_list<std::string_view> required);
// {"type": "integer", "minimum", "maximum"}
Value integer(std::int64_t minimum, std::int64_t maximum);
// {"type": "number", "minimum", "maximum"}: each bound as given, so a whole
// bound stays a JSON integer and a fractional one a decimal.
Value number_range(Value minimum, Value maximum);
// {"type": "string", "minLength", "maxLength", "description"}
Value text(std::int64_t min_length, std::int64_t max_length, std::string_view description);
// {"type": "array", "minItems": 1, "maxItems", "items"}
Value list_of(Value items, std::int64_t max_items);
Value file_path(std::string_view description);
Value instrument_id(std::string_view description);
Value definition_schema();
Value character_ref();
Value axes(std::string_view description);
Value controls_schema();
Value source_properties();

// Half away from zero to `digits` decimals; not finite gives null.
Value round(double value, int digits);

}  // namespace vorn_mcp::tools
