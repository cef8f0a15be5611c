// The evaluator runs a shortened program; it must agree with the parsed one
// bit for bit, faults included, on hostile inputs too.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "instrument/src/expr.h"

namespace {

using namespace vorn_instrument::expr;

TEST(ExprProgram, ShortenedProgramAgreesWithTheParsedOne) {
  // Constants stand left, right or on neither side of an operator, since each operand order may be
  // shortened differently. 1 / (v - v) has no finite result for any v, and clamp(1, v, key) has
  // crossed bounds once v is above key.
  const char* const texts[] = {
      "v + 2", "2 + v", "v - 2", "2 - v", "v * 2", "2 * v", "v / 2", "2 / v", "min(v, 0)", "min(0, v)",
      "max(v, 0)", "max(0, v)", "pow(v, 2)", "pow(2, v)", "v + key", "v - key", "key / v", "min(v, key)",
      "max(key, v)", "pow(v, key)", "(v * 3 + key) / (2 - v)", "0 - (v * key)", "clamp(v, key, 2) + 1",
      "lerp(0.2, 1, v) / 3", "3 * (1 + key_hash * 0.001)", "(rand - 0.5) * 4", "-v * 2", "f32(v) - 1",
      "exp(v) * log(key)", "min(hz * 8, sr / 2)", "1 / (v - v)", "clamp(1, v, key) * (v * 1e308)"};
  // 2 * 1e308 overflows and 5e-324 / 2 rounds to zero, so finite inputs reach both ends of the
  // range too.
  const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 1e308, -1e308, 5e-324,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  const Scope scope{{}, (1u << builtin_count) - 1};
  std::size_t compared = 0;
  for (const char* text : texts) {
    const auto e = Expr::parse(text, scope);
    ASSERT_TRUE(e.has_value()) << text;
    for (const double a : specials) {
      for (const double b : specials) {
        // v gets a while the other inputs all share b, so "v - key" meets all 144 ordered pairs.
        Inputs in{};
        in.fill(b);
        in[0] = a;
        const auto fast = e->eval(in);
        const auto plain = run_program(e->ops(), in);
        ASSERT_EQ(fast.has_value(), plain.has_value()) << text << " at " << a << ", " << b;
        if (fast) {
          // 0.0 == -0.0 holds for doubles, so comparing values would miss a lost sign; the bit
          // patterns differ.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(*fast), std::bit_cast<std::uint64_t>(*plain)) << text;
        } else {
          EXPECT_EQ(fast.error(), plain.error()) << text;
        }
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, std::size(texts) * std::size(specials) * std::size(specials));
}

}  // namespace
