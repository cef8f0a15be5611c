// The parameter compiler: every numeric setting of a definition, a number or
// an expression text, becomes one entry of the instrument's parameter table
// (a compiled expression, its path and its allowed range). Readers return the
// entry's position, which is all a plan keeps. Constants are range-tested
// here; expressions per note (see instrument.h). Also the small readers of
// bounded numbers, texts and identifiers. Compile-time code: allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/error.h"
#include "instrument/src/expr.h"
#include "instrument/src/json.h"

namespace vorn_instrument::compile {

using error::DefinitionError;
using error::ErrorKind;
using error::Result;
using json::Node;
using json::Obj;

// Built-in inputs a setting may read (bit n: slot n).
inline constexpr std::uint32_t note_inputs = 14847;     // v … key_hash, rand, rand2, rand3
inline constexpr std::uint32_t attack_inputs = 64;      // attack
inline constexpr std::uint32_t release_inputs = 128;    // release
inline constexpr std::uint32_t heard_inputs = 512;      // heard
inline constexpr std::uint32_t cutoff_input = 1u << 10;

struct Range {
  enum class Kind : std::uint8_t { Fixed, Hz10ToNyquist, Hz0ToNyquist };
  Kind kind = Kind::Fixed;
  double min = 0.0;
  double max = 0.0;

  static constexpr Range fixed(double lo, double hi) noexcept { return Range{Kind::Fixed, lo, hi}; }
  static constexpr Range hz10_to_nyquist() noexcept { return Range{Kind::Hz10ToNyquist, 10.0, 0.0}; }
  static constexpr Range hz0_to_nyquist() noexcept { return Range{Kind::Hz0ToNyquist, 0.0, 0.0}; }

  // The inclusive bounds at a sample rate.
  constexpr double low(double) const noexcept { return kind == Kind::Fixed ? min : kind == Kind::Hz10ToNyquist ? 10.0 : 0.0; }
  constexpr double high(double sample_rate) const noexcept { return kind == Kind::Fixed ? max : sample_rate / 2.0; }

  // "0..=10", "10 Hz..=sr/2", "0 Hz..=sr/2"
  std::string describe() const;
};

struct Param {
  Range range;
  std::string path;
  expr::Expr ops = expr::Expr::constant(0.0);
  std::uint64_t inputs = 0;
};

// The parameter table and the name table of one compile.
struct Compiler {
  std::vector<Param> params;
  std::vector<expr::Name> names;

  Result<std::size_t> param(Node node, std::uint32_t mask, Range range);
  // The member when present, else a constant holding `fallback` (not range-tested).
  Result<std::size_t> opt_param(const Obj& object, std::string_view key, std::uint32_t mask, double fallback,
                                Range range);
  // A built-in expression; one that does not parse is a programming error.
  std::size_t default_expr(std::string path, std::string_view text, Range range);
  // The member with the range 10..=24000, else the built-in expression text.
  Result<std::size_t> opt_param_expr(const Obj& object, std::string_view key, std::uint32_t mask,
                                     std::string_view fallback);
  std::size_t constant(std::string path, Range range, double value);

 private:
  std::size_t push(Range range, std::string path, expr::Expr ops);
  expr::Expr builtin(std::string_view text, std::uint32_t mask) const;
};

Result<double> number_in(Node node, double min, double max);
// A text of at most `max` characters (Unicode scalar values), untrimmed.
Result<std::string> text(Node node, std::size_t max);
// 1 to `max` bytes of a-z, 0-9 and _, starting with a-z.
Result<std::string> ident(Node node, std::string_view what, std::size_t max);
// The voice's linear output envelope; returns its level parameter.
Result<std::size_t> linear_envelope(Compiler& compiler, const Obj& voice);
// True when parameters start at admission.
Result<bool> parameter_start(const Obj& voice, bool admission_allowed);
DefinitionError unsupported_choice(DefinitionError choice_error, std::string_view reason);
DefinitionError parse_error(Node node, const expr::ParseError& error);

}  // namespace vorn_instrument::compile
