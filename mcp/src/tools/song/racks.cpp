// Racks described against the Add menu's units, and a definition's own fields.
#include <algorithm>
#include <cmath>

#include "instrument-lab/src/render/definition.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/rack/faces.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/song/song.h"

namespace vorn_mcp::tools::song {

namespace {

namespace json = vorn_base::json;
namespace rack = vorn_instrument::rack;
namespace lf = vorn_core::loop_format;

// A type without a face is shown by its own type string, so a unit is listed even when the menu
// has no label for it.
std::string face_name(std::string_view type) {
  const auto found = rack::face(type);
  return std::string(found ? found->label : type);
}

}  // namespace

// A plain copy that keeps the order and the units that are off. Nothing is checked here; callers
// pass the result to compile_rack for that.
std::vector<rack::Unit> rack_units(std::span<const lf::RackUnit> units) {
  std::vector<rack::Unit> out;
  out.reserve(units.size());
  for (const lf::RackUnit& u : units) {
    rack::Unit unit;
    unit.type = u.kind;
    unit.id = u.id;
    unit.on = u.on;
    for (const auto& [key, value] : u.options) unit.options[key] = value;
    for (const auto& [key, value] : u.values) unit.values.emplace(key, value);
    out.push_back(std::move(unit));
  }
  return out;
}

// `compiled` must come from these same units, as the two are matched by id. When it holds an
// error, or has no such id, the unit is still listed, with `changed` empty.
Value rack_json(std::span<const lf::RackUnit> units, const vorn_base::Result<rack::CompiledRack>& compiled) {
  Value out = Value::array();
  for (const lf::RackUnit& u : units) {
    Value changed = Value::object();
    if (compiled) {
      const auto& infos = compiled->units;
      const auto info = std::find_if(infos.begin(), infos.end(), [&](const rack::UnitInfo& i) { return i.id == u.id; });
      if (info != infos.end()) {
        for (const rack::ParamInfo& p : info->params) {
          // The tolerance grows with the default: 1e-9 for a default of 0.2, 1e-6 for one of 1000,
          // so rounding noise is not told as a change. Written as "not greater", the test also
          // skips a NaN.
          if (!(std::abs(p.value - p.default_value) > std::max(std::abs(p.default_value), 1.0) * 1e-9)) continue;
          Value entry = Value::object();
          // The number is rounded for the record, 0.123456 to 0.1235, while the words beside it
          // are made from the full value.
          entry["value"] = round(p.value, 4);
          entry["shows"] = p.display.text(p.value);
          changed[p.key] = std::move(entry);
        }
      }
    }
    Value unit = Value::object();
    unit["type"] = u.kind;
    unit["id"] = u.id;
    unit["name"] = face_name(u.kind);
    unit["on"] = u.on;
    unit["changed"] = std::move(changed);
    if (!u.options.empty()) {
      Value options = Value::object();
      for (const auto& [key, value] : u.options) options[key] = value;
      unit["options"] = std::move(options);
    }
    out.push_back(std::move(unit));
  }
  return out;
}

Value rack_value(const std::optional<lf::Rack>& rack) {
  if (!rack || rack->units.empty()) return Value();
  const std::vector<rack::Unit> units = rack_units(rack->units);
  // A rack that does not compile is still described, with the error under `problem`; live() stops
  // on the same error, as it has to render.
  const auto compiled = rack::compile_rack(units);
  Value out = Value::object();
  out["chain"] = rack->chain ? Value(*rack->chain) : Value();
  out["name"] = rack->name ? Value(*rack->name) : Value();
  out["edited"] = rack->edited;
  out["units"] = rack_json(rack->units, compiled);
  if (!compiled) out["problem"] = compiled.error();
  return out;
}

std::string rack_words(const lf::Rack& rack) {
  std::string words;
  for (std::size_t i = 0; i < rack.units.size(); ++i) {
    words += (i ? ", " : "") + face_name(rack.units[i].kind) + (rack.units[i].on ? "" : " (off)");
  }
  if (!rack.name) return words;
  return *rack.name + (rack.edited ? ", edited: " : ": ") + words;
}

// Compiles the text and looks in its chain, so a character already put into the definition counts
// as its own. Text that does not compile, or has no chain, gives false for both.
std::pair<bool, bool> own_fields(std::string_view definition) {
  const auto compiled = vorn_instrument_lab::render::compile(definition);
  if (!compiled || !compiled->chain) return {false, false};
  return {compiled->chain->field(vorn_dsp::chain::Field::Attitude) != nullptr,
          compiled->chain->field(vorn_dsp::chain::Field::Environment) != nullptr};
}

}  // namespace vorn_mcp::tools::song
