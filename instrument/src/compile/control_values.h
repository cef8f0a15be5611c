// One setting of an instrument's knobs, as a note reads it. A plain value
// that travels to the audio thread with every custom start.
#pragma once

#include <array>

namespace vorn_instrument::compile {

// Value i is input 22 + i, macro i input 14 + i.
struct ControlValues {
  std::array<double, 16> values{};
  std::array<double, 8> macros{};
  friend bool operator==(const ControlValues&, const ControlValues&) = default;
};

}  // namespace vorn_instrument::compile
