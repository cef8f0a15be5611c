/*
 * Turns a macro's names, range, optional poles and optional readout into one JSON object, with its
 * doubles going through a helper that keeps infinities and NaN out.
 */
#include <cmath>

#include "instrument/src/compile/macro.h"

namespace vorn_instrument::compile {
namespace {

vorn_base::json::Value number(double value) {
  return std::isfinite(value) ? vorn_base::json::Value(value) : vorn_base::json::Value(nullptr);
}

}  // namespace

vorn_base::json::Value MacroSpec::describe() const {
  vorn_base::json::Value out = vorn_base::json::Value::object();
  out["name"] = name;
  out["label"] = label;
  out["min"] = number(min);
  out["max"] = number(max);
  out["default"] = number(default_value);
  // Without poles or a readout the key is left out, so a reader tests for the key, not for null.
  if (poles) out["poles"] = vorn_base::json::Value::array({poles->first, poles->second});
  if (readout) {
    vorn_base::json::Value r = vorn_base::json::Value::object();
    r["from"] = number(readout->from);
    r["to"] = number(readout->to);
    r["unit"] = readout->unit;
    r["curve"] = readout->exponential ? "exponential" : "linear";
    out["readout"] = std::move(r);
  }
  return out;
}

}  // namespace vorn_instrument::compile
