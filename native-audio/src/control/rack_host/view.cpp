// The rack view: what plays at each place, the Add menu and the chains that
// can be loaded, built once per revision and shared.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
namespace rk = vorn_instrument::rack;
namespace view = vorn_core::rack;

namespace rack_host {

// The options list becomes a JSON object. The object is created before the loop, so a unit without
// options still carries an object, which is what the reverse conversion tests for.
rk::Unit from_format(const RackUnit& unit) {
  rk::Unit out;
  out.type = unit.kind;
  out.id = unit.id;
  out.options = vorn_base::json::Value::object();
  for (const auto& [name, value] : unit.options) out.options[name] = value;
  for (const auto& [key, value] : unit.values) out.values.emplace(key, value);
  out.on = unit.on;
  return out;
}

// Options that are not a JSON object are dropped and the unit gets an empty list. The stored
// values carry over either way.
RackUnit from_format(const rk::Unit& unit) {
  RackUnit out;
  out.kind = unit.type;
  out.id = unit.id;
  out.on = unit.on;
  if (unit.options.is_object())
    for (const auto& [name, value] : unit.options.items()) out.options.emplace_back(name, value);
  for (const auto& [key, value] : unit.values) out.values.emplace(key, value);
  return out;
}

// Order is kept, so index i in the result is the unit at index i in the input. Code that pairs
// rack units with compiled units by index relies on this.
std::vector<rk::Unit> from_format(const std::vector<RackUnit>& units) {
  std::vector<rk::Unit> out;
  out.reserve(units.size());
  for (const auto& u : units) out.push_back(from_format(u));
  return out;
}

std::vector<RackUnit> from_format(const std::vector<rk::Unit>& units) {
  std::vector<RackUnit> out;
  out.reserve(units.size());
  for (const auto& u : units) out.push_back(from_format(u));
  return out;
}

// The visit maps each display kind to its counterpart in the view. The last branch takes whatever
// the tests before it did not match and reads a suffix, so a new kind without that member fails to
// compile here. The suffix is copied into a string that the view owns.
view::RackDisplay display_of(const rk::Display& display) {
  return std::visit(
      [](const auto& kind) -> view::RackDisplay {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, rk::Display::Hz>) return {view::RackDisplay::Hz{}};
        else if constexpr (std::is_same_v<K, rk::Display::Seconds>) return {view::RackDisplay::Seconds{}};
        else if constexpr (std::is_same_v<K, rk::Display::Ms>) return {view::RackDisplay::Ms{kind.scale}};
        else if constexpr (std::is_same_v<K, rk::Display::Db>) return {view::RackDisplay::Db{}};
        else if constexpr (std::is_same_v<K, rk::Display::Ratio>) return {view::RackDisplay::Ratio{}};
        else if constexpr (std::is_same_v<K, rk::Display::Percent>)
          return {view::RackDisplay::Percent{kind.from, kind.to}};
        else return {view::RackDisplay::Plain{std::string(kind.suffix)}};
      },
      display.kind);
}

// Two sources are joined here: the unit holds what was stored, and the info describes its label,
// cost and parameters. The options shown are those listed for the unit's kind, so a stored option
// outside that list does not appear in the view.
view::RackUnitView unit_view(const RackUnit& unit, const rk::UnitInfo& info) {
  view::RackUnitView out;
  out.id = unit.id;
  out.type = unit.kind;
  out.name = info.label;
  out.on = unit.on;
  out.cost = info.cost;
  for (const auto& choices : rk::option_choices(unit.kind)) {
    view::RackOption option;
    option.name = std::string(choices.option);
    const auto found = std::find_if(unit.options.begin(), unit.options.end(),
                                    [&](const auto& o) { return o.first == choices.option; });
    // An option that has choices but no stored value is shown as null, so the view can tell unset
    // from set.
    option.value = found != unit.options.end() ? found->second : vorn_base::json::Value(nullptr);
    option.choices = choices.choices;
    out.options.push_back(std::move(option));
  }
  for (const rk::ParamInfo& p : info.params) {
    view::RackParam param;
    param.key = p.key;
    param.id = p.id;
    param.label = p.label;
    param.unit = p.unit;
    param.min = p.min;
    param.max = p.max;
    param.default_value = p.default_value;
    const auto stored = unit.values.find(p.key);
    // A stored value wins, and otherwise the compiled info's current value is used, not its
    // default. The text on the next line is made from the value picked here, so number and text
    // agree.
    param.value = stored != unit.values.end() ? stored->second : p.value;
    param.text = p.display.text(param.value);
    param.display = display_of(p.display);
    // The rank stays unset for a parameter without one, and the sort below depends on that
    // difference.
    if (p.front) param.front = static_cast<std::uint64_t>(*p.front);
    param.glide = p.glide;
    out.params.push_back(std::move(param));
  }
  // Ranked parameters come first in rising rank, and the others follow in their declared order,
  // which the stable sort preserves. With ranks none, 2, none, 1 the result is 1, 2, none, none.
  std::stable_sort(out.params.begin(), out.params.end(), [](const view::RackParam& a, const view::RackParam& b) {
    if (!a.front || !b.front) return a.front.has_value() && !b.front.has_value();
    return *a.front < *b.front;
  });
  return out;
}

}  // namespace rack_host

rack_host::Catalog Host::build_rack_catalog() const {
  rack_host::Catalog catalog;
  for (const view::MenuLayout& group : view::menu_layout()) {
    view::RackMenuGroup out{std::string(group.name), {}};
    for (const std::string_view type : group.types) {
      // A type without a face is still listed, under its type name, and one without a known cost
      // shows 0.
      const auto face = rk::face(type);
      out.units.push_back({std::string(type), std::string(face ? face->label : type), rk::unit_cost(type).value_or(0)});
    }
    catalog.menu.push_back(std::move(out));
  }
  const auto add = [&](const rk::ChainDocument& chain) {
    // The chain is compiled just to learn its cost. One that does not compile stays in the list
    // with cost 0, so a zero here does not prove that the chain is free.
    const auto compiled = rk::compile_rack(chain.units);
    catalog.chains.push_back(
        {chain.id, chain.name, chain.description, chain.builtin, chain.units.size(), compiled ? compiled->cost : 0});
  };
  // Shipped chains are listed ahead of the host's own.
  for (const auto& chain : rk::shipped_chains()) add(chain);
  for (const auto& chain : racks_.chains) add(chain);
  return catalog;
}

view::RackState Host::build_rack_state() {
  // The catalog is built when none is held and then reused, so a change to the host's chains shows
  // up only after the held catalog has been reset.
  if (!racks_.catalog) racks_.catalog = build_rack_catalog();
  view::RackState state;
  state.revision = racks_.revision;
  for (std::size_t place = 0; place < rack_host::places; ++place) {
    view::RackStripView strip;
    strip.strip = rack_host::strip_of(place);
    // A place with nothing running still adds a strip with just its identity filled in, so the
    // strips line up with the places by index.
    if (const auto& running = racks_.running[place]) {
      strip.chain = running->rack.chain;
      strip.name = running->rack.name;
      strip.changed = running->rack.edited;
      strip.cost = running->compiled.cost;
      // The two lists are read in step, so the shorter one sets the limit. With three rack units
      // and two compiled ones, two views are built and neither list is read past its end.
      const std::size_t n = std::min(running->rack.units.size(), running->compiled.units.size());
      for (std::size_t u = 0; u < n; ++u)
        strip.units.push_back(rack_host::unit_view(running->rack.units[u], running->compiled.units[u]));
    }
    state.strips.push_back(std::move(strip));
  }
  state.menu = racks_.catalog->menu;
  state.chains = racks_.catalog->chains;
  state.max_units = rk::max_units;
  state.strip_budget = rk::strip_budget;
  state.session_budget = rack_host::session_budget;
  state.session_cost = racks_.session_cost();
  state.notice = racks_.notice;
  return state;
}

std::shared_ptr<const view::RackState> Host::rack_state() {
  // The state is built on the first request and then handed out again until the held pointer is
  // reset, so whatever changes the rack must reset it. Holders of an earlier pointer keep a
  // complete, unchanging state.
  if (!racks_.state) racks_.state = std::make_shared<const view::RackState>(build_rack_state());
  return racks_.state;
}

}  // namespace vorn_native_audio::control
