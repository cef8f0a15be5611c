// Rack units: the user's effects on one mixer strip, each one chain block held
// as its type, its id, its numbers (every parameter of the block, evaluated)
// and its other members as opaque options (the record, `unit_record.h`).
// Units convert from and to chain blocks; a rack of units compiles into the
// strip's chain with one knob record per parameter and a cost within one
// strip.
//
// Plain values and functions on the control thread or the tool server (a
// compile allocates freely); nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/rack/faces.h"
#include "instrument/src/rack/unit_record.h"

namespace vorn_instrument::rack {

inline constexpr std::size_t max_units = 8;
inline constexpr std::uint32_t strip_budget = 160;

// One knob.
struct ParamInfo {
  std::optional<std::size_t> front;
  Display display;
  std::string key;
  std::string id;
  std::string label;
  std::string name;
  std::string unit;
  std::size_t index = 0;  // the slot in the strip's chain
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double value = 0.0;
  double glide = 0.0;
};

struct UnitInfo {
  std::string id;
  std::string type;
  std::vector<ParamInfo> params;
  std::string label;
  std::size_t index = 0;
  std::uint32_t cost = 0;  // of the unit's block alone
};

struct CompiledRack {
  std::vector<UnitInfo> units;
  std::optional<chain::CompiledChain> chain;  // none for an empty rack
  std::uint32_t cost = 0;

  // Every knob's value in slot order: the strip chain's value list.
  std::vector<double> values() const;
};

// `base` when no unit is called so, else the first free "{base}_{n}", n from 2.
std::string fresh_id(std::string_view base, std::span<const Unit> units);
// A unit from the Add menu, named apart from `ids_in_use`.
Result<Unit> new_unit(std::string_view type, std::span<const std::string> ids_in_use);
// Blocks compiled as one rack chain; nothing for no blocks.
Result<std::optional<chain::CompiledChain>> compile_blocks(std::span<const Value> blocks);
Result<CompiledRack> compile_rack(std::span<const Unit> units);
// What a new unit of a menu type costs on its own strip.
std::optional<std::uint32_t> unit_cost(std::string_view type);

// A block's "bands" as a unit keeps them: each element without the members
// that name band parameters, an element that is no object as {}.
Value bands_without_numbers(const Value& bands, std::span<const chain::ChainParameter> parameters);

// Appends the low shelf, peak and high shelf bands an EQ block lacks.
void eq_with_fronts(Value& block);
// The band of an EQ unit that front knob 0, 1 or 2 turns.
std::optional<std::size_t> eq_front_band(const Unit& unit, std::size_t front);

}  // namespace vorn_instrument::rack
