/*
 * Pins the tables that link source types, families, engine kinds and display names. One test goes
 * from the source type's text to a family; the other goes from family to kind and back, and counts
 * its rows against the totals in the code under test.
 */
#include "instrument/src/compile/family.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string_view>
#include <vector>

namespace vorn_instrument {
namespace {

using compile::Family;
using compile::Kind;

// A source named percussion belongs to the tonewheel family; the percussion family comes from
// drum_kit. Oscillator, noise and an empty name settle no family.
TEST(Family, FromSourceType) {
  const std::pair<std::string_view, std::optional<Family>> cases[] = {
      {"modal", Family::Modal},         {"bowed", Family::Modal},         {"partials", Family::Modal},
      {"samples", Family::Sampled},     {"percussion", Family::Tonewheel}, {"drawbars", Family::Tonewheel},
      {"fm", Family::Tine},             {"string", Family::Strings},      {"resonator_piano", Family::Resonator},
      {"drum_kit", Family::Percussion}, {"oscillator", std::nullopt},     {"noise", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [type, family] : cases) EXPECT_EQ(compile::family_of(type), family) << type;
}

// Each family with its name (what reports and tool answers show) and the
// engine kinds its voices play as, the first being the one it reports.
TEST(Family, TableWithKindsAndNames) {
  struct Case {
    Family family;
    std::string_view name;
    std::vector<Kind> kinds;
  };
  const Case cases[] = {{Family::Modal, "modal", {Kind::Modal, Kind::Partials, Kind::Bowed}},
                        {Family::Sampled, "sampled", {Kind::Piano}},
                        {Family::Tonewheel, "tonewheel", {Kind::Organ}},
                        {Family::Tine, "tine", {Kind::Rhodes}},
                        {Family::Strings, "strings", {Kind::Ice}},
                        {Family::Resonator, "resonator", {Kind::ResonatorPiano}},
                        {Family::Percussion, "percussion", {Kind::Percussion}}};
  std::size_t kinds = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(compile::family_name(c.family), c.name);
    // The first kind in a row is the one the family maps to, so the order inside the braces
    // matters.
    EXPECT_EQ(compile::kind_of(c.family), c.kinds.front()) << c.name;
    for (const Kind kind : c.kinds) {
      EXPECT_EQ(compile::family_of(kind), c.family) << c.name;
      EXPECT_EQ(compile::family_name(kind), c.name);
      ++kinds;
    }
  }
  // The rows hold 3 + 6 = 9 kinds. A kind added to the engine's count without a row here fails,
  // and the next line does the same for families.
  EXPECT_EQ(kinds, vorn_dsp::family::count);
  EXPECT_EQ(std::size(cases), compile::family_count);
}

}  // namespace
}  // namespace vorn_instrument
