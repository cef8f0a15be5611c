/*
 * Exercises a table of held keys, each with a value and a ticket number, through both its command
 * form, apply(), and the direct press() and release() calls. Entries stay in press order and
 * tickets come from a counter that moves on for new keys. A press of a held key swaps the value
 * and keeps place and ticket; releasing first makes it a new key again. The tests also fix how
 * awkward keys compare: NaN, negative zero and values of mixed type.
 */
#include "core/src/held_notes/held_notes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using vorn_core::held_notes::Exhausted;
using vorn_core::held_notes::HeldNotes;
using vorn_core::take::FieldValue;
using vorn_core::take::HostReference;

namespace {

using Pitches = HeldNotes<double, std::string>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> keys(const Pitches& t) {
  std::vector<double> out;
  for (const auto& e : t.entries()) out.push_back(e.key);
  return out;
}

TEST(HeldNotes, RepressReplacesInPlaceAndKeepsTheTicket) {
  Pitches t;
  auto first = t.apply(Pitches::PressKey{60, "a"});
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Pitches::Pressed>(*first).ticket, 1u);
  auto again = t.apply(Pitches::PressKey{60, "b"});
  // std::get throws if the variant holds another alternative, so this line also checks that the
  // second press was reported as a replacement.
  const auto& replaced = std::get<Pitches::Replaced>(*again);
  EXPECT_EQ(replaced.value, "a");
  EXPECT_EQ(replaced.ticket, 1u);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(*t.get(60), "b");
}

TEST(HeldNotes, ReleaseClosesTheGapAndRepressGetsAFreshTicket) {
  Pitches t;
  for (double k : {60.0, 62.0, 64.0}) ASSERT_TRUE(t.press(k, "v"));
  EXPECT_EQ(t.released(Pitches::ReleaseKey{62}), "v");
  auto p = t.press(62, "w");
  // Three tickets are already used, so 62 comes back with 4 and moves to the end. That keeps the
  // entries sorted by ticket.
  EXPECT_EQ(p->ticket, 4u);
  EXPECT_EQ(keys(t), (std::vector<double>{60, 64, 62}));
  EXPECT_GT(t.entries()[2].ticket, t.entries()[1].ticket);
  // Releasing a key that is not held is no error: apply() reports Missing and released() gives an
  // empty optional.
  EXPECT_TRUE(std::holds_alternative<Pitches::Missing>(*t.apply(Pitches::ReleaseKey{63})));
  EXPECT_EQ(t.released(Pitches::ReleaseKey{63}), std::nullopt);
}

TEST(HeldNotes, NegativeZeroAndNaNKeys) {
  Pitches t;
  ASSERT_TRUE(t.press(-0.0, "z"));
  EXPECT_FALSE(std::signbit(t.entries()[0].key));
  EXPECT_EQ(t.release(0.0), "z");
  ASSERT_TRUE(t.press(0.0, "z"));
  EXPECT_EQ(t.release(-0.0), "z");

  ASSERT_TRUE(t.press(nan, "n1"));
  // NaN must match itself here, which plain == would deny; otherwise a NaN key could not be
  // released.
  EXPECT_EQ(t.press(nan, "n2")->replaced, "n1");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.release(nan), "n2");
  EXPECT_TRUE(t.empty());
}

TEST(HeldNotes, DynamicValueKeysCompareStrictly) {
  HeldNotes<FieldValue, FieldValue> t;
  ASSERT_TRUE(t.press(FieldValue(60.0), FieldValue(1.0)));
  // The text "60" and the number 60 are different keys, so nothing is replaced.
  EXPECT_FALSE(t.press(FieldValue::text("60"), FieldValue(2.0))->replaced);
  ASSERT_TRUE(t.press(FieldValue(HostReference{9, true}), FieldValue(3.0)));
  // Two references with the same number are one key even when their flags differ.
  EXPECT_EQ(t.press(FieldValue(HostReference{9, false}), FieldValue(4.0))->replaced, FieldValue(3.0));
  ASSERT_TRUE(t.press(FieldValue(std::numeric_limits<double>::quiet_NaN()), FieldValue(5.0)));
  EXPECT_TRUE(t.release(FieldValue(std::numeric_limits<double>::quiet_NaN())));
  ASSERT_TRUE(t.press(FieldValue(-0.0), FieldValue(6.0)));
  EXPECT_FALSE(std::signbit(*t.entries().back().key.as_number()));
  EXPECT_EQ(t.size(), 4u);  // 60, the text "60", the reference, 0
}

TEST(HeldNotes, ClearKeepsTheCounter) {
  Pitches t;
  for (double k : {1.0, 2.0, 3.0}) ASSERT_TRUE(t.press(k, std::to_string(int(k))));
  auto cleared = t.apply(Pitches::ClearAll{});
  EXPECT_EQ(std::get<Pitches::Cleared>(*cleared).values, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(t.empty());
  // Clearing empties the entries but not the counter, so after tickets 1 to 3 the next press gets
  // 4.
  EXPECT_EQ(t.press(9, "x")->ticket, 4u);
}

TEST(HeldNotes, ExhaustedOnlyForANewKeyAtTheTop) {
  // Starts the counter one below the top, leaving a single ticket to hand out.
  auto t = Pitches::after_ticket(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(t.press(60, "a")->ticket, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(t.press(60, "b")->replaced, "a");  // a re-press needs no ticket
  EXPECT_EQ(t.press(61, "c").error(), Exhausted{});
  // The refused press leaves the table as it was.
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(*t.get(60), "b");
}

}  // namespace
