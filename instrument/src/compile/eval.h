// What a note's evaluation reads besides the note (the knob settings) and
// how it fails. Plain values; nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsp/blocks/src/error.h"
#include "instrument/src/expr.h"

namespace vorn_instrument::compile {

// One setting of an instrument's knobs: value i is input 22 + i, macro i input 14 + i.
struct ControlValues {
  std::array<double, 16> values{};
  std::array<double, 8> macros{};
  friend bool operator==(const ControlValues&, const ControlValues&) = default;
};

// The error of evaluating a parameter or a family plan for one note.
struct EvalError {
  enum class Kind : std::uint8_t { Inputs, Fault, OutOfRange, Check };
  Kind kind = Kind::Inputs;
  vorn_dsp::Error engine = vorn_dsp::Error::InvalidParameter;  // Inputs
  std::size_t param = 0;                                        // Fault, OutOfRange, Check
  expr::Fault fault = expr::Fault::NonFinite;                   // Fault
  double value = 0.0;                                           // OutOfRange
  std::string_view message;                                     // Check: a fixed sentence

  static constexpr EvalError inputs(vorn_dsp::Error e) noexcept { return {Kind::Inputs, e, 0, {}, 0.0, {}}; }
  static constexpr EvalError faulted(std::size_t p, expr::Fault f) noexcept {
    return {Kind::Fault, vorn_dsp::Error::InvalidParameter, p, f, 0.0, {}};
  }
  static constexpr EvalError out_of_range(std::size_t p, double v) noexcept {
    return {Kind::OutOfRange, vorn_dsp::Error::InvalidParameter, p, {}, v, {}};
  }
  static constexpr EvalError check(std::size_t p, std::string_view m) noexcept {
    return {Kind::Check, vorn_dsp::Error::InvalidParameter, p, {}, 0.0, m};
  }

  // The engine error a play-time operation reports for it.
  constexpr vorn_dsp::Error engine_error() const noexcept {
    return kind == Kind::Inputs ? engine : vorn_dsp::Error::InvalidParameter;
  }
};

}  // namespace vorn_instrument::compile
