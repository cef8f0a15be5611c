/*
 * Assembles one JSON object in two passes. The first walks the fixed menu groups and prices each
 * type with `unit_cost`; the second walks `unit_types` and writes out each face with its front
 * knobs. Finished values are moved into their parent, so a child must be complete before it is
 * pushed. The budgets go in last as plain numbers.
 */
#include "instrument/src/rack/catalog.h"

#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/src/invariant.h"
#include "instrument/src/chain/records.h"
#include "instrument/src/rack/unit.h"

namespace vorn_instrument::rack {

namespace {

using vorn_base::json::Value;

// Holds views only. The lists in `types` live as long as the local `groups` array, so a Group must
// not be kept after `catalog` returns.
struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> types;
};

// All racks of a session at once may spend three strips.
constexpr std::uint32_t session_budget = 480;
constexpr double ns_per_unit = 6.25;

}  // namespace

Value catalog() {
  const Group groups[] = {
      {"Level and tone", {"eq", "compressor", "limiter"}},
      {"Colour", {"saturation", "tape", "amp", "crush"}},
      {"Movement", {"phaser", "flanger", "chorus", "tremolo", "rotary", "envelope_filter"}},
      {"Space", {"delay", "plate", "spring", "reverb", "width"}},
  };
  Value group_list = Value::array();
  for (const Group& group : groups) {
    Value units = Value::array();
    for (const std::string_view type : group.types) {
      const auto f = face(type);
      VORN_INVARIANT(f.has_value(), "every menu type has a face");
      Value unit = Value::object();
      unit["type"] = type;
      unit["name"] = f->label;
      // A type without a cost is still listed, with null in place of the number.
      const auto cost = unit_cost(type);
      unit["cost"] = cost ? Value(*cost) : Value(nullptr);
      units.push_back(std::move(unit));
    }
    Value entry = Value::object();
    entry["name"] = group.name;
    entry["units"] = std::move(units);
    group_list.push_back(std::move(entry));
  }
  Value faces = Value::array();
  // Runs over all unit types, not the menu, so types such as "gain" and "ensemble" get a face here
  // with `menu` false.
  for (const std::string_view type : unit_types) {
    const auto f = face(type);
    VORN_INVARIANT(f.has_value(), "every unit type has a face");
    Value fronts = Value::array();
    for (const Front& front : f->fronts) {
      Value entry = Value::object();
      entry["param"] = front.key;
      entry["label"] = front.label;
      entry["display"] = front.display.json();
      fronts.push_back(std::move(entry));
    }
    Value entry = Value::object();
    entry["type"] = type;
    entry["name"] = f->label;
    entry["menu"] = in_menu(type);
    entry["fronts"] = std::move(fronts);
    faces.push_back(std::move(entry));
  }
  Value out = Value::object();
  out["groups"] = std::move(group_list);
  out["faces"] = std::move(faces);
  out["maxUnits"] = std::uint64_t{max_units};
  out["stripBudget"] = std::uint64_t{strip_budget};
  out["sessionBudget"] = std::uint64_t{session_budget};
  out["nsPerUnit"] = ns_per_unit;
  out["busBudget"] = std::uint64_t{chain::chain_budget};
  return out;
}

}  // namespace vorn_instrument::rack
