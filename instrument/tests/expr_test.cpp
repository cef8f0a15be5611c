/*
 * Checks the expression language from text to number: which texts parse and with what message,
 * what is folded at parse time, and what evaluation yields or refuses. A Scope decides which names
 * a text may use, Expr::parse turns the text into a program, and eval runs that program on an
 * Inputs array. Scope bits, the inputs() mask and the array share one slot numbering, so v is bit
 * 0 and in[0], key is 1 and hz is 2. The last test compares the same path with results from a
 * Python script, which must run first.
 */
#include "instrument/src/expr.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/decimal_text.h"
#include "base/src/unicode.h"
#include "instrument/tests/helpers.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument::expr;

// One bit per built-in name, lowest slot first.
constexpr std::uint32_t all_builtins = (1u << builtin_count) - 1;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Turns success into nullopt, so an unexpected value fails the comparison instead of reaching
// error(), which may only be called when there is no value.
std::optional<Fault> fault_of(const std::expected<double, Fault>& got) {
  if (got) return std::nullopt;
  return got.error();
}

// Success becomes "ok", which lets one table hold accepted and refused texts side by side at each
// limit.
std::string error_of(std::string_view text, const Scope& scope) {
  const auto parsed = Expr::parse(text, scope);
  if (parsed) return "ok";
  return parsed.error().message();
}

TEST(ExprParse, ErrorTexts) {
  const Name tone[] = {{"tone", 14}};
  const Scope scope{tone, all_builtins};
  // The allowed names are listed in the message with the built-ins first, in bit order, then the
  // scope's own names; a small mask keeps that list short enough to spell out.
  const Scope narrow{tone, 0b111};  // v, key, hz
  const Scope none{{}, 0};
  struct Case {
    std::string text;
    const Scope* scope;
    std::string message;
  };
  // 64 reads and 63 additions make 127 operations. One more " + v" adds two, giving 129, which is
  // over the limit of 128.
  const std::string sum64 = "v" + repeat(" + v", 63);
  // Each outer lerp keeps two operands waiting while its third is worked out. Fifteen calls need
  // 14 * 2 + 3 = 31 stack places, sixteen need 15 * 2 + 3 = 33, so only the second passes 32. Both
  // stay under the nesting limit of 24.
  const std::string lerp15 = repeat("lerp(v, v, ", 14) + "lerp(v, v, v)" + repeat(")", 14);
  const std::string lerp16 = repeat("lerp(v, v, ", 15) + "lerp(v, v, v)" + repeat(")", 15);
  const std::string too_complex = "expression is too complex (limits: 128 operations, nesting 24)";
  const std::string too_deep = "expression is too complex (stack depth over 32)";
  // Exactly 512 bytes, the longest text accepted; trailing spaces count towards the length.
  const std::string fits = "1" + std::string(511, ' ');
  // Rows come in pairs around a limit where there is one. Length is counted in bytes and checked
  // before syntax: 1 + 256 * 2 = 513 is refused, and so is the unbalanced 513-byte text, with the
  // length message. A number takes in further dots, so '1.2.3' is one bad number, but it ends
  // after one exponent, so '1e5e3' leaves 'e3' over. Crossed clamp bounds are refused here only
  // when all operands are constant; clamp(v, 1, 0) parses and faults when evaluated.
  const Case cases[] = {
      {fits, &scope, "ok"},
      {fits + " ", &scope, "expression is longer than 512 bytes"},
      {"(" + std::string(512, ')'), &scope, "expression is longer than 512 bytes"},
      {"1" + repeat("\u00A0", 256), &scope, "expression is longer than 512 bytes"},  // 2 bytes each
      {"", &scope, "expression syntax: empty expression"},
      {" \t\n\u3000\u2028", &scope, "expression syntax: empty expression"},
      {"2e", &scope, "expression syntax: invalid number '2e'"},
      {"1.2.3", &scope, "expression syntax: invalid number '1.2.3'"},
      {".", &scope, "expression syntax: invalid number '.'"},
      {"1e+", &scope, "expression syntax: invalid number '1e+'"},
      {"1e5e3", &scope, "expression syntax: unexpected 'e3' after the expression"},
      {"2 3", &scope, "expression syntax: unexpected number 3 after the expression"},
      {"2x", &scope, "expression syntax: unexpected 'x' after the expression"},
      {"1e999", &scope, "constant part evaluates to a non-finite number"},
      {"1 / 0", &scope, "constant part evaluates to a non-finite number"},
      {"log(0)", &scope, "constant part evaluates to a non-finite number"},
      {"pow(-8, 1 / 3)", &scope, "constant part evaluates to a non-finite number"},
      {"f32(1e39)", &scope, "constant part evaluates to a non-finite number"},
      {"+1", &scope, "expression syntax: unexpected '+'"},
      {"(1", &scope, "expression syntax: missing ')'"},
      {"(1 2)", &scope, "expression syntax: expected ')' but found number 2"},
      {"min()", &scope, "expression syntax: unexpected ')'"},
      {"min(1, 2, 3)", &scope, "function 'min' takes 2 argument(s), found 3"},
      {"lerp(1)", &scope, "function 'lerp' takes 3 argument(s), found 1"},
      {"foo(1)", &scope, "unknown function 'foo' (functions: min, max, clamp, lerp, pow, exp, log, f32)"},
      {"v(1)", &scope, "unknown function 'v' (functions: min, max, clamp, lerp, pow, exp, log, f32)"},
      {"min", &scope, "expression syntax: function 'min' needs parenthesized arguments"},
      {"heard", &narrow, "unknown identifier 'heard' (allowed here: v, key, hz, tone)"},
      {"V", &narrow, "unknown identifier 'V' (allowed here: v, key, hz, tone)"},
      {"q", &none, "unknown identifier 'q' (allowed here: )"},
      {"2 $ 3", &scope, "expression syntax: unexpected character '$'"},
      {"2 \u2013 3", &scope, "expression syntax: unexpected character '\u2013'"},
      {"2 \x1b[2J 3", &scope, "expression syntax: unexpected character 'U+001B'"},
      {"v\u202E", &scope, "expression syntax: unexpected character 'U+202E'"},
      {"\u200B1", &scope, "expression syntax: unexpected character 'U+200B'"},
      {"1 \xff", &scope, "expression syntax: unexpected character '\uFFFD'"},
      {"2 *", &scope, "expression syntax: expression ends early"},
      {"clamp(5, 1, 0)", &scope, "expression syntax: clamp lower bound is above its upper bound"},
      {"clamp(v, 1, 0)", &scope, "ok"},
      {repeat("(", 24) + "1" + repeat(")", 24), &scope, "ok"},
      {repeat("(", 25) + "1" + repeat(")", 25), &scope, too_complex},
      {repeat("-", 24) + "1", &scope, "ok"},
      {repeat("-", 25) + "1", &scope, too_complex},
      {repeat("min(v, ", 24) + "v" + repeat(")", 24), &scope, "ok"},
      {repeat("min(v, ", 25) + "v" + repeat(")", 25), &scope, too_complex},
      {sum64, &scope, "ok"},
      {sum64 + " + v", &scope, too_complex},
      {lerp15, &scope, "ok"},
      {lerp16, &scope, too_deep},
      // Grammar errors come before the operation count.
      {sum64 + " + v + (", &scope, "expression syntax: expression ends early"},
  };
  // The text is cut to 80 characters because some rows are hundreds of bytes long.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, *c.scope), c.message) << c.text.substr(0, 80);
}

TEST(ExprParse, ErrorVariantsCarryTheirFields) {
  // Mask 1 admits v alone, so key is unknown below and the allowed list is just "v".
  const Scope scope{{}, 1};
  auto e = Expr::parse("max(1)", scope).error();
  EXPECT_EQ(e.kind, ParseError::Kind::Arity);
  EXPECT_EQ(e.detail, "max");
  EXPECT_EQ(e.expected, 2u);
  EXPECT_EQ(e.found, 1u);
  e = Expr::parse("key", scope).error();
  EXPECT_EQ(e.kind, ParseError::Kind::UnknownIdentifier);
  EXPECT_EQ(e.allowed, "v");
  EXPECT_EQ(Expr::parse("1e999", scope).error().kind, ParseError::Kind::NonFiniteConstant);
  // The 30 brackets are never closed, yet the nesting limit is reported, not the early end: depth
  // is checked while reading, unlike the operation count, which waits until the grammar has been
  // accepted.
  EXPECT_EQ(Expr::parse(repeat("(", 30), scope).error().kind, ParseError::Kind::TooComplex);
}

TEST(ExprParse, UnicodeMarksAndNumberForms) {
  const Scope scope{{}, all_builtins};
  Inputs in{};
  in[0] = 3.0;
  // Every text given here must parse, as -> does not check for an error; value() throws if
  // evaluation faults.
  const auto value = [&](std::string_view text) { return Expr::parse(text, scope)->eval(in).value(); };
  // The multiplication, division and minus signs from Unicode act as *, / and -.
  EXPECT_EQ(value("2 \u00D7 v"), 6.0);
  EXPECT_EQ(value("v \u00F7 2"), 1.5);
  EXPECT_EQ(value("\u2212v"), -3.0);
  EXPECT_EQ(value(".5"), 0.5);
  EXPECT_EQ(value("5."), 5.0);
  EXPECT_EQ(value("1e3"), 1000.0);
  EXPECT_EQ(value("1E+3"), 1000.0);
  EXPECT_EQ(value("1e-3"), 0.001);
  EXPECT_EQ(value("1e-400"), 0.0);  // underflows to zero rather than being refused
  EXPECT_EQ(value("2 * -3"), -6.0);
  EXPECT_EQ(value("v - -v"), 6.0);
  EXPECT_EQ(value("-v * 2"), -6.0);
  // Tab, no-break space, en space and ideographic space all separate tokens, leaving v + 1 = 4.
  EXPECT_EQ(value("\tv\u00A0+\u20021\u3000"), 4.0);
}

TEST(ExprParse, FoldingKeepsOperandOrder) {
  const Scope scope{{}, all_builtins};
  const auto folded = Expr::parse("2 * 3 * v", scope).value();
  // Grouping runs from the left, so 2 * 3 becomes the constant 6 and the program is 6, v,
  // multiply.
  ASSERT_EQ(folded.ops().size(), 3u);
  EXPECT_EQ(folded.ops()[0].code, Code::Constant);
  EXPECT_EQ(folded.ops()[0].value, 6.0);
  // This is (v * 2) * 3, where neither product has two constants. Joining them into v * 6 could
  // round differently, so all three operands and both multiplications remain.
  EXPECT_EQ(Expr::parse("v * 2 * 3", scope)->ops().size(), 5u);

  // hz * 0 is not zero when hz is NaN or infinite, so it must not be folded away, or the fault
  // would be lost.
  const auto constant = Expr::parse("min(hz * 0, 1) + lerp(0.4, 1, 0.5)", Scope{{}, 0b100});
  EXPECT_FALSE(constant.has_value() && constant->is_constant());
  const auto only_constants = Expr::parse("lerp(0.4, 1, 0.5) * pow(2, 3)", scope).value();
  EXPECT_TRUE(only_constants.is_constant());
  EXPECT_EQ(only_constants.inputs(), 0u);
  // lerp(0.4, 1, 0.5) is 0.7 and pow(2, 3) is 8; the comparison is exact, with no tolerance.
  EXPECT_EQ(only_constants.constant_value(), 0.7 * 8.0);

  const Name names[] = {{"tone", 21}, {"y_axis", 39}};
  const auto reads = Expr::parse("tone + y_axis * hz + v", Scope{names, all_builtins}).value();
  // Bit n stands for slot n. Slot 39 does not fit in 32 bits, hence the 64-bit literals.
  EXPECT_EQ(reads.inputs(), (1ull << 21) | (1ull << 39) | (1ull << 2) | 1ull);

  // Folding must keep the sign of zero. signbit is needed because -0.0 compares equal to 0.0.
  const auto neg_zero = Expr::parse("-0", scope).value();
  EXPECT_TRUE(neg_zero.is_constant());
  EXPECT_TRUE(std::signbit(neg_zero.constant_value()));
  EXPECT_TRUE(std::signbit(Expr::parse("min(0, -0)", scope)->constant_value()));
  EXPECT_FALSE(std::signbit(Expr::parse("max(-0, 0)", scope)->constant_value()));
}

TEST(ExprEval, SignRulesClampAndFaults) {
  const Scope scope{{}, all_builtins};
  Inputs in{};
  // in is captured by reference, so each assignment below affects the evaluations after it.
  const auto eval = [&](std::string_view text) { return Expr::parse(text, scope).value().eval(in); };
  in[0] = 0.0;
  in[1] = -0.0;
  // The two zeros compare equal, so a plain a < b ? a : b would give an answer that depends on
  // operand order. Here min yields -0.0 and max yields 0.0 both ways round.
  EXPECT_TRUE(std::signbit(*eval("min(v, key)")));
  EXPECT_TRUE(std::signbit(*eval("min(key, v)")));
  EXPECT_FALSE(std::signbit(*eval("max(key, v)")));
  EXPECT_FALSE(std::signbit(*eval("max(v, key)")));
  EXPECT_TRUE(std::signbit(*eval("-v")));
  EXPECT_EQ(eval("clamp(v, 1, 0)").error(), Fault::ClampBounds);
  EXPECT_EQ(eval("v / 0").error(), Fault::NonFinite);
  EXPECT_EQ(eval("log(v)").error(), Fault::NonFinite);
  in[2] = std::nan("");
  // A bare input passes through no operation, so this shows that the value read is checked as
  // well.
  EXPECT_EQ(eval("hz").error(), Fault::NonFinite);
  EXPECT_EQ(eval("hz + 1").error(), Fault::NonFinite);
  in[3] = 2.0;
  EXPECT_EQ(*eval("clamp(pitch_t, 0, 1)"), 1.0);
  // The third operand is not limited to 0..1: with 2 the result is 1 + (3 - 1) * 2 = 5.
  EXPECT_EQ(*eval("lerp(1, 3, pitch_t)"), 5.0);
  in[3] = 1.0000000001;
  // Floats just above 1 are about 1.2e-7 apart, so 1.0000000001 comes back as 1.0.
  EXPECT_EQ(*eval("f32(pitch_t)"), static_cast<double>(static_cast<float>(1.0000000001)));
  EXPECT_TRUE(reserved("v") && reserved("rand3") && reserved("f32") && reserved("x") && reserved("y"));
  EXPECT_FALSE(reserved("tone") || reserved("X") || reserved("z"));
  // Bits 0, 1 and 9 are set, and the names come back in that order.
  EXPECT_EQ((Scope{{}, 0b1000000011}.allowed_names()), (std::vector<std::string_view>{"v", "key", "heard"}));
}

// A message goes to logs and an agent's screen: no character in it may be a
// control or a bidi mark that hides or reorders what surrounds it.
TEST(ExprParse, MessagesHoldNoControlOrBidiCharacter) {
  const Scope scope{{}, all_builtins};
  std::vector<char32_t> characters;
  // The two loops cover the control characters below space and those from U+007F to U+009F.
  for (char32_t c = 0; c < 0x20; ++c) characters.push_back(c);
  for (char32_t c = 0x7f; c < 0xa0; ++c) characters.push_back(c);
  for (char32_t c : {0x061Cu, 0x200Eu, 0x200Fu, 0x202Au, 0x202Bu, 0x202Cu, 0x202Du, 0x202Eu, 0x2066u, 0x2067u,
                     0x2068u, 0x2069u, 0xFEFFu, 0xE000u})
    characters.push_back(c);
  for (const char32_t c : characters) {
    std::string text = "1 + ";
    vorn_base::unicode::append_utf8(text, c);
    const auto parsed = Expr::parse(text + " 2", scope);
    if (parsed) continue;  // white space
    const std::string message = parsed.error().message();
    char code[16];
    std::snprintf(code, sizeof code, "'U+%04X'", static_cast<unsigned>(c));
    EXPECT_EQ(message, std::string("expression syntax: unexpected character ") + code);
    // Bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
    // char and fail the test.
    for (const unsigned char byte : message) EXPECT_GE(byte, 0x20) << message;
  }
}

// NaN and both infinities in every argument position of every operation fail,
// whether the other operands are constants, inputs or results (each is a
// different path through the evaluator): pow(1, NaN) and 1 / inf included.
TEST(ExprEval, NonFiniteInAnyPositionFails) {
  const Scope scope{{}, all_builtins};
  struct Shape {
    std::string name;                 // a function, or an operator written between its operands
    std::vector<double> others;       // finite operands that give a finite result
  };
  // The values suit each function, such as 1 for log, and keep the clamp bounds in order even when
  // hz = 1 takes the place of one of them.
  const Shape shapes[] = {
      {"min", {1, 2}}, {"max", {1, 2}}, {"clamp", {0.5, 0, 2}}, {"lerp", {0, 2, 0.5}}, {"pow", {1, 0}},
      {"exp", {0}},    {"log", {1}},    {"f32", {1}},           {"+", {1, 2}},         {"-", {1, 2}},
      {"*", {1, 2}},   {"/", {1, 2}},
  };
  // Slot 2 is hz, which carries the bad value, so the third operand moves to slot 4.
  const char* inputs[] = {"v", "key", "b"};  // slots 0, 1 and 4 hold the finite operands
  for (const Shape& shape : shapes) {
    for (std::size_t bad = 0; bad < shape.others.size(); ++bad) {
      // For min with the second operand bad, the three forms are "min(1, hz)", "min(v, hz)" and
      // "min((v * 1), hz)".
      for (const int form : {0, 1, 2}) {  // constant, input, result
        Inputs in{};
        std::vector<std::string> args;
        for (std::size_t i = 0; i < shape.others.size(); ++i) {
          in[i == 2 ? 4 : i] = shape.others[i];
          if (i == bad) args.push_back("hz");
          else if (form == 0) args.push_back(vorn_base::format_decimal(shape.others[i]));
          else if (form == 1) args.push_back(inputs[i]);
          else args.push_back("(" + std::string(inputs[i]) + " * 1)");
        }
        std::string text;
        if (std::isalpha(static_cast<unsigned char>(shape.name[0]))) {
          text = shape.name + "(";
          for (std::size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
          text += ")";
        } else {
          text = args[0] + " " + shape.name + " " + args[1];
        }
        const Expr e = Expr::parse(text, scope).value();
        // Looking only at the result would not be enough: 1 / inf is 0 and the C library gives 1
        // for pow(1, NaN), both finite.
        for (const double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
          in[2] = value;
          EXPECT_EQ(fault_of(e.eval(in)), Fault::NonFinite) << text << " with hz " << value;
          EXPECT_EQ(fault_of(run_program(e.ops(), in)), Fault::NonFinite) << text;
        }
        // With hz finite the same program succeeds, which shows that the faults above came from hz
        // and not from the expression.
        in[2] = 1.0;
        EXPECT_TRUE(e.eval(in).has_value()) << text;
      }
    }
  }
}

TEST(ExprEval, AllocatesNothing) {
  const Scope scope{{}, all_builtins};
  const auto e = Expr::parse("clamp(lerp(v, key, 0.5) * f32(hz) + pow(b, 2) - exp(-sr) / log(attack + 2), 0, 100)",
                             scope).value();
  Inputs in{};
  in.fill(1.5);
  double out = 0.0;
  // Parsing stays outside the guard, so only evaluation is held to the rule. A fault would become
  // -1 and fail the next check; the real result is about 4.32, well inside the clamp.
  VORN_EXPECT_NO_ALLOC(out = e.eval(in).value_or(-1.0));
  EXPECT_GT(out, 0.0);
}

// Random expressions, folded and evaluated by an independent Python model.
TEST(ExprEval, AgreesWithThePythonOracleBitForBit) {
  const std::string script = (vorn_instrument::test::repo_root() / "tools" / "expr_oracle.py").string();
  const std::string out = std::string(VORN_TEST_BINARY_DIR) + "/expr_oracle.out";
  // The second argument is the number of cases, which must match the count checked at the end.
  const std::string command = "/usr/bin/python3 " + script + " 20240611 4000 > " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Name extras[] = {{"m0", 14}, {"m1", 15}, {"tone", 21}, {"w", 37}, {"z", 39}};
  const Scope scope{extras, all_builtins};
  std::ifstream file(out);
  std::string line;
  std::size_t cases = 0;
  // A line holds the expression, the inputs as comma-separated hex and the expected outcome,
  // parted by tabs.
  while (std::getline(file, line)) {
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    const std::string text = line.substr(0, tab1);
    std::istringstream values(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string expected = line.substr(tab2 + 1);
    Inputs in{};
    std::string hex;
    // The index is tested before reading, so surplus values never write past the array; slots
    // without a value stay 0.
    for (std::size_t i = 0; i < input_count && std::getline(values, hex, ','); ++i) {
      // Inputs travel as bit patterns, so NaN and -0.0 arrive unchanged; 3ff0000000000000 is 1.0.
      in[i] = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
    }
    std::string got;
    const auto parsed = Expr::parse(text, scope);
    if (!parsed) {
      const auto& e = parsed.error();
      if (e.kind == ParseError::Kind::NonFiniteConstant) {
        got = "parse:NonFiniteConstant";
      } else if (e.message() == "expression syntax: clamp lower bound is above its upper bound") {
        got = "parse:ClampBounds";
      } else {
        got = "parse:other " + e.message();
      }
    } else if (const auto value = parsed->eval(in)) {
      char buffer[32];
      // Sixteen padded digits make equal bits give equal text; with the prefix and the ending zero
      // that is 23 bytes of the 32.
      std::snprintf(buffer, sizeof buffer, "value:%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*value)));
      got = buffer;
    } else {
      got = value.error() == Fault::NonFinite ? "fault:NonFinite" : "fault:ClampBounds";
    }
    ASSERT_EQ(got, expected) << text;
    ++cases;
  }
  // An empty or shortened output file would pass the loop unnoticed without this count.
  EXPECT_EQ(cases, 4000u);
}

}  // namespace
