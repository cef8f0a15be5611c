// The expression language of numeric settings: lerp(0.4, 1, v),
// min(hz * 6, sr / 2). Parsing (once, when a definition compiles) tokenizes,
// parses by recursive descent folding constant parts, and writes a postfix
// program of at most 128 operations whose stack never exceeds 32 values.
// Evaluation (whenever a note starts or a control moves, also on the audio
// thread) runs that program on a fixed stack against a 40-value input table
// and allocates nothing. An Expr is immutable and may be shared by threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_instrument::expr {

inline constexpr std::size_t input_count = 40;
inline constexpr std::size_t max_bytes = 512;
inline constexpr std::size_t max_ops = 128;
inline constexpr std::size_t max_depth = 24;
inline constexpr std::size_t max_stack = 32;
inline constexpr std::size_t builtin_count = 14;

using Inputs = std::array<double, input_count>;

// The built-in inputs in slot order (slot = position).
inline constexpr std::array<std::string_view, builtin_count> builtin_names = {
    "v", "key", "hz", "pitch_t", "b", "sr", "attack", "release", "key_hash", "heard", "cutoff", "rand", "rand2", "rand3"};

// True for the words a definition may not use for its own names: the
// built-in inputs, the function names and the axis names x and y.
bool reserved(std::string_view name) noexcept;

// A name the caller adds to its scope, bound to a slot 14..39.
struct Name {
  std::string name;
  std::uint8_t slot = 0;
};

// What one parameter may read: the extra names (searched in order) and the
// built-in inputs whose bit is set in `allowed`.
struct Scope {
  std::span<const Name> names;
  std::uint32_t allowed = 0;

  std::vector<std::string_view> allowed_names() const;
};

enum class Code : std::uint8_t {
  Constant, Input, Negate, Add, Subtract, Multiply, Divide, Min, Max, Clamp, Lerp, Pow, Exp, Log, F32,
  // Evaluation only: a binary operation whose other operand is the op's
  // constant (…C) or input (…I); R… takes it as the left operand.
  AddC, SubtractC, MultiplyC, DivideC, MinC, MaxC, PowC, RSubtractC, RDivideC,
  AddI, SubtractI, MultiplyI, DivideI, MinI, MaxI, PowI, RSubtractI, RDivideI,
};

struct Op {
  Code code = Code::Constant;
  std::uint8_t slot = 0;  // Input only
  double value = 0.0;     // Constant only
};

struct Token {
  enum class Kind : std::uint8_t { Number, Ident, Plus, Minus, Star, Slash, Open, Close, Comma };
  Kind kind = Kind::Number;
  double number = 0.0;
  std::string ident;

  // "number 2", "'x'", "'+'", …
  std::string describe() const;
};

struct ParseError {
  enum class Kind : std::uint8_t { TooLong, Syntax, UnknownIdentifier, UnknownFunction, Arity, TooComplex, NonFiniteConstant };
  Kind kind = Kind::Syntax;
  std::string detail;   // Syntax: the detail; UnknownIdentifier, UnknownFunction, Arity: the name
  std::string allowed;  // UnknownIdentifier
  std::size_t expected = 0;
  std::size_t found = 0;
  bool stack = false;  // TooComplex: the stack depth was over, not the operation count or nesting

  std::string message() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

enum class Fault : std::uint8_t { NonFinite, ClampBounds };

class Expr {
 public:
  static std::expected<Expr, ParseError> parse(std::string_view text, const Scope& scope);
  static Expr constant(double value);

  std::expected<double, Fault> eval(const Inputs& inputs) const noexcept;

  // The parsed program (the evaluator runs a shorter equivalent of it).
  std::span<const Op> ops() const noexcept { return ops_; }
  std::uint64_t inputs() const noexcept { return inputs_; }
  bool is_constant() const noexcept { return constant_; }
  // The value of a constant program.
  double constant_value() const noexcept { return value_; }

 private:
  Expr(std::vector<Op> ops, std::uint64_t inputs);

  std::vector<Op> ops_;
  std::vector<Op> program_;
  std::uint64_t inputs_ = 0;
  // Held here too: most settings are constants, and a note reads them all.
  double value_ = 0.0;
  bool constant_ = false;
};

// Runs a program an Expr holds (ops()); what eval gives, op for op.
std::expected<double, Fault> run_program(std::span<const Op> ops, const Inputs& inputs) noexcept;

}  // namespace vorn_instrument::expr
