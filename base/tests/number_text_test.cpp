/*
 * Checks number_text in two ways. A fixed table pins the spelling of chosen doubles, and a bulk
 * test collects at least 100000 more, has a Node script spell them, and compares the answers one
 * by one. The table needs nothing outside the process, while the bulk test needs node and the
 * script under tools.
 */
#include "base/src/number_text.h"
#include "base/tests/double_oracle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using vorn_base::number_text;

TEST(NumberText, ScriptForms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  // The switch to exponent form is pinned from both sides: 1e20 is written out in full but 1e21 is
  // not, and 1e-6 is written out but 1e-7 is not. Negative zero loses its sign.
  const Case cases[] = {
      {1e21, "1e+21"},
      {123.456, "123.456"},
      {-0.0, "0"},
      {0.0, "0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {100.0, "100"},
      {4.0, "4"},
      {-1.0, "-1"},
      {-1.25e300, "-1.25e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

// The script engine itself is the reference.
TEST(NumberText, AgreesWithNode) {
  const std::filesystem::path root = std::filesystem::path(VORN_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  const std::filesystem::path script = root / "tools" / "number_text_oracle.js";

  std::vector<double> values;
  // The range runs past both ends of double, so 1e-330 gives zero and 1e310 gives infinity.
  for (int e = -330; e <= 310; ++e) {
    values.push_back(std::pow(10.0, e));
    values.push_back(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  }
  std::mt19937_64 rng(20261228);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-25, 25);
  while (values.size() < 100000) {
    // Raw random bits reach every exponent, including subnormals; NaN and infinity patterns are
    // dropped.
    const double any = std::bit_cast<double>(rng());
    if (std::isfinite(any)) values.push_back(any);
    values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    values.push_back(std::round(mantissa(rng) * 1e4));
  }
  const std::vector<std::string> answers = vorn_base_test::oracle_answers("node", script, "number_text_oracle", values);
  // Must stop here on a mismatch, since the loop below indexes answers by the size of values.
  ASSERT_EQ(answers.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(number_text(values[i]), answers[i]) << "value #" << i;
}

}  // namespace
