// An instrument's macro: one knob a player turns, its range and how it reads.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/src/json.h"

namespace vorn_instrument::compile {

struct MacroReadout {
  std::string unit;
  double from = 0.0, to = 1.0;
  bool exponential = false;
};

struct MacroSpec {
  std::string name;
  std::string label;
  std::optional<std::pair<std::string, std::string>> poles;
  std::optional<MacroReadout> readout;
  double min = 0.0, max = 1.0, default_value = 0.0;

  // {"name", "label", "min", "max", "default", "poles"?, "readout"?} for the
  // tools' answers; a number that is not finite is written as null.
  vorn_base::json::Value describe() const;
};

}  // namespace vorn_instrument::compile
