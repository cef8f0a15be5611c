/*
 * Checks that doubles print as shortest round-trip digits in plain notation, without an exponent
 * at any magnitude. A fixed table pins the edge cases, and a few thousand generated values are
 * then compared with the answers of an external Python script.
 */
#include "base/src/decimal_text.h"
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

using vorn_base::format_decimal;

TEST(DecimalText, PlainShortestForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {16.0, "16"},
      {-16.0, "-16"},
      {0.001, "0.001"},
      {16.5, "16.5"},
      {1e-7, "0.0000001"},
      {1e22, "10000000000000000000000"},
      // Shortest digits then zeros, not the exact binary value 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {547.6310000000001, "547.6310000000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {2147483648.0, "2147483648"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing text rather than numbers lets NaN sit in the table and tells -0 from 0.
  for (const auto& c : cases) EXPECT_EQ(format_decimal(c.value), c.text);
  const std::string tiny = format_decimal(5e-324);
  // "0." takes 2 characters, then come 323 zeros and the single digit 5.
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
  EXPECT_EQ(tiny.substr(tiny.size() - 2), "05");
  // The largest double is about 1.8e308, so it has 309 digits before the point.
  EXPECT_EQ(format_decimal(std::numeric_limits<double>::max()).size(), 309u);
}

// Python's repr expanded by its decimal module is the reference.
TEST(DecimalText, AgreesWithThePythonOracle) {
  const std::filesystem::path root = std::filesystem::path(VORN_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  const std::filesystem::path script = root / "tools" / "decimal_oracle.py";

  std::vector<double> values = {16.0, -16.0, 0.001, 16.5, 1e-7, 1e22, 547.6310000000001, 5e-324, 1e308};
  // A fixed seed makes a reported value number point to the same value on the next run.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  // A round adds two or three values, so the list ends with 3000 to 3002.
  while (values.size() < 3000) {
    const std::uint64_t bits = rng();
    const double any = std::bit_cast<double>(bits);
    // Random bits reach the whole exponent range, subnormals included; infinities and NaN are left
    // to the table above.
    if (std::isfinite(any)) values.push_back(any);
    // Random bits seldom land near everyday sizes, so this adds magnitudes around 1e-40 to 1e41.
    values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    // Gives numbers with at most three decimals: 1.2345678 becomes 1234568 / 1000, or 1234.568.
    values.push_back(std::round(mantissa(rng) * 1e6) / 1000.0);
  }
  const std::vector<std::string> answers = vorn_base_test::oracle_answers("/usr/bin/python3", script, "decimal_oracle", values);
  // A failed script run answers with an empty list, which has to stop the test before the loop
  // indexes it.
  ASSERT_EQ(answers.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(format_decimal(values[i]), answers[i]) << "value #" << i;
}

}  // namespace
