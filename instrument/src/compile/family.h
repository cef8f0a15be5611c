// The compiler's voice families and the engine kinds they play as: one row
// per family, in the family's order, saying its name (lower case, as reports
// and tool answers show it), which first-source types choose it, and the
// engine kinds its voices are. The modal planner plans the partials and bowed
// voices too, so its row holds three kinds; the first kind of a row is the
// one a compiled instrument of the family reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/src/invariant.h"
#include "dsp/engine/src/family.h"

namespace vorn_instrument::compile {

using vorn_dsp::family::Kind;

enum class Family : std::uint8_t { Modal, Sampled, Tonewheel, Tine, Strings, Resonator, Percussion };
inline constexpr std::size_t family_count = static_cast<std::size_t>(Family::Percussion) + 1;

struct FamilyRow {
  Family family;
  std::string_view name;
  std::array<std::string_view, 3> source_types;  // empty past the last
  std::array<Kind, 3> kinds;
  std::size_t kind_count;
};

inline constexpr std::array<FamilyRow, family_count> families{{
    {Family::Modal, "modal", {"modal", "bowed", "partials"}, {Kind::Modal, Kind::Partials, Kind::Bowed}, 3},
    {Family::Sampled, "sampled", {"samples"}, {Kind::Piano}, 1},
    {Family::Tonewheel, "tonewheel", {"drawbars", "percussion"}, {Kind::Organ}, 1},
    {Family::Tine, "tine", {"fm"}, {Kind::Rhodes}, 1},
    {Family::Strings, "strings", {"string"}, {Kind::Ice}, 1},
    {Family::Resonator, "resonator", {"resonator_piano"}, {Kind::ResonatorPiano}, 1},
    {Family::Percussion, "percussion", {"drum_kit"}, {Kind::Percussion}, 1},
}};

// Rows in family order, and every engine kind in exactly one row.
constexpr bool families_well_formed() noexcept {
  std::array<std::size_t, vorn_dsp::family::count> seen{};
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (static_cast<std::size_t>(families[i].family) != i) return false;
    if (families[i].kind_count == 0 || families[i].kind_count > families[i].kinds.size()) return false;
    for (std::size_t k = 0; k < families[i].kind_count; ++k) ++seen[static_cast<std::size_t>(families[i].kinds[k])];
  }
  for (const std::size_t n : seen) {
    if (n != 1) return false;
  }
  return true;
}
static_assert(families_well_formed(), "the families list themselves in order and hold every kind once");

// The family of a voice whose first source has this type.
constexpr std::optional<Family> family_of(std::string_view source_type) noexcept {
  for (const FamilyRow& row : families) {
    for (const std::string_view type : row.source_types) {
      if (!type.empty() && type == source_type) return row.family;
    }
  }
  return std::nullopt;
}

// The family whose voices play as this engine kind.
constexpr Family family_of(Kind kind) noexcept {
  for (const FamilyRow& row : families) {
    for (std::size_t k = 0; k < row.kind_count; ++k) {
      if (row.kinds[k] == kind) return row.family;
    }
  }
  VORN_UNREACHABLE("every kind has a family");
}

// The engine kind a compiled instrument of this family reports.
constexpr Kind kind_of(Family family) noexcept { return families[static_cast<std::size_t>(family)].kinds[0]; }

// "modal", "sampled", "tonewheel", "tine", "strings", "resonator", "percussion".
constexpr std::string_view family_name(Family family) noexcept {
  return families[static_cast<std::size_t>(family)].name;
}
constexpr std::string_view family_name(Kind kind) noexcept { return family_name(family_of(kind)); }

}  // namespace vorn_instrument::compile
