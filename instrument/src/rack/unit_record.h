// A rack unit as a plain record: one chain block held as its type, its id,
// its numbers (every parameter of the block, evaluated) and its other
// members as opaque options. What a saved chain holds, for readers that
// need the units and not the chain they compile into; the conversions from
// and to chain blocks are defined with the compile, in `unit.cpp`.
//
// Plain values on the caller's thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_instrument::rack {

using vorn_base::Result;
using vorn_base::json::Value;

struct Unit {
  std::string type;
  std::string id;
  // The block's other members in their order; `bands` holds the band
  // objects without their numbers.
  Value options = Value::object();
  // One entry per parameter: the name, or "bands.{n}.{name}".
  std::map<std::string, double, std::less<>> values;
  bool on = true;

  // A chain block as a unit; `default_id` names a block without an id
  // (else its type does).
  static Result<Unit> from_block(const Value& block, std::optional<std::string_view> default_id = std::nullopt);
  // The unit as a chain block: type, id, options, then the values.
  Value block() const;
  // The saved form: the block, with "on": false last when the unit is off.
  Value document() const;

  // Options and values compare as maps.
  friend bool operator==(const Unit& a, const Unit& b);
};

}  // namespace vorn_instrument::rack
