// Every shipped instrument with what its file must say, and the compiled
// instrument of one, for the tests that read them and those that play them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_instrument::test {

using compile::Kind;

// One row of expectations. The rows below fill it by position, so a member that is added or moved
// means editing every row.
struct Shipped {
  std::string_view group, id, name;
  Kind family;
  int gm;
  // Empty where the licence is that of the sample set, which is then searched for by name instead
  // of compared whole.
  std::string_view license;
  // Empty means the document should name no author, except in the builtin group, where the tests
  // don't compare it.
  std::optional<std::string_view> author;
  bool player_macros;  // pad_x, pad_y, k1, k2, k3
  bool sections;       // attitude and environment
};

// Compared whole with the licence in the compiled metadata, so a change of wording in a document
// has to be made here too.
constexpr std::string_view built_in = "VORN built-in", stock = "VORN stock instrument",
                           signature_licence = "VORN signature instrument", kit_licence = "Synthesized by VORN (no recordings)";
constexpr std::optional<std::string_view> vorn = "VORN";

// The sampled pianos name the sample set's own licence.
inline bool names_the_set(std::string_view licence) { return licence.find("salamander-grand") != std::string_view::npos; }

// The group is both the directory of the file and the key to its lookup, and the id is the file
// name without .json. Ids must be unique across groups, since compiled() stops at the first match.
// The suite rows stand in the order of their positions, from vorn-piano at 0 to vorn-star-saw at
// 10.
inline const Shipped shipped[] = {
    {"builtin", "glass", "Glass", Kind::Modal, 8, built_in, std::nullopt, false, false},
    {"builtin", "wurlitzer", "Wurlitzer", Kind::Modal, 5, built_in, std::nullopt, false, false},
    {"builtin", "vibraphone", "Vibraphone", Kind::Modal, 11, built_in, std::nullopt, false, false},
    {"builtin", "waves", "Waves", Kind::Modal, 89, built_in, std::nullopt, false, false},
    {"builtin", "ice", "Ice", Kind::Ice, 49, built_in, std::nullopt, false, false},
    {"builtin", "rhodes", "Rhodes", Kind::Rhodes, 4, built_in, std::nullopt, false, false},
    {"builtin", "organ", "Organ", Kind::Organ, 16, built_in, std::nullopt, false, false},
    {"builtin", "piano", "Grand piano", Kind::Piano, 0, "", std::nullopt, false, false},
    {"builtin", "lofi", "Felt", Kind::Piano, 0, "", std::nullopt, false, false},
    {"suite", "vorn-piano", "Piano", Kind::ResonatorPiano, 0, stock, vorn, true, true},
    {"suite", "vorn-phase-77", "Phase 77", Kind::Rhodes, 4, stock, std::nullopt, false, true},
    {"suite", "vorn-electric-piano", "Electric piano", Kind::Rhodes, 4, stock, vorn, true, true},
    {"suite", "vorn-organ", "Organ", Kind::Organ, 16, stock, vorn, true, true},
    {"suite", "vorn-clav", "Clav", Kind::Modal, 7, stock, vorn, true, true},
    {"suite", "vorn-bells", "Bells", Kind::Modal, 11, stock, vorn, true, true},
    {"suite", "vorn-waves", "Waves", Kind::Modal, 89, stock, vorn, true, true},
    {"suite", "vorn-bass", "Bass", Kind::Modal, 33, stock, vorn, true, true},
    {"suite", "vorn-synth", "Analog synth", Kind::Modal, 81, stock, vorn, true, true},
    {"suite", "vorn-strings", "Strings", Kind::Modal, 48, stock, vorn, true, true},
    {"suite", "vorn-star-saw", "Star Saw", Kind::Modal, 81, "GPL-3.0-or-later", vorn, true, true},
    {"signature", "funk-clav", "Funk Clav", Kind::Modal, 7, signature_licence, vorn, false, true},
    {"signature", "soul-suitcase", "Soul Suitcase", Kind::Rhodes, 4, signature_licence, vorn, false, true},
    {"signature", "bedroom-felt", "Bedroom Felt", Kind::Piano, 0, "", vorn, false, true},
    {"signature", "dream-glass", "Dream Glass", Kind::Modal, 88, signature_licence, vorn, false, true},
    {"kit", "vorn-kit-basement", "Basement", Kind::Percussion, 0, kit_licence, vorn, false, true},
    {"kit", "vorn-kit-boom", "Boom", Kind::Percussion, 0, kit_licence, vorn, false, true},
    {"kit", "vorn-kit-tight", "Tight", Kind::Percussion, 0, kit_licence, vorn, false, true},
    {"kit", "vorn-kit-dust", "Dust", Kind::Percussion, 0, kit_licence, vorn, false, true},
};

// Picks the lookup by group. Whatever is not one of the three named groups goes to the kits, so a
// misspelt group in a row shows up as a missing text.
inline std::optional<std::string_view> text_of(const Shipped& s) {
  if (s.group == "builtin") return bundled(s.id);
  if (s.group == "suite") return suite::suite(s.id);
  if (s.group == "signature") return signature(s.id);
  return kits::kit(s.id);
}

// Compiles afresh on each call and hands the result over by value. gtest's ASSERT macros can't be
// used in a function that returns a value, so a failure is recorded with EXPECT and an empty
// instrument is returned; the calling test keeps running and may report further failures that
// follow from the first.
inline compile::CompiledInstrument compiled(std::string_view id) {
  for (const Shipped& s : shipped) {
    if (s.id != id) continue;
    auto ci = compile::compile(*text_of(s));
    EXPECT_TRUE(ci) << id << ": " << (ci ? "" : ci.error().text());
    return ci ? std::move(*ci) : compile::CompiledInstrument{};
  }
  // An id missing from the table is a failure in itself, so a typo in a test can't pass as an
  // empty instrument.
  ADD_FAILURE() << "no shipped instrument " << id;
  return {};
}

// The note the listening renders play.
inline vorn_dsp::VoiceParams shipped_note(double key, double velocity) {
  vorn_dsp::VoiceParams p;
  // Filled by position, key first and velocity second. The other values are fixed, so two notes
  // made here differ only in those two.
  p = {key, velocity, 0.0, 0.7, 1.0, 1.0, 0.016};
  return p;
}

}  // namespace vorn_instrument::test
