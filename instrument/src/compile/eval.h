// What a note's evaluation reads besides the note (the knob settings), how
// it fails, and the evaluation of one parameter. Inline: a note evaluates
// about a hundred parameters, so the call and result copies would dominate.
// Plain values; nothing here allocates.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>

#include "base/src/invariant.h"
#include "dsp/blocks/src/error.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/param.h"
#include "instrument/src/expr.h"

namespace vorn_instrument::compile {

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

// Parameter `index` of the table on the inputs, without a range test.
// The audio thread flushes subnormals, so it reads one as 0; every evaluation
// gives that 0 (with its sign) too, so that a planner's rule and the voice's
// own check see the same value.
[[gnu::always_inline]] inline double flushed(double v) noexcept {
  return std::fabs(v) < std::numeric_limits<double>::min() ? std::copysign(0.0, v) : v;
}

[[gnu::always_inline]] inline std::expected<double, EvalError> eval_unclamped(std::span<const Param> params, std::size_t index,
                                                       const expr::Inputs& inputs) noexcept {
  VORN_INVARIANT(index < params.size(), "parameter position within the table");
  const expr::Expr& ops = params[index].ops;
  if (ops.is_constant()) return flushed(ops.constant_value());  // constants are finite
  const auto value = ops.eval(inputs);
  if (!value) return std::unexpected(EvalError::faulted(index, value.error()));
  return flushed(*value);
}

// Parameter `index` tested against its range at the rate: outside it, a
// strict evaluation fails and a lenient one clamps.
[[gnu::always_inline]] inline std::expected<double, EvalError> eval_param(std::span<const Param> params, std::size_t index,
                                                   const expr::Inputs& inputs, bool strict, double rate) noexcept {
  const auto value = eval_unclamped(params, index, inputs);
  if (!value) return value;
  const Range& range = params[index].range;
  const double lo = range.low(rate), hi = range.high(rate);
  const double v = *value;
  if (v >= lo && v <= hi) return v;
  if (strict) return std::unexpected(EvalError::out_of_range(index, v));
  return v < lo ? lo : hi;
}

}  // namespace vorn_instrument::compile
