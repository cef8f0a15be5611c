/*
 * Turns JSON nodes into parameter table entries or into checked plain values. The param reader
 * takes a number or an expression text, the optional readers fall back to a constant or a built-in
 * expression, and all of them append through push, which hands back the new entry's index. Bad
 * input comes back as a DefinitionError placed at its node and is passed up through Result, while
 * a built-in text that fails to parse counts as a broken invariant.
 */
#include "instrument/src/compile/param.h"

#include <cstdlib>
#include <optional>

#include "base/src/decimal_text.h"
#include "base/src/invariant.h"
#include "base/src/number_text.h"
#include "base/src/unicode.h"

namespace vorn_instrument::compile {

using vorn_base::format_decimal;

std::string Range::describe() const {
  switch (kind) {
    case Kind::Fixed: return format_decimal(min) + "..=" + format_decimal(max);
    case Kind::Hz10ToNyquist: return "10 Hz..=sr/2";
    case Kind::Hz0ToNyquist: return "0 Hz..=sr/2";
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return {};
}

std::size_t Compiler::push(Range range, std::string path, expr::Expr ops) {
  // Taken before ops is moved into the entry; afterwards this would ask a moved-from expression.
  const std::uint64_t inputs = ops.inputs();
  params.push_back(Param{range, std::move(path), std::move(ops), inputs});
  return params.size() - 1;
}

expr::Expr Compiler::builtin(std::string_view text, std::uint32_t mask) const {
  auto parsed = expr::Expr::parse(text, expr::Scope{names, mask});
  VORN_INVARIANT(parsed.has_value(), "built-in default expression");
  return std::move(*parsed);
}

// The mask limits which built-in inputs an expression text may name. A value that is neither a
// number nor a string is a Type error, and nothing is added to the table unless every test passes.
Result<std::size_t> Compiler::param(Node node, std::uint32_t mask, Range range) {
  std::optional<expr::Expr> ops;
  if (vorn_base::json::as_f64(node.value())) {
    auto value = node.number();
    if (!value) return std::unexpected(std::move(value.error()));
    ops = expr::Expr::constant(*value);
  } else if (const auto text = vorn_base::json::as_str(node.value())) {
    auto parsed = expr::Expr::parse(*text, expr::Scope{names, mask});
    if (!parsed) return std::unexpected(parse_error(node, parsed.error()));
    ops = std::move(*parsed);
  } else {
    return std::unexpected(node.error(ErrorKind::Type, "expected a number or an expression string"));
  }
  // Nyquist ranges depend on the sample rate (at 48000 Hz the top is 24000), so only a constant
  // against fixed bounds can be judged now. A text that parses to a constant is tested like a
  // plain number.
  if (ops->is_constant() && range.kind == Range::Kind::Fixed) {
    const double value = ops->constant_value();
    // Written as a negated "inside" test so that NaN, which fails both comparisons, is refused
    // too.
    if (!(value >= range.min && value <= range.max)) {
      return std::unexpected(node.error(ErrorKind::Range, format_decimal(value) + " is outside " + range.describe()));
    }
  }
  return push(range, std::string(node.path()), std::move(*ops));
}

Result<std::size_t> Compiler::opt_param(const Obj& object, std::string_view key, std::uint32_t mask,
                                        double fallback, Range range) {
  if (auto member = object.get(key)) return param(*member, mask, range);
  // The absent member's path is still recorded, so the entry names the key a definition would have
  // used.
  return constant(object.member_path(key), range, fallback);
}

std::size_t Compiler::default_expr(std::string path, std::string_view text, Range range) {
  return push(range, std::move(path), builtin(text, note_inputs));
}

Result<std::size_t> Compiler::opt_param_expr(const Obj& object, std::string_view key, std::uint32_t mask,
                                             std::string_view fallback) {
  constexpr Range range = Range::fixed(10.0, 24000.0);
  if (auto member = object.get(key)) return param(*member, mask, range);
  // The fallback is parsed only when the member is absent, and under the caller's mask, just as
  // the member's own text would be.
  return push(range, object.member_path(key), builtin(fallback, mask));
}

std::size_t Compiler::constant(std::string path, Range range, double value) {
  return push(range, std::move(path), expr::Expr::constant(value));
}

// Both bounds are inclusive, and NaN is refused.
Result<double> number_in(Node node, double min, double max) {
  auto value = node.number();
  if (!value) return value;
  if (!(*value >= min && *value <= max)) {
    return std::unexpected(node.error(
        ErrorKind::Range, format_decimal(*value) + " is outside " + format_decimal(min) + "..=" + format_decimal(max)));
  }
  return value;
}

Result<std::string> text(Node node, std::size_t max) {
  auto value = node.str();
  if (!value) return std::unexpected(std::move(value.error()));
  std::size_t count = 0;
  // Counts characters, not bytes: "é" is two bytes in UTF-8 but adds one. Stepping past an
  // undecodable byte also keeps the loop from standing still.
  for (std::size_t pos = 0; pos < value->size(); ++count) {
    if (!vorn_base::unicode::next_scalar(*value, pos)) ++pos;  // a stray byte counts as one
  }
  if (count > max) {
    return std::unexpected(
        node.error(ErrorKind::Range, "text is longer than " + vorn_base::format_u64(max) + " characters"));
  }
  return std::string(*value);
}

Result<std::string> ident(Node node, std::string_view what, std::size_t max) {
  auto value = node.str();
  if (!value) return std::unexpected(std::move(value.error()));
  const std::string_view t = *value;
  // The empty test must come first, because t[0] is read in the same condition. "kick_2" passes;
  // "2kick" and "Kick" do not.
  bool ok = !t.empty() && t.size() <= max && t[0] >= 'a' && t[0] <= 'z';
  for (std::size_t i = 1; ok && i < t.size(); ++i) {
    const char c = t[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (!ok) {
    return std::unexpected(node.error(ErrorKind::Type, std::string(what) + " '" + std::string(t) + "' must be 1-" +
                                                           vorn_base::format_u64(max) +
                                                           " characters of a-z, 0-9 and _, starting with a letter"));
  }
  return std::string(t);
}

Result<std::size_t> linear_envelope(Compiler& compiler, const Obj& voice) {
  auto member = voice.req("envelope");
  if (!member) return std::unexpected(std::move(member.error()));
  auto envelope = member->node().object({"curve", "level"});
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (auto curve = envelope->get("curve")) {
    // "exponential" is listed as a known word so that it gets the explanatory Unsupported error
    // below instead of a plain choice error.
    auto word = curve->node().choice({"linear", "exponential"});
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word == "exponential") {
      return std::unexpected(curve->node().error(
          ErrorKind::Unsupported,
          "this voice family's output envelope is linear (exponential envelopes are compiled for fm voices)"));
    }
  }
  auto level = envelope->req("level");
  if (!level) return std::unexpected(std::move(level.error()));
  return compiler.param(*level, note_inputs, Range::fixed(0.0, 4.0));
}

// An absent member and "first_pull" both give false; "admission" gives true, or an error where the
// family does not allow it.
Result<bool> parameter_start(const Obj& voice, bool admission_allowed) {
  auto member = voice.get("parameter_start");
  if (!member) return false;
  auto word = member->node().choice({"first_pull", "admission"});
  if (!word) return std::unexpected(std::move(word.error()));
  if (*word != "admission") return false;
  if (!admission_allowed) {
    return std::unexpected(member->node().error(
        ErrorKind::Unsupported, "this voice family starts its parameters at its first rendered quantum only"));
  }
  return true;
}

// Works on its own copy: the kind is replaced, the reason is added in brackets after the old
// message, and the rest of the error stays as it was.
DefinitionError unsupported_choice(DefinitionError choice_error, std::string_view reason) {
  choice_error.kind = ErrorKind::Unsupported;
  choice_error.message += " (";
  choice_error.message += reason;
  choice_error.message += ")";
  return choice_error;
}

// Carries an expression parser's error over to the definition's error kinds, keeping the parser's
// message and adding the node's place.
DefinitionError parse_error(Node node, const expr::ParseError& error) {
  using K = expr::ParseError::Kind;
  ErrorKind kind = ErrorKind::Syntax;
  switch (error.kind) {
    case K::TooLong:
    case K::Syntax:
    case K::TooComplex: kind = ErrorKind::Syntax; break;
    case K::UnknownIdentifier:
    case K::UnknownFunction: kind = ErrorKind::UnknownIdentifier; break;
    case K::Arity: kind = ErrorKind::Arity; break;
    case K::NonFiniteConstant: kind = ErrorKind::NonFinite; break;
  }
  return node.error(kind, error.message());
}

}  // namespace vorn_instrument::compile
