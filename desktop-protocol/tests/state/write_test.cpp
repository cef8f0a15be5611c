/*
 * Checks how the writers spell floats and doubles, and that a float's text reads back to the same
 * bits.
 */
#include "desktop-protocol/src/state/write.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;

TEST(Number32, ShortestFloatDigitsThatReadBackToTheSameBits) {
  struct Case {
    float value;
    const char* text;  // numpy's float32 shortest digits, in the writers' layout
  };
  // 16777217 has no float of its own and is already 16777216 when the writer gets it, so the
  // expected text is the rounded number.
  const std::vector<Case> cases{
      {0.1f, "0.1"},   {1e-45f, "1e-45"},           {FLT_MAX, "3.4028235e38"}, {16777217.0f, "16777216.0"},
      {-0.0f, "-0.0"}, {1.0f / 3.0f, "0.33333334"},
  };
  for (const Case& c : cases) {
    std::string text;
    json::TextWriter out(text);
    out.number32(c.value);
    EXPECT_EQ(text, c.text);
    json::ValueWriter value;
    value.number32(c.value);
    const json::Value v = value.take();
    EXPECT_EQ(json::dump(v), text);
    const auto back = json::as_f64(*json::parse(text));
    ASSERT_TRUE(back);
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(*back)), std::bit_cast<std::uint32_t>(c.value)) << text;
  }
}

TEST(Number64, PythonReprDigitsAndNullWhenNotFinite) {
  std::string text;
  json::TextWriter out(text);
  out.begin_array();
  // HUGE_VAL is infinity. It and the float NaN after it each keep their place in the array as
  // null.
  for (const double d : {1.0 / 3.0, 1e20, 1.5e-7, 0.1, HUGE_VAL}) write::scalar(out, d);
  write::scalar(out, std::numeric_limits<float>::quiet_NaN());
  out.end_array();
  EXPECT_EQ(text, "[0.3333333333333333,1e20,1.5e-7,0.1,null,null]");
}

}  // namespace
}  // namespace vorn_desktop_protocol
