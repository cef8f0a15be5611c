/*
 * Converts effect blocks between JSON and editable units, and compiles a strip of units into a
 * chain with a description of every knob. Unit::from_block compiles a block on its own to learn
 * its parameters, then splits it into numeric values under flat keys and the remaining options;
 * Unit::block joins the two again. compile_rack builds on that: it checks the number of units,
 * their ids and the total cost, then matches the strip's parameters to each unit's stored values,
 * face and defaults. All compiling goes through compile_list. The only shared state is a cache of
 * default values, filled once per type.
 */
#include "instrument/src/rack/unit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/src/number_text.h"
#include "instrument/src/json.h"
#include "instrument/src/rack/defaults.h"

namespace vorn_instrument::rack {

namespace bj = vorn_base::json;

namespace {

// Passed to every evaluate call here. A unit's stored values, its defaults and the fallback in
// compile_rack have to use the same rate, or a knob could differ from its default without having
// been touched.
constexpr double rack_rate = 48000.0;

// The name is a view into the key it was parsed from, so a BandKey must not outlive that key.
struct BandKey {
  std::size_t band;
  std::string_view name;
};

// "bands.{n}.{name}", n decimal with an optional "+".
std::optional<BandKey> band_key(std::string_view key) {
  // "bands.2.gain_db" gives band 2 and the name "gain_db". The sign is stripped by hand because
  // std::from_chars does not accept a leading plus. An empty number, trailing characters as in
  // "bands.1x.q", or a number too large for size_t gives nullopt.
  if (!key.starts_with("bands.")) return std::nullopt;
  const std::string_view rest = key.substr(6);
  const std::size_t point = rest.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, point);
  if (number.starts_with('+')) number.remove_prefix(1);
  std::size_t n = 0;
  const auto read = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || read.ec != std::errc{} || read.ptr != number.data() + number.size()) return std::nullopt;
  return BandKey{n, rest.substr(point + 1)};
}

// The inverse of band_key: a "q" on band 0 becomes "bands.0.q". Bands count from 0 in keys, while
// labels made by words count from 1.
std::string key_of(const chain::ChainParameter& p) {
  if (!p.band) return p.name;
  return "bands." + vorn_base::format_u64(*p.band) + "." + p.name;
}

// JSON has no NaN or infinity, so such a value is written as null.
Value number_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

// The result has two layers: an error means the list was refused, while an empty optional means
// there was nothing to compile. Callers have to test both before they read the chain.
Result<std::optional<chain::CompiledChain>> compile_list(const Value& list) {
  chain::Builder builder = chain::Builder::create({}, {});
  if (auto done = builder.rack_units(json::Node(list, "$")); !done) return std::unexpected(done.error().text());
  // No limit applies here, so an overweight strip still compiles and compile_rack can state its
  // exact cost in the message.
  auto finished = std::move(builder).finish("rack", chain::no_budget, "$");
  if (!finished) return std::unexpected(finished.error().text());
  return std::move(*finished);
}

Result<std::uint32_t> cost_alone(Value block) {
  Value list = Value::array();
  list.push_back(std::move(block));
  VORN_TRY(compiled, compile_list(list));
  return compiled ? compiled->cost : 0u;
}

// The band flag keeps the two levels apart, so a band's "q" does not match a "q" of the unit
// itself.
bool names_parameter(std::span<const chain::ChainParameter> parameters, std::string_view name, bool band) {
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const chain::ChainParameter& p) { return p.band.has_value() == band && p.name == name; });
}

// Every parameter of a compiled unit at the chain's default position.
std::map<std::string, double, std::less<>> values_of(const chain::CompiledChain& compiled) {
  std::map<std::string, double, std::less<>> out;
  const chain::ControlPosition position = compiled.default_position();
  for (const chain::ChainParameter& p : compiled.parameters) out.emplace(key_of(p), p.evaluate(position, rack_rate));
  return out;
}

using Values = std::map<std::string, double, std::less<>>;

// The values of a menu type's default unit: what Unit::from_block gives its
// default block, without the options no knob reads.
std::optional<Values> compile_default_values(std::string_view type) {
  auto block = rack_default(type);
  if (!block) return std::nullopt;
  (*block)["id"] = type;
  // from_block adds the same bands, so the defaults have entries for the three front bands of an
  // EQ too.
  if (type == "eq") eq_with_fronts(*block);
  Value list = Value::array();
  list.push_back(std::move(*block));
  auto compiled = compile_list(list);
  if (!compiled || !*compiled) return std::nullopt;
  return values_of(**compiled);
}

// Every strip compile asks for its units' defaults, which depend on the type
// alone: each type's are compiled once per process.
const Values* default_values(std::string_view type) {
  // The position in unit_types picks the slot in both arrays below, so an unknown type has to
  // leave before it is used.
  const auto at = std::find(unit_types.begin(), unit_types.end(), type);
  if (at == unit_types.end()) return nullptr;
  static std::array<std::once_flag, unit_types.size()> once;
  static std::array<std::optional<Values>, unit_types.size()> cache;
  const auto i = static_cast<std::size_t>(at - unit_types.begin());
  // One flag per type lets different types compile at the same time, while threads asking for the
  // same type wait for one result. A type without a default block is remembered as empty and is
  // not tried again. The returned pointer stays valid because the slot is not written a second
  // time.
  std::call_once(once[i], [&] { cache[i] = compile_default_values(type); });
  return cache[i] ? &*cache[i] : nullptr;
}

std::string takes_list() {
  std::string out;
  for (const std::string_view type : unit_types) {
    if (!out.empty()) out += ", ";
    out += type;
  }
  return out;
}

}  // namespace

Result<Unit> Unit::from_block(const Value& block, std::optional<std::string_view> default_id) {
  if (!bj::is_object(block)) return std::unexpected("a unit is an object");
  // Works on a copy because members are removed and added below, and the caller's block must stay
  // as it was.
  Value copy = block;
  bool on = true;
  if (const Value* member = bj::find(copy, "on")) {
    const auto flag = bj::as_bool(*member);
    if (!flag) return std::unexpected("a unit's \"on\" is true or false");
    on = *flag;
    // The switch belongs to the unit and not to its sound, so it is taken out before compiling and
    // does not end up among the options. Unit::document writes it back.
    copy.erase("on");
  }
  const auto type = bj::find_str(copy, "type");
  if (!type) return std::unexpected("a unit needs a type");
  if (!is_unit_type(*type)) {
    return std::unexpected(std::string(*type) + " is not an effect a strip takes (it takes: " + takes_list() + ")");
  }
  Unit unit;
  unit.type = std::string(*type);
  unit.on = on;
  // An id in the block wins over default_id, and the type is the last resort.
  if (!bj::find(copy, "id")) copy["id"] = std::string(default_id.value_or(unit.type));
  if (unit.type == "eq") eq_with_fronts(copy);
  const auto id = bj::find_str(copy, "id");
  unit.id = id ? std::string(*id) : unit.type;

  Value list = Value::array();
  list.push_back(std::move(copy));
  VORN_TRY(compiled, compile_list(list));
  if (!compiled) return std::unexpected("an empty unit");

  // The values come from the compiled unit and not from the block, so parameters the block leaves
  // out are filled in as well.
  unit.values = values_of(*compiled);
  for (const auto& [key, value] : list[0].items()) {
    // What is not a parameter stays as an option. In a compressor with a ratio parameter, "ratio":
    // 2 lives in values alone, while "detector": "rms" is kept here. A number held in both places
    // could drift apart once the user turns the knob.
    if (key == "type" || key == "id" || names_parameter(compiled->parameters, key, false)) continue;
    unit.options[key] = key == "bands" ? bands_without_numbers(value, compiled->parameters) : value;
  }
  return unit;
}

// Leaves one object for each element, even for one that is not an object, because the n in
// "bands.{n}.{name}" counts positions in this list. {"shape": "peak", "q": 0.8} becomes {"shape":
// "peak"} when q is a band parameter.
Value bands_without_numbers(const Value& bands, std::span<const chain::ChainParameter> parameters) {
  Value out = Value::array();
  if (!bj::is_array(bands)) return out;
  for (const Value& element : bands) {
    Value kept = Value::object();
    if (bj::is_object(element)) {
      for (const auto& [name, member] : element.items()) {
        if (!names_parameter(parameters, name, true)) kept[name] = member;
      }
    }
    out.push_back(std::move(kept));
  }
  return out;
}

Value Unit::block() const {
  Value out = Value::object();
  out["type"] = type;
  out["id"] = id;
  for (const auto& [key, value] : options.items()) out[key] = value;
  Value* bands = nullptr;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (it.key() == "bands" && bj::is_array(*it)) bands = &*it;
  }
  for (const auto& [key, value] : values) {
    const auto band = band_key(key);
    if (!band) {
      // A key that starts with "bands." but does not parse is dropped, so it cannot become a stray
      // top-level member.
      if (!key.starts_with("bands.")) out[key] = number_or_null(value);
      continue;
    }
    if (!bands || !bj::is_array(*bands) || band->band >= bands->size()) continue;
    Value& element = (*bands)[band->band];
    if (bj::is_object(element)) element[std::string(band->name)] = number_or_null(value);
  }
  return out;
}

// Only the off state is written, since from_block reads a missing "on" as true. block() leaves the
// switch out altogether, as the compiler has no use for it.
Value Unit::document() const {
  Value out = block();
  if (!on) out["on"] = false;
  return out;
}

bool operator==(const Unit& a, const Unit& b) {
  // ordered_json's == minds member order; the sorted form does not.
  return a.type == b.type && a.id == b.id && a.on == b.on && a.values == b.values &&
         nlohmann::json(a.options) == nlohmann::json(b.options);
}

std::vector<double> CompiledRack::values() const {
  std::vector<std::pair<std::size_t, double>> pairs;
  for (const UnitInfo& unit : units) {
    for (const ParamInfo& p : unit.params) pairs.emplace_back(p.index, p.value);
  }
  // Puts the values in the order of the chain's parameter indices: values 5, 7 and 9 at indices 2,
  // 0 and 1 come out as 7, 9, 5. Gaps are not filled, so a position equals its index only while
  // the indices run from 0 without a break.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back(pair.second);
  return out;
}

std::string fresh_id(std::string_view base, std::span<const Unit> units) {
  return chain::automatic_id(base, [&](std::string_view id) {
    return std::any_of(units.begin(), units.end(), [&](const Unit& u) { return u.id == id; });
  });
}

// Only types with a default block can be made this way. The chosen id is passed as a fallback, so
// it takes effect when the default block has no id of its own.
Result<Unit> new_unit(std::string_view type, std::span<const std::string> ids_in_use) {
  auto block = rack_default(type);
  if (!block) return std::unexpected("The Add menu has no " + std::string(type) + ".");
  const std::string id = chain::automatic_id(type, [&](std::string_view candidate) {
    return std::find(ids_in_use.begin(), ids_in_use.end(), candidate) != ids_in_use.end();
  });
  return Unit::from_block(*block, id);
}

Result<std::optional<chain::CompiledChain>> compile_blocks(std::span<const Value> blocks) {
  Value list = Value::array();
  for (const Value& block : blocks) list.push_back(block);
  return compile_list(list);
}

Result<CompiledRack> compile_rack(std::span<const Unit> units) {
  if (units.size() > max_units) {
    return std::unexpected("A strip holds " + vorn_base::format_u64(max_units) +
                           " effects. Remove one to add another.");
  }
  // Comparing all pairs is cheap because the check above has already bounded the count. Ids must
  // differ for a message or a knob to point to one effect.
  for (std::size_t i = 0; i < units.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (units[j].id == units[i].id) return std::unexpected("Two effects are called " + units[i].id + ".");
    }
  }
  Value blocks = Value::array();
  // The on switch is not consulted, so a unit that is off is still compiled and counts towards the
  // cost. Blocks are added in unit order, which lets a parameter's block number serve as an index
  // into units below.
  for (const Unit& unit : units) blocks.push_back(unit.block());
  VORN_TRY(strip, compile_list(blocks));
  CompiledRack rack;
  rack.cost = strip ? strip->cost : 0;
  // A unit alone compiles whenever the strip did, so the cost is judged
  // before the units' own compiles.
  if (rack.cost > strip_budget) {
    return std::unexpected("That is more than one strip can run: these effects need " +
                           vorn_base::format_u64(rack.cost) + " of its " + vorn_base::format_u64(strip_budget) +
                           ". Remove one, or use a lighter one.");
  }
  // An empty strip ends here with cost 0, no units and no chain.
  if (!strip) return rack;

  const chain::ControlPosition position = strip->default_position();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& unit = units[i];
    UnitInfo info;
    info.id = unit.id;
    info.type = unit.type;
    info.index = i;
    // The block can be moved away because the whole strip has been compiled and nothing reads it
    // again.
    VORN_TRY(own, cost_alone(std::move(blocks[i])));
    info.cost = own;
    const std::optional<Face> unit_face = face(unit.type);
    info.label = unit_face ? std::string(unit_face->label) : unit.type;
    const Values* defaults = default_values(unit.type);
    // The key each front knob names; an EQ's fronts name bands by shape.
    std::vector<std::optional<std::string>> front_keys;
    if (unit_face) {
      for (std::size_t k = 0; k < unit_face->fronts.size(); ++k) {
        if (unit.type != "eq") {
          front_keys.emplace_back(std::string(unit_face->fronts[k].key));
        } else if (const auto band = eq_front_band(unit, k)) {
          front_keys.emplace_back("bands." + vorn_base::format_u64(*band) + ".gain_db");
        } else {
          // The empty entry holds the knob's place, so k still matches the face's list of fronts.
          // It equals no key, so that knob simply stays without a parameter.
          front_keys.emplace_back(std::nullopt);
        }
      }
    }

    for (const chain::ChainParameter& p : strip->parameters) {
      if (p.block != i) continue;
      ParamInfo knob;
      knob.key = key_of(p);
      for (std::size_t k = 0; k < front_keys.size(); ++k) {
        if (front_keys[k] != knob.key) continue;
        knob.front = k;
        knob.display = unit_face->fronts[k].display;
        knob.label = std::string(unit_face->fronts[k].label);
        break;
      }
      if (!knob.front) {
        // Parameters without a front knob get a display worked out from their unit and range, and
        // a label made from their key.
        knob.display = display_for(p.unit, p.min, p.max);
        knob.label = words(knob.key);
      }
      const auto stored = unit.values.find(knob.key);
      // The unit's own value wins; the compiled one only fills in for a key the unit does not
      // hold.
      knob.value = stored != unit.values.end() ? stored->second : p.evaluate(position, rack_rate);
      // Starts from the current value so that a parameter unknown to the default unit, such as one
      // on an extra EQ band, still has a default. For such a knob, a reset changes nothing.
      knob.default_value = knob.value;
      if (defaults) {
        if (const auto d = defaults->find(knob.key); d != defaults->end()) knob.default_value = d->second;
      }
      knob.id = p.id;
      knob.name = p.name;
      knob.unit = p.unit;
      knob.index = p.index;
      knob.min = p.min;
      knob.max = p.max;
      knob.glide = p.glide_seconds;
      info.params.push_back(std::move(knob));
    }
    rack.units.push_back(std::move(info));
  }
  // Comes last because the loop above still reads the strip's parameters.
  rack.chain = std::move(strip);
  return rack;
}

// Builds the type's default unit and compiles it as a strip of one. Types the Add menu lacks give
// nullopt, and so does a unit that alone exceeds the strip's budget.
std::optional<std::uint32_t> unit_cost(std::string_view type) {
  auto unit = new_unit(type, {});
  if (!unit) return std::nullopt;
  auto rack = compile_rack(std::span<const Unit>(&*unit, 1));
  if (!rack) return std::nullopt;
  return rack->cost;
}

void eq_with_fronts(Value& block) {
  Value bands = Value::array();
  if (const Value* list = bj::find_array(block, "bands")) bands = *list;
  struct FrontBand {
    const char* shape;
    std::uint64_t frequency;
    double q;
  };
  constexpr FrontBand fronts[] = {{"low_shelf", 100, 0.7}, {"peak", 1000, 0.8}, {"high_shelf", 5000, 0.7}};
  // Missing shapes are added at the end, so existing bands keep their indices and their stored
  // keys stay right: a list holding only a peak becomes peak, low shelf, high shelf. The new bands
  // have 0 dB of gain and leave the sound as it is. A second call adds nothing.
  for (const FrontBand& front : fronts) {
    const bool present = std::any_of(bands.begin(), bands.end(), [&](const Value& band) {
      return bj::find_str(band, "shape") == std::optional<std::string_view>(front.shape);
    });
    if (present) continue;
    Value band = Value::object();
    band["shape"] = front.shape;
    band["frequency"] = front.frequency;
    band["q"] = front.q;
    band["gain_db"] = std::uint64_t{0};
    bands.push_back(std::move(band));
  }
  block["bands"] = std::move(bands);
}

std::optional<std::size_t> eq_front_band(const Unit& unit, std::size_t front) {
  // The order has to follow the front knobs of the EQ's face, as compile_rack passes the knob's
  // position straight in.
  constexpr std::string_view shapes[] = {"low_shelf", "peak", "high_shelf"};
  if (front > 2) return std::nullopt;
  const Value* bands = bj::find_array(unit.options, "bands");
  if (!bands) return std::nullopt;
  for (std::size_t i = 0; i < bands->size(); ++i) {
    // The first band of a shape gets the knob. With the shapes peak, low_shelf, high_shelf, front
    // 0 gives band 1; a second peak further on would have no front knob.
    if (bj::find_str((*bands)[i], "shape") == std::optional<std::string_view>(shapes[front])) return i;
  }
  return std::nullopt;
}

}  // namespace vorn_instrument::rack
