#include "instrument/src/compile/family.h"

#include <gtest/gtest.h>

#include <utility>

namespace vorn_instrument {
namespace {

using compile::Kind;

TEST(Family, FromSourceType) {
  EXPECT_EQ(compile::family_of("modal"), Kind::Modal);
  EXPECT_EQ(compile::family_of("bowed"), Kind::Modal);
  EXPECT_EQ(compile::family_of("partials"), Kind::Modal);
  EXPECT_EQ(compile::family_of("samples"), Kind::Piano);
  EXPECT_EQ(compile::family_of("percussion"), Kind::Organ);
  EXPECT_EQ(compile::family_of("drawbars"), Kind::Organ);
  EXPECT_EQ(compile::family_of("fm"), Kind::Rhodes);
  EXPECT_EQ(compile::family_of("string"), Kind::Ice);
  EXPECT_EQ(compile::family_of("resonator_piano"), Kind::ResonatorPiano);
  EXPECT_EQ(compile::family_of("drum_kit"), Kind::Percussion);
  EXPECT_FALSE(compile::family_of("oscillator").has_value());
  EXPECT_FALSE(compile::family_of("noise").has_value());
  EXPECT_FALSE(compile::family_of("").has_value());
}

// The names reports and tool answers show.
TEST(Family, Names) {
  const std::pair<Kind, const char*> names[] = {
      {Kind::Modal, "modal"},       {Kind::Partials, "modal"},        {Kind::Bowed, "modal"},
      {Kind::Piano, "sampled"},     {Kind::Organ, "tonewheel"},       {Kind::Rhodes, "tine"},
      {Kind::Ice, "strings"},       {Kind::ResonatorPiano, "resonator"}, {Kind::Percussion, "percussion"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(compile::family_name(kind), name);
}

}  // namespace
}  // namespace vorn_instrument
