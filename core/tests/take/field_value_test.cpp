/*
 * Pins down how a field value acts as a truth value, under two kinds of equality, on copying and
 * as debug text, and then how UTF-16 text is written out as UTF-8 bytes. The truthiness and
 * encoding tests walk tables of input and expected result, and a failed truthiness row prints its
 * value through text_form. The tests share no state, so each can run alone.
 */
#include "core/src/take/field_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/store/wire.h"

using vorn_core::store::strict_equal;
using vorn_core::store::wire_text;
using vorn_core::take::FieldValue;
using vorn_core::take::HostReference;
using vorn_core::take::Member;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Keeps the members in the order given, and the equality test depends on that because order
// counts.
FieldValue obj(std::vector<std::pair<std::string, FieldValue>> members) {
  FieldValue::Object o;
  for (auto& [k, v] : members) o.push_back(Member{k, v});
  return FieldValue(std::move(o));
}

TEST(FieldValue, Truthiness) {
  const std::pair<FieldValue, bool> cases[] = {
      {FieldValue(), false},
      {FieldValue::null(), false},
      {FieldValue(true), true},
      {FieldValue(false), false},
      {FieldValue(-0.0), false},
      {FieldValue(nan), false},
      {FieldValue(0.5), true},
      {FieldValue::text(""), false},
      {FieldValue(FieldValue::Text(1, u'\0')), true},
      {FieldValue(FieldValue::List{}), true},
      {FieldValue(FieldValue::Object{}), true},
      {FieldValue(HostReference{3, false}), false},
      {FieldValue(HostReference{3, true}), true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(v.truthy(), want) << text_form(v);
}

TEST(FieldValue, StructuralAndStrictEquality) {
  EXPECT_NE(FieldValue(nan), FieldValue(nan));
  EXPECT_FALSE(strict_equal(FieldValue(nan), FieldValue(nan)));
  EXPECT_EQ(FieldValue(0.0), FieldValue(-0.0));
  const FieldValue a(HostReference{7, true});
  const FieldValue b(HostReference{7, false});
  EXPECT_NE(a, b);
  // Strict equality of two bare references looks at the id alone: both carry 7, so the differing
  // truthy flag does not matter.
  EXPECT_TRUE(strict_equal(a, b));
  // Inside a list references compare structurally again.
  EXPECT_FALSE(strict_equal(FieldValue(FieldValue::List{a}), FieldValue(FieldValue::List{b})));
  const FieldValue ab = obj({{"a", FieldValue(1.0)}, {"b", FieldValue(2.0)}});
  const FieldValue ba = obj({{"b", FieldValue(2.0)}, {"a", FieldValue(1.0)}});
  EXPECT_NE(ab, ba);
  // The same members in another order are unequal under both comparisons, so objects compare as
  // ordered lists of members.
  EXPECT_FALSE(strict_equal(ab, ba));
  EXPECT_EQ(ab, obj({{"a", FieldValue(1.0)}, {"b", FieldValue(2.0)}}));
  EXPECT_NE(FieldValue(60.0), FieldValue::text("60"));
  EXPECT_NE(FieldValue(), FieldValue::null());
}

TEST(FieldValue, CopiesAreDeep) {
  FieldValue list(FieldValue::List{FieldValue::text("x")});
  FieldValue copy = list;
  // Writes through the copy's own list. If the two values shared storage, the original's first
  // item would change too.
  std::get<FieldValue::List>(copy.kind())[0] = FieldValue(1.0);
  EXPECT_EQ(std::get<FieldValue::List>(list.kind())[0], FieldValue::text("x"));
}

TEST(FieldValue, TextFormNamesTheKindAndPayload) {
  EXPECT_EQ(text_form(FieldValue()), "Undefined");
  EXPECT_EQ(text_form(FieldValue(60.0)), "Number(60.0)");
  // Text prints as its UTF-16 units in decimal, so the characters 6 and 0 appear as 54 and 48 and
  // cannot be confused with Number(60.0).
  EXPECT_EQ(text_form(FieldValue::text("60")), "Text([54, 48])");
  EXPECT_EQ(text_form(FieldValue(HostReference{1, true})), "Reference(HostReference { id: 1, truthy: true })");
  EXPECT_EQ(text_form(obj({{"a", FieldValue::null()}, {"b", FieldValue(FieldValue::List{FieldValue(false)})}})),
            "Object([(\"a\", Null), (\"b\", List([Bool(false)]))])");
}

TEST(WireText, EscapesTheMarkAndLoneSurrogates) {
  // U+FDD0, bytes EF B7 90, is the escape mark. A real one is written as the mark and "e", a lone
  // surrogate as the mark, "u" and four hex digits. D83D before "x" counts as lone because no low
  // surrogate follows it. The expected strings are split after \x90 since a hex escape would
  // otherwise swallow a following "e".
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac"},
      {std::u16string(1, char16_t(0xFDD0)), "\xef\xb7\x90" "e"},
      {std::u16string(1, char16_t(0xDC00)), "\xef\xb7\x90" "udc00"},
      {std::u16string{char16_t(0xD83D), u'x'}, "\xef\xb7\x90" "ud83dx"},
      {std::u16string(1, char16_t(0xD83D)), "\xef\xb7\x90" "ud83d"},
  };
  for (const auto& [units, want] : cases) EXPECT_EQ(wire_text(units), want);
  // A character outside the BMP: two units, and back to its own four bytes.
  const FieldValue face = FieldValue::text("\xf0\x9f\x98\x80");
  ASSERT_EQ(face.as_text()->size(), 2u);
  EXPECT_EQ(wire_text(*face.as_text()), "\xf0\x9f\x98\x80");
}

}  // namespace
