/*
 * Checks the list of sample kinds against a fixed order of names, then the contents of a few
 * entries, and separately when a compiled chain reports an environment. Position matters
 * throughout: later checks pick entries by index, so a kind inserted or moved in the catalog means
 * updating the names, the count and those indices together.
 */
#include "instrument/src/chain/sample_kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "instrument/src/chain/builder.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using chain::Field;

TEST(SampleKinds, EveryKindOnceInCatalogOrder) {
  const char* names[] = {"eq",        "dynamic_eq", "compressor", "limiter",         "saturation", "tape",
                         "noise_floor", "reverb",   "impulse",    "delay",           "chorus",     "width",
                         "gain",      "envelope_filter", "rotary", "motion",         "drawbars",   "motor",
                         "soundboard", "string_resonance", "tremolo", "transient",   "scanner",    "plate",
                         "phaser",    "flanger",    "spring",     "amp",             "crush"};
  const chain::SampleKinds kinds = chain::sample_kinds();
  // Asserted so that the loop below cannot index past the 29 names.
  ASSERT_EQ(kinds.size(), 29u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].first, names[i]);
    // The name is the catalog's, so each entry's kind sits at its own place.
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].second.id()), i) << names[i];
    EXPECT_EQ(kinds[i].second.name(), names[i]);
    EXPECT_FALSE(kinds[i].second.params().empty()) << names[i];
  }
  // Entries 0 and 1 are eq and dynamic_eq. A banded row is keyed as its name plus "#0", so it
  // stays distinct from an unbanded row of the same name.
  for (std::size_t banded : {0u, 1u}) {
    std::set<std::string> seen;
    for (const auto& row : kinds[banded].second.params()) {
      EXPECT_TRUE(seen.insert(std::string(row.name) + (row.band ? "#" + std::to_string(*row.band) : "")).second);
      if (row.band) {
        EXPECT_EQ(*row.band, 0u);
      }
    }
    EXPECT_EQ(kinds[banded].second.bands(), 1u);
  }
  // Index 8 is impulse in the names above; std::get throws if that entry holds another kind.
  const auto& impulse = std::get<vorn_dsp::chain::Kind::Impulse>(kinds[8].second.config).impulse;
  ASSERT_TRUE(impulse);
  EXPECT_EQ(impulse->left, std::vector<float>{1.0f});
  EXPECT_FALSE(impulse->right);
  EXPECT_EQ(impulse->rate, 48000.0);
  // Fresh values on every call.
  EXPECT_NE(std::get<vorn_dsp::chain::Kind::Impulse>(chain::sample_kinds()[8].second.config).impulse, impulse);
}

TEST(CompiledChain, HasEnvironmentOnlyWithAnEnvironmentPart) {
  chain::CompiledChain c;
  EXPECT_FALSE(c.has_environment());
  chain::FieldInfo part;
  // The vector stores a copy, so changing part below leaves this first entry as it was and the
  // environment part is found in second place.
  c.fields.push_back(part);
  EXPECT_FALSE(c.has_environment());
  part.field = Field::Environment;
  c.fields.push_back(part);
  EXPECT_TRUE(c.has_environment());
}

}  // namespace
