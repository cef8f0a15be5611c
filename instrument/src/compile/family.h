// The compiler's names for the engine's voice families: one row per family
// kind, saying which planner plans its voices (the name a user reads, in
// reports and tool answers) and which first-source types choose it. The
// modal planner plans the partials and bowed voices too, so those rows carry
// its name and the modal row its source types.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "dsp/engine/src/family.h"

namespace vorn_instrument::compile {

using vorn_dsp::family::Kind;

struct FamilyName {
  Kind kind;
  std::string_view name;
  std::array<std::string_view, 3> source_types;  // empty past the last
};

inline constexpr std::array<FamilyName, vorn_dsp::family::count> family_names{{
    {Kind::Percussion, "percussion", {"drum_kit"}},
    {Kind::ResonatorPiano, "resonator", {"resonator_piano"}},
    {Kind::Piano, "sampled", {"samples"}},
    {Kind::Rhodes, "tine", {"fm"}},
    {Kind::Ice, "strings", {"string"}},
    {Kind::Organ, "tonewheel", {"drawbars", "percussion"}},
    {Kind::Partials, "modal", {}},
    {Kind::Bowed, "modal", {}},
    {Kind::Modal, "modal", {"modal", "bowed", "partials"}},
}};

constexpr bool names_in_kind_order() noexcept {
  for (std::size_t i = 0; i < family_names.size(); ++i) {
    if (static_cast<std::size_t>(family_names[i].kind) != i) return false;
  }
  return true;
}
static_assert(names_in_kind_order(), "the family names list the kinds in order");

// The family of a voice whose first source has this type.
constexpr std::optional<Kind> family_of(std::string_view source_type) noexcept {
  for (const FamilyName& row : family_names) {
    for (const std::string_view type : row.source_types) {
      if (!type.empty() && type == source_type) return row.kind;
    }
  }
  return std::nullopt;
}

// "modal", "sampled", "tonewheel", "tine", "strings", "resonator", "percussion".
constexpr std::string_view family_name(Kind kind) noexcept {
  return family_names[static_cast<std::size_t>(kind)].name;
}

}  // namespace vorn_instrument::compile
