/*
 * Checks the exact error texts of the strict JSON readers, both for single values and for the
 * fields of a struct. Fields collects errors while its members are read and settles at the end
 * which one to report, so the cases depend on a field's state and not just on call order.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/src/strict/strict.h"

namespace strict = vorn_core::strict;
namespace json = vorn_base::json;

TEST(Strict, NamesWhatItReceived) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("x")", "string \"x\""}, {"256", "integer `256`"},   {"-3", "integer `-3`"},
      {"2.5", "floating point `2.5`"}, {"true", "boolean `true`"}, {"null", "null"},
      {"[1]", "sequence"},        {"{}", "map"}};
  // The parse result is dereferenced unchecked, so each document here must be valid JSON.
  for (const auto& [doc, want] : cases) EXPECT_EQ(strict::received(*json::parse(doc)), want) << doc;
}

TEST(Strict, UnknownVariantListsTheNames) {
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  // The wording depends on the count: one name stands alone, two are joined by "or", three become
  // a list.
  EXPECT_EQ(strict::unknown_variant("x", std::span(three).first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(strict::unknown_variant("x", std::span(three).first(2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(strict::unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  // A received name is cut to 80 characters in the message.
  EXPECT_EQ(strict::unknown_field(std::string(1000, 'k'), std::span(three).first(1)),
            "unknown field `" + std::string(80, 'k') + "`, expected `a`");
  // A number is read as an index into the names: 3 is one past the end, 2 selects the last.
  EXPECT_EQ(strict::variant(*json::parse("3"), three).error(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(strict::variant(*json::parse("2"), three), 2u);
}

TEST(Strict, FieldsReportInSerdeOrder) {
  constexpr std::array<std::string_view, 3> names{"x", "y", "z"};
  // A present field's error comes before a missing field, whatever the order.
  const auto one = *json::parse(R"({"z":"no"})");
  strict::Fields f(one, names, "struct P");
  f.required<std::uint8_t>(0, strict::u8);
  f.required<std::uint8_t>(1, strict::u8);
  f.required<std::uint8_t>(2, strict::u8);
  EXPECT_EQ(f.error(), "invalid type: string \"no\", expected u8");
  const auto two = *json::parse(R"({"z":1})");
  strict::Fields g(two, names, "struct P");
  g.required<std::uint8_t>(0, strict::u8);
  g.required<std::uint8_t>(1, strict::u8);
  g.required<std::uint8_t>(2, strict::u8);
  // With z valid, the first missing field in declaration order is named.
  EXPECT_EQ(g.error(), "missing field `x`");
  const auto four = *json::parse(R"([1,2,3,4])");
  strict::Fields h(four, names, "struct P");
  // An array is taken by position, and its excess length is already an error before any field is
  // read.
  EXPECT_EQ(h.error(), "invalid length 4, expected 3 elements in sequence");
}
