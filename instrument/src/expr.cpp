/*
 * Turns the text of a numeric setting into a postfix program and computes its value from a table
 * of inputs. Control runs from Expr::parse through tokenize and Parser, which folds constant parts
 * by calling the same run loop that evaluates later, so a folded part and an evaluated one share
 * their arithmetic. The Expr constructor then passes the parsed operations through fuse, and eval
 * runs that shorter form while ops() keeps the parsed one. The run loop does no bounds checks of
 * its own: it relies on the stack, slot and arity checks the parser makes first. Errors come back
 * as values, ParseError while parsing and Fault while running.
 */
#include "instrument/src/expr.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <optional>
#include <system_error>

#include <unicode/uchar.h>

#include "base/src/decimal_text.h"
#include "base/src/number_text.h"
#include "base/src/unicode.h"

namespace vorn_instrument::expr {
namespace {

// Ties a callable name to its operation. The arity must agree with what run takes off the stack
// for that code and with stack_arguments and stack_change, since the parser checks only this
// number before it emits the operation.
struct Function {
  std::string_view name;
  Code code;
  std::size_t arity;
};

// Searched from front to back by exact, case-sensitive name, so the order carries no meaning. The
// size in the type has to follow the number of rows.
constexpr std::array<Function, 8> functions = {{
    {"min", Code::Min, 2},
    {"max", Code::Max, 2},
    {"clamp", Code::Clamp, 3},
    {"lerp", Code::Lerp, 3},
    {"pow", Code::Pow, 2},
    {"exp", Code::Exp, 1},
    {"log", Code::Log, 1},
    {"f32", Code::F32, 1},
}};

// The pointer leads into the constant table above and stays valid for the whole run of the
// program; null means the name is no function.
const Function* find_function(std::string_view name) noexcept {
  for (const Function& f : functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// -0 below +0, and the second operand when neither is smaller.
double min_of(double a, double b) noexcept { return (a < b || (a == b && std::signbit(a))) ? a : b; }
// The mirror of min_of: on a tie it looks at the sign of b, so max_of(0, -0) gives a and
// max_of(-0, 0) gives b, both +0.
double max_of(double a, double b) noexcept { return (a > b || (a == b && std::signbit(b))) ? a : b; }

// The values an operation takes off the stack, the top one included.
constexpr std::size_t stack_arguments(Code code) noexcept {
  // Constant and Input would fall to the default too, but run handles those two before it asks.
  switch (code) {
    case Code::Add:
    case Code::Subtract:
    case Code::Multiply:
    case Code::Divide:
    case Code::Min:
    case Code::Max:
    case Code::Pow: return 2;
    case Code::Clamp:
    case Code::Lerp: return 3;
    default: return 1;  // the one-argument functions, and the fused codes with their operand in the op
  }
}

// Runs a program. The parser guarantees every program is well formed: each
// operation finds its arguments and the stack never passes max_stack.
std::expected<double, Fault> run(std::span<const Op> ops, const Inputs& inputs) noexcept {
  // The top of the stack lives in `top`, the values below it in `below`
  // (whose first entry is a placeholder), so no step waits on memory.
  double below[max_stack + 1];
  // Equals the number of values on the stack, because the placeholder makes up for the one held in
  // top. For v * hz in parsed form, v goes to top with the placeholder in below[0], hz moves v to
  // below[1] and n to 2, and the multiply reads below[1] and leaves n at 1.
  std::size_t n = 0;
  double top = 0.0;
  for (const Op& op : ops) {
    // Pushes are not checked here. A non-finite input is caught by the operation that takes it, or
    // by the last check when nothing does.
    if (op.code == Code::Constant) {
      below[n++] = top;
      top = op.value;
      continue;
    }
    if (op.code == Code::Input) {
      below[n++] = top;
      top = inputs[op.slot];
      continue;
    }
    // Every argument is checked as its operation takes it, so a non-finite
    // input fails in any position: min(NaN, 1) as min(1, NaN), pow(1, NaN)
    // and 1 / inf alike. Constants and checked results are finite already.
    const std::size_t taken = stack_arguments(op.code);
    bool finite = std::isfinite(top);
    if (taken >= 2) finite = finite && std::isfinite(below[n - 1]);
    if (taken >= 3) finite = finite && std::isfinite(below[n - 2]);
    // Relies on the enum order: AddI and the codes after it read an input slot, and no code before
    // it in this branch does. A code added behind them that reads no slot would have its slot 0
    // checked for nothing.
    if (static_cast<int>(op.code) >= static_cast<int>(Code::AddI)) finite = finite && std::isfinite(inputs[op.slot]);
    if (!finite) return std::unexpected(Fault::NonFinite);
    double r;
    switch (op.code) {
      case Code::Negate: r = -top; break;
      case Code::Add: r = below[--n] + top; break;
      case Code::Subtract: r = below[--n] - top; break;
      case Code::Multiply: r = below[--n] * top; break;
      case Code::Divide: r = below[--n] / top; break;
      case Code::Min: r = min_of(below[--n], top); break;
      case Code::Max: r = max_of(below[--n], top); break;
      case Code::Clamp: {
        const double x = below[n - 2], lo = below[n - 1], hi = top;
        // Equal bounds pass and give that bound. The check comes before any arithmetic, so crossed
        // bounds are reported as such and not as a number.
        if (lo > hi) return std::unexpected(Fault::ClampBounds);
        // Raises x to lo first, then lowers the result to hi: clamp(5, 1, 3) gives m = 5 and r =
        // 3.
        const double m = x < lo ? lo : x;
        r = hi < m ? hi : m;
        n -= 2;
        break;
      }
      case Code::Lerp: {
        const double a = below[n - 2], b = below[n - 1], t = top;
        // t is not limited to 0..1, so values outside it extrapolate: lerp(2, 4, 0.5) is 3 and
        // lerp(2, 4, 2) is 6. The subtraction can overflow for huge operands of opposite sign,
        // which the check after the switch reports.
        r = a + (b - a) * t;
        n -= 2;
        break;
      }
      case Code::Pow: r = std::pow(below[--n], top); break;
      case Code::Exp: r = std::exp(top); break;
      case Code::Log: r = std::log(top); break;
      // Rounds to single precision and widens again, so f32(0.1) differs slightly from 0.1.
      case Code::F32: r = static_cast<double>(static_cast<float>(top)); break;
      case Code::AddC: r = top + op.value; break;
      case Code::SubtractC: r = top - op.value; break;
      case Code::MultiplyC: r = top * op.value; break;
      case Code::DivideC: r = top / op.value; break;
      case Code::MinC: r = min_of(top, op.value); break;
      case Code::MaxC: r = max_of(top, op.value); break;
      case Code::PowC: r = std::pow(top, op.value); break;
      // Here the stack holds the right operand: 10 - x arrives as x on top and 10 in the op, so x
      // = 3 gives 7.
      case Code::RSubtractC: r = op.value - top; break;
      case Code::RDivideC: r = op.value / top; break;
      case Code::AddI: r = top + inputs[op.slot]; break;
      case Code::SubtractI: r = top - inputs[op.slot]; break;
      case Code::MultiplyI: r = top * inputs[op.slot]; break;
      case Code::DivideI: r = top / inputs[op.slot]; break;
      case Code::MinI: r = min_of(top, inputs[op.slot]); break;
      case Code::MaxI: r = max_of(top, inputs[op.slot]); break;
      case Code::PowI: r = std::pow(top, inputs[op.slot]); break;
      case Code::RSubtractI: r = inputs[op.slot] - top; break;
      case Code::RDivideI: r = inputs[op.slot] / top; break;
      // Leaves no path on which r is read unset. Constant and Input have continued the loop before
      // this switch.
      default: return std::unexpected(Fault::NonFinite);
    }
    // Catches division by zero, the log of zero or of a negative number, and overflow at the step
    // where they arise, so a later min or clamp cannot hide them.
    if (!std::isfinite(r)) return std::unexpected(Fault::NonFinite);
    top = r;
  }
  // Needed for a program that ends in a push, such as the single input hz, whose value no
  // operation has checked.
  if (!std::isfinite(top)) return std::unexpected(Fault::NonFinite);
  return top;
}

// The net change in stack height, results minus arguments, for parsed codes only. A fused code
// leaves the height as it was, yet would fall to the -1 of the default.
int stack_change(Code code) noexcept {
  switch (code) {
    case Code::Constant:
    case Code::Input: return 1;
    case Code::Negate:
    case Code::Exp:
    case Code::Log:
    case Code::F32: return 0;
    case Code::Clamp:
    case Code::Lerp: return -2;
    default: return -1;
  }
}

// The evaluator's program: the parsed one with each binary operation that
// has a constant or input operand fused with that operand's push. Operands
// keep their order except for + and *, which are exactly commutative, and
// every operation that checked its result still does, in the same order, so
// values and faults are those of the parsed program.
std::vector<Op> fuse(std::span<const Op> ops) {
  // One operation as a tree node. The args are indices into nodes, not pointers, and only the
  // first count of them mean anything.
  struct Node {
    Op op;
    std::array<std::size_t, 3> args{};
    std::size_t count = 0;
  };
  std::vector<Node> nodes;
  nodes.reserve(ops.size());
  std::vector<std::size_t> stack;
  for (const Op& op : ops) {
    Node node{op, {}, 0};
    // Every operation leaves one value, so the arguments are one minus the net change: 2 for Add,
    // 3 for Clamp, 1 for Negate and 0 for a push.
    node.count = static_cast<std::size_t>(1 - stack_change(op.code));
    if (op.code == Code::Constant || op.code == Code::Input) node.count = 0;
    // The last argument is on top of the stack, so filling from the back puts the leftmost one in
    // args[0].
    for (std::size_t i = node.count; i > 0; --i) {
      node.args[i - 1] = stack.back();
      stack.pop_back();
    }
    stack.push_back(nodes.size());
    nodes.push_back(node);
  }
  const auto leaf = [&](std::size_t i) {
    const Code c = nodes[i].op.code;
    return c == Code::Constant || c == Code::Input;
  };
  // The fused code for `code` with a leaf operand: right (or left, `reversed`).
  const auto fused = [](Code code, bool input, bool reversed) -> std::optional<Code> {
    // The nine input codes follow the nine constant codes in the same order, so AddC + 9 is AddI.
    // Inserting or moving a fused code in the enum has to keep both rows alike and this distance
    // right.
    const int k = input ? 9 : 0;
    const auto at = [k](Code base) { return static_cast<Code>(static_cast<int>(base) + k); };
    switch (code) {
      // Ignores reversed, since the order of the operands does not matter here: 2 + x * y may run
      // as x * y with 2 added.
      case Code::Add: return at(Code::AddC);
      case Code::Multiply: return at(Code::MultiplyC);
      case Code::Subtract: return at(reversed ? Code::RSubtractC : Code::SubtractC);
      case Code::Divide: return at(reversed ? Code::RDivideC : Code::DivideC);
      // Min, max and pow have no code for a leaf on the left, so min(1, hz * 6) keeps its push of
      // 1 and an ordinary Min; only the inner hz * 6 is fused.
      case Code::Min: return reversed ? std::nullopt : std::optional<Code>(at(Code::MinC));
      case Code::Max: return reversed ? std::nullopt : std::optional<Code>(at(Code::MaxC));
      case Code::Pow: return reversed ? std::nullopt : std::optional<Code>(at(Code::PowC));
      default: return std::nullopt;
    }
  };
  std::vector<Op> out;
  out.reserve(ops.size());
  // Writes the subtree of node i in postfix order. The lambda receives itself as an argument
  // because it has no name to call inside its own body. The recursion goes no deeper than the
  // number of operations, which the parser has limited before fuse runs.
  const auto emit = [&](auto& self, std::size_t i) -> void {
    const Node& node = nodes[i];
    if (node.count == 2) {
      const std::size_t l = node.args[0], r = node.args[1];
      const Op& lo = nodes[l].op;
      const Op& ro = nodes[r].op;
      // With two leaves the right one is fused and the left one pushed, so v * hz becomes a push
      // of v and MultiplyI with the slot of hz. The expression min(hz * 6, sr / 2) shrinks from
      // seven operations to five.
      if (leaf(r)) {
        if (const auto code = fused(node.op.code, ro.code == Code::Input, false)) {
          self(self, l);
          out.push_back(Op{*code, ro.slot, ro.value});
          return;
        }
      } else if (leaf(l)) {
        // Leaving out the left push does not change which fault comes first, since a push checks
        // nothing. The right side still runs before the operation that reads the leaf.
        if (const auto code = fused(node.op.code, lo.code == Code::Input, true)) {
          self(self, r);
          out.push_back(Op{*code, lo.slot, lo.value});
          return;
        }
      }
    }
    for (std::size_t a = 0; a < node.count; ++a) self(self, node.args[a]);
    out.push_back(node.op);
  };
  // The root is the last node left on the stack. An empty program has none and gives an empty
  // result.
  if (!stack.empty()) emit(emit, stack.back());
  return out;
}

using Fail = std::unexpected<ParseError>;

// A character as a message shows it: itself, or its code point (U+001B) when
// shown raw it could hide or reorder the message (controls, bidi marks).
std::string shown_character(char32_t c) {
  std::string out;
  // General category C: controls, format characters (the bidi controls and
  // zero-width ones among them), private use and unassigned.
  if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_C_MASK) != 0) {
    char code[16];
    // Pads to four hex digits and lets larger code points take more. The buffer has room for the
    // prefix, eight digits and the final zero.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    out = code;
  } else {
    vorn_base::unicode::append_utf8(out, c);
  }
  return out;
}

// The braces fill ParseError by position: kind, detail, allowed, expected, found, stack. A member
// added or moved in the struct shifts these initializers.
ParseError syntax(std::string detail) { return ParseError{ParseError::Kind::Syntax, std::move(detail), {}, 0, 0, false}; }
ParseError of_kind(ParseError::Kind kind) { return ParseError{kind, {}, {}, 0, 0, false}; }

// A decimal text the standard conversion rejected as out of range: too large
// (it becomes infinite) or too small (it becomes zero)?
bool overflows(std::string_view text) noexcept {
  // Tracks the power of ten in the form 0.ddd * 10^scale, without converting any digits: 123.4
  // ends with 3 and 0.001 with -2.
  long scale = 0;  // decimal position of the first significant digit
  bool seen_point = false, significant = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (!significant) {
      if (c != '0') {
        significant = true;
        if (!seen_point) scale = 1;
      } else if (seen_point) {
        --scale;
      }
    } else if (!seen_point) {
      ++scale;
    }
  }
  // Only zeros were written, so no exponent can make the value large.
  if (!significant) return false;
  long exponent = 0;
  if (i < text.size()) {
    std::size_t j = i + 1;
    bool negative = false;
    // Steps past either sign and remembers only a minus.
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    for (; j < text.size(); ++j) {
      // Stops growing at six digits, so a very long exponent cannot overflow the long, and it
      // still outweighs any scale a text within max_bytes can reach.
      if (exponent < 100000) exponent = exponent * 10 + (text[j] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The sign is enough because the text is already known to be out of range: 1e400 gives 1 + 400,
  // an overflow, and 1e-400 gives 1 - 400, an underflow.
  return scale + exponent > 0;
}

// Reads numbers and names byte by byte as ASCII and decodes anything else as one UTF-8 character.
// A minus is a token of its own, so no number token is negative.
std::expected<std::vector<Token>, ParseError> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (pos < text.size()) {
    const char c = text[pos];
    // Takes every digit and point in a row, so 1.2.3 is refused as one invalid number instead of
    // being split into two tokens.
    if (is_digit(c) || c == '.') {
      const std::size_t start = pos;
      while (pos < text.size() && (is_digit(text[pos]) || text[pos] == '.')) ++pos;
      // An e right after the digits belongs to the number even without an exponent. Thus 2e is an
      // invalid number, not a 2 followed by a name.
      if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
      }
      const std::string_view number = text.substr(start, pos - start);
      double value = 0.0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                             std::chars_format::general);
      // The conversion must use up the whole text. Out of range passes this test, as its syntax is
      // valid, and is sorted out next.
      if (end != number.data() + number.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return Fail(syntax("invalid number '" + std::string(number) + "'"));
      }
      // On this error from_chars leaves value as it was, so the text itself decides: too large is
      // refused, too small becomes 0.
      if (ec == std::errc::result_out_of_range) {
        if (overflows(number)) return Fail(of_kind(ParseError::Kind::NonFiniteConstant));
        value = 0.0;
      }
      if (!std::isfinite(value)) return Fail(of_kind(ParseError::Kind::NonFiniteConstant));
      tokens.push_back(Token{Token::Kind::Number, value, {}});
      continue;
    }
    if (is_alpha(c) || c == '_') {
      const std::size_t start = pos;
      while (pos < text.size() && (is_alpha(text[pos]) || is_digit(text[pos]) || text[pos] == '_')) ++pos;
      tokens.push_back(Token{Token::Kind::Ident, 0.0, std::string(text.substr(start, pos - start))});
      continue;
    }
    std::size_t next = pos;
    const std::optional<char32_t> scalar = vorn_base::unicode::next_scalar(text, next);
    // Bytes that do not decode are shown as the replacement character, so the message does not
    // carry the broken bytes along.
    if (!scalar) return Fail(syntax("unexpected character '" + shown_character(U'\uFFFD') + "'"));
    pos = next;
    const char32_t s = *scalar;
    if (vorn_base::unicode::is_white_space(s)) continue;
    Token::Kind kind;
    switch (s) {
      case U'(': kind = Token::Kind::Open; break;
      case U')': kind = Token::Kind::Close; break;
      case U',': kind = Token::Kind::Comma; break;
      case U'+': kind = Token::Kind::Plus; break;
      case U'-':
      // The typographic minus, multiplication and division signs become the same tokens as the
      // ASCII ones, so the parser does not tell them apart.
      case U'\u2212': kind = Token::Kind::Minus; break;
      case U'*':
      case U'\u00D7': kind = Token::Kind::Star; break;
      case U'/':
      case U'\u00F7': kind = Token::Kind::Slash; break;
      default: return Fail(syntax("unexpected character '" + shown_character(s) + "'"));
    }
    tokens.push_back(Token{kind, 0.0, {}});
  }
  // Also reached by a text of nothing but white space.
  if (tokens.empty()) return Fail(syntax("empty expression"));
  return tokens;
}

// Recursive descent over the tokens, for one use: program moves the operations out at the end. It
// keeps references to the tokens and the scope, so both must outlive it. Precedence comes from the
// calls: expression calls term, term calls unary, and unary goes back to expression for
// parentheses and arguments.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, const Scope& scope) : tokens_(tokens), scope_(scope) {}

  std::expected<Expr, ParseError> program(Expr (*make)(std::vector<Op>, std::uint64_t)) {
    if (auto top = expression(); !top) return Fail(std::move(top.error()));
    // Tokens left over mean that a complete expression was followed by something it could not take
    // in, as in 1 2 or v).
    if (pos_ < tokens_.size()) return Fail(syntax("unexpected " + tokens_[pos_].describe() + " after the expression"));
    // Counted after folding, so a long constant part costs one operation.
    if (out_.size() > max_ops) return Fail(of_kind(ParseError::Kind::TooComplex));
    // Replays the stack height, because run has a fixed array and does not check it. The nesting
    // limit does not cover this: clamp calls nested in the third argument keep two values waiting
    // per level, so 16 levels reach 33 values.
    int depth = 0;
    for (const Op& op : out_) {
      depth += stack_change(op.code);
      if (depth > static_cast<int>(max_stack)) {
        ParseError e = of_kind(ParseError::Kind::TooComplex);
        e.stack = true;
        return Fail(std::move(e));
      }
    }
    return make(std::move(out_), inputs_);
  }

 private:
  // Each rule appends its operations and answers whether they are one constant.
  using Step = std::expected<bool, ParseError>;

  bool at(Token::Kind kind) const noexcept { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  // A caller lowers depth_ again once its inner part has parsed. On an error it stays raised,
  // which does no harm as parsing ends there. This bounds the recursion of the parser itself.
  std::optional<ParseError> deeper() {
    if (++depth_ > max_depth) return of_kind(ParseError::Kind::TooComplex);
    return std::nullopt;
  }

  // Forms an operation over the last `count` arguments; computes it at once
  // when they are all constants, with the evaluator's own arithmetic.
  std::optional<ParseError> form(Code code, std::size_t count, bool constant) {
    if (!constant) {
      out_.push_back(Op{code, 0, 0.0});
      return std::nullopt;
    }
    // Room for three arguments and the operation, the largest arity in the table.
    Op program[4];
    // Valid because a constant argument has already been folded to exactly one operation, so the
    // last count entries are the arguments in order.
    for (std::size_t i = 0; i < count; ++i) program[i] = out_[out_.size() - count + i];
    program[count] = Op{code, 0, 0.0};
    // The small program holds constants and one parsed operation, so the table is not read.
    static const Inputs none{};
    const auto value = run(std::span<const Op>(program, count + 1), none);
    if (!value) {
      if (value.error() == Fault::ClampBounds) return syntax("clamp lower bound is above its upper bound");
      return of_kind(ParseError::Kind::NonFiniteConstant);
    }
    // Replaces the arguments by their result: for 2 * 3 the tail 2, 3 becomes 6.
    out_.resize(out_.size() - count);
    out_.push_back(Op{Code::Constant, 0, *value});
    return std::nullopt;
  }

  Step expression() {
    Step left = term();
    if (!left) return left;
    bool constant = *left;
    // The loop makes the operators left-associative: 8 - 3 - 2 is 3. Folding follows the same
    // order, so 1 + 2 + v becomes 3 + v, while v + 1 + 2 keeps both additions.
    while (at(Token::Kind::Plus) || at(Token::Kind::Minus)) {
      const Code code = tokens_[pos_++].kind == Token::Kind::Plus ? Code::Add : Code::Subtract;
      Step right = term();
      if (!right) return right;
      constant = constant && *right;
      if (auto e = form(code, 2, constant)) return Fail(std::move(*e));
    }
    return constant;
  }

  Step term() {
    Step left = unary();
    if (!left) return left;
    bool constant = *left;
    while (at(Token::Kind::Star) || at(Token::Kind::Slash)) {
      const Code code = tokens_[pos_++].kind == Token::Kind::Star ? Code::Multiply : Code::Divide;
      Step right = unary();
      if (!right) return right;
      constant = constant && *right;
      if (auto e = form(code, 2, constant)) return Fail(std::move(*e));
    }
    return constant;
  }

  // A minus binds tighter than * and /, and may be repeated. There is no unary plus, so a leading
  // + is reported as unexpected.
  Step unary() {
    if (pos_ >= tokens_.size()) return Fail(syntax("expression ends early"));
    const Token& token = tokens_[pos_];
    switch (token.kind) {
      case Token::Kind::Minus: {
        ++pos_;
        // Counted like a parenthesis, since a row of minus signs recurses just as deep.
        if (auto e = deeper()) return Fail(std::move(*e));
        Step inner = unary();
        if (!inner) return inner;
        --depth_;
        if (auto e = form(Code::Negate, 1, *inner)) return Fail(std::move(*e));
        return *inner;
      }
      case Token::Kind::Number:
        ++pos_;
        out_.push_back(Op{Code::Constant, 0, token.number});
        return true;
      case Token::Kind::Open: {
        ++pos_;
        if (auto e = deeper()) return Fail(std::move(*e));
        Step inner = expression();
        if (!inner) return inner;
        --depth_;
        if (auto e = close()) return Fail(std::move(*e));
        return *inner;
      }
      case Token::Kind::Ident:
        // The token after the name decides between a call and an input, so the name itself is
        // looked up later.
        if (pos_ + 1 < tokens_.size() && tokens_[pos_ + 1].kind == Token::Kind::Open) return call();
        return input();
      default: return Fail(syntax("unexpected " + token.describe()));
    }
  }

  std::optional<ParseError> close() {
    if (pos_ >= tokens_.size()) return syntax("missing ')'");
    if (tokens_[pos_].kind != Token::Kind::Close) return syntax("expected ')' but found " + tokens_[pos_].describe());
    ++pos_;
    return std::nullopt;
  }

  Step call() {
    const std::string& name = tokens_[pos_].ident;
    // Skips the name and the opening parenthesis that unary has already seen. The name stays a
    // valid reference because the tokens do not change during parsing.
    pos_ += 2;
    if (auto e = deeper()) return Fail(std::move(*e));
    const Function* function = find_function(name);
    if (!function) return Fail(ParseError{ParseError::Kind::UnknownFunction, name, {}, 0, 0, false});
    std::size_t count = 0;
    bool constant = true;
    for (;;) {
      // Runs at least once, so exp() fails here on the closing parenthesis and not with an
      // argument count of zero.
      Step argument = expression();
      if (!argument) return argument;
      constant = constant && *argument;
      ++count;
      if (!at(Token::Kind::Comma)) break;
      ++pos_;
    }
    if (auto e = close()) return Fail(std::move(*e));
    --depth_;
    // Must come before form, whose small array holds at most three arguments.
    if (count != function->arity) {
      return Fail(ParseError{ParseError::Kind::Arity, name, {}, function->arity, count, false});
    }
    if (auto e = form(function->code, count, constant)) return Fail(std::move(*e));
    return constant;
  }

  Step input() {
    const std::string& name = tokens_[pos_].ident;
    // Tested before the scope, so a scope name equal to a function name cannot be reached.
    if (find_function(name)) return Fail(syntax("function '" + name + "' needs parenthesized arguments"));
    std::optional<std::uint8_t> slot;
    for (std::size_t i = 0; i < builtin_count; ++i) {
      // A built-in counts only when its bit is set. Otherwise the search goes on to the extra
      // names, where the first match wins.
      if (builtin_names[i] == name && (scope_.allowed >> i & 1u)) slot = static_cast<std::uint8_t>(i);
    }
    if (!slot) {
      for (const Name& extra : scope_.names) {
        if (extra.name == name) {
          slot = extra.slot;
          break;
        }
      }
    }
    // Besides unknown names this refuses a slot beyond the input table, since run indexes the
    // table unchecked and the mask below shifts by the slot.
    if (!slot || *slot >= input_count) {
      std::string allowed;
      for (const std::string_view word : scope_.allowed_names()) {
        if (!allowed.empty()) allowed += ", ";
        allowed += word;
      }
      for (const Name& extra : scope_.names) {
        if (!allowed.empty()) allowed += ", ";
        allowed += extra.name;
      }
      return Fail(ParseError{ParseError::Kind::UnknownIdentifier, name, std::move(allowed), 0, 0, false});
    }
    ++pos_;
    out_.push_back(Op{Code::Input, *slot, 0.0});
    // One bit per slot read, however often it is read: hz has slot 2 and sets the value 4.
    inputs_ |= std::uint64_t{1} << *slot;
    return false;
  }

  const std::vector<Token>& tokens_;
  const Scope& scope_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<Op> out_;
  std::uint64_t inputs_ = 0;
};

}  // namespace

bool reserved(std::string_view name) noexcept {
  for (const std::string_view builtin : builtin_names) {
    if (builtin == name) return true;
  }
  return find_function(name) != nullptr || name == "x" || name == "y";
}

std::vector<std::string_view> Scope::allowed_names() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < builtin_count; ++i) {
    if (allowed >> i & 1u) out.push_back(builtin_names[i]);
  }
  return out;
}

std::string Token::describe() const {
  switch (kind) {
    case Kind::Number: return "number " + vorn_base::format_decimal(number);
    case Kind::Ident: return "'" + ident + "'";
    case Kind::Plus: return "'+'";
    case Kind::Minus: return "'-'";
    case Kind::Star: return "'*'";
    case Kind::Slash: return "'/'";
    case Kind::Open: return "'('";
    case Kind::Close: return "')'";
    case Kind::Comma: return "','";
  }
  return "?";
}

std::string ParseError::message() const {
  switch (kind) {
    case Kind::TooLong: return "expression is longer than " + vorn_base::format_u64(max_bytes) + " bytes";
    case Kind::Syntax: return "expression syntax: " + detail;
    case Kind::UnknownIdentifier: return "unknown identifier '" + detail + "' (allowed here: " + allowed + ")";
    case Kind::UnknownFunction:
      // The list is written out here and does not follow the function table, so a new function has
      // to be added in both places.
      return "unknown function '" + detail + "' (functions: min, max, clamp, lerp, pow, exp, log, f32)";
    case Kind::Arity:
      return "function '" + detail + "' takes " + vorn_base::format_u64(expected) + " argument(s), found " +
             vorn_base::format_u64(found);
    case Kind::TooComplex:
      if (stack) return "expression is too complex (stack depth over " + vorn_base::format_u64(max_stack) + ")";
      return "expression is too complex (limits: " + vorn_base::format_u64(max_ops) + " operations, nesting " +
             vorn_base::format_u64(max_depth) + ")";
    case Kind::NonFiniteConstant: return "constant part evaluates to a non-finite number";
  }
  return "expression error";
}

std::expected<Expr, ParseError> Expr::parse(std::string_view text, const Scope& scope) {
  if (text.size() > max_bytes) return Fail(of_kind(ParseError::Kind::TooLong));
  auto tokens = tokenize(text);
  if (!tokens) return Fail(std::move(tokens.error()));
  Parser parser(*tokens, scope);
  // The lambda is written inside a member of Expr because the constructor is private. It captures
  // nothing, which lets it convert to the plain function pointer program takes.
  return parser.program([](std::vector<Op> ops, std::uint64_t inputs) { return Expr(std::move(ops), inputs); });
}

// Depends on ops_ being declared before program_: members are initialized in declaration order, so
// fuse reads the operations already moved in.
Expr::Expr(std::vector<Op> ops, std::uint64_t inputs) : ops_(std::move(ops)), program_(fuse(ops_)), inputs_(inputs) {
  constant_ = ops_.size() == 1 && ops_[0].code == Code::Constant;
  if (constant_) value_ = ops_[0].value;
}

// The value is not checked here; a non-finite one makes eval fail, while constant_value() returns
// it as it is.
Expr Expr::constant(double value) { return Expr({Op{Code::Constant, 0, value}}, 0); }

std::expected<double, Fault> Expr::eval(const Inputs& inputs) const noexcept { return run(program_, inputs); }

std::expected<double, Fault> run_program(std::span<const Op> ops, const Inputs& inputs) noexcept {
  return run(ops, inputs);
}

}  // namespace vorn_instrument::expr
