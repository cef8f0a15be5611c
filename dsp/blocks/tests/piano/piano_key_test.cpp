/*
 * Checks which root and layer pairs count as a valid key, how a key prints, and which sample
 * tokens are well formed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "dsp/blocks/src/piano/key.h"
#include "dsp/blocks/src/piano/resources.h"

using vorn_dsp::piano::Key;

TEST(PianoKey, Validity) {
  struct Case { int root, layer; bool valid; };
  // Root 0 takes any layer; the other accepted roots here lie at 21 plus a multiple of three, so
  // 24 passes and 22 fails.
  const Case cases[] = {
      {0, 0, true}, {0, 99, true}, {21, 3, true}, {108, 15, true}, {24, 7, true},
      {22, 3, false}, {20, 3, false}, {111, 3, false}, {21, 4, false}, {21, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Key::valid(static_cast<std::uint8_t>(c.root), static_cast<std::uint8_t>(c.layer)), c.valid)
        << c.root << "/" << c.layer;
  }
  std::ostringstream out;
  out << Key{21, 3};
  EXPECT_EQ(out.str(), "Key { root: 21, layer: 3 }");
  EXPECT_TRUE((vorn_dsp::piano::resources::SampleToken{1, 256}.well_formed()));
  EXPECT_FALSE((vorn_dsp::piano::resources::SampleToken{0, 1}.well_formed()));
  EXPECT_FALSE((vorn_dsp::piano::resources::SampleToken{1, 257}.well_formed()));
}
