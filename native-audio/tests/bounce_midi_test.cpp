/*
 * Checks that `kit_name` gives a shipped kit's own name and, for an unknown id, that of the kit
 * `kit_for` falls back to.
 */
#include "native-audio/src/bounce/midi.h"

#include <gtest/gtest.h>

#include "sound-core/src/drums.h"

namespace {

using vorn_native_audio::bounce::midi::kit_name;
namespace drums = vorn_sound_core::drums;

std::string shipped_name(std::string_view id) {
  for (const auto& k : drums::kits()) {
    if (k.id == id) return k.name;
  }
  // An empty name means no such kit; the test asserts against it first.
  return {};
}

TEST(KitName, ShippedKitGivesItsNameAndAnUnknownIdTheDefaultKits) {
  const std::string dust = shipped_name("vorn-kit-dust");
  ASSERT_FALSE(dust.empty());
  EXPECT_EQ(kit_name("vorn-kit-dust"), dust);
  EXPECT_EQ(kit_name("no-such-kit"), shipped_name(drums::kit_for("no-such-kit")));
  EXPECT_NE(kit_name("no-such-kit"), "Drums");
}

}  // namespace
