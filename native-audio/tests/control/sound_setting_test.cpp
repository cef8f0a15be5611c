// The host's default sound: what reaches the mixer, what raises the revision.
#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

// Feeds one host a chain of sound settings and compares its command count and settings revision
// before and after each. Every step starts from the sound the last one stored, so the order
// matters. The two refusals at the end differ: an invalid release is not stored, while an
// exhausted revision still leaves the new values in place.
TEST(HostSound, OnlyVolumeAndReverbReachTheMixerAndOnlyAChangeRaisesTheRevision) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made) << made.error();
  Host& host = *made->host;
  struct Case {
    const char* what;
    SoundSettings sound;
    bool mixer;
    bool raises;
  };
  // Each sound builds on the one before, so a row differs from the stored sound in one field at
  // most: "volume" changes 0.4 alone and expects one command and one revision step.
  SoundSettings attack = default_sound;
  attack.attack = 0.5;
  SoundSettings louder = attack;
  louder.volume = 0.4;
  for (const Case& c : {Case{"the same", default_sound, false, false}, Case{"attack", attack, false, true},
                        Case{"volume", louder, true, true}, Case{"volume again", louder, false, false}}) {
    SCOPED_TRACE(c.what);
    const std::uint64_t sent = host.commands_sent();
    const std::uint64_t revision = host.settings_revision();
    ASSERT_TRUE(host.set_sound(c.sound));
    EXPECT_EQ(host.commands_sent(), sent + (c.mixer ? 1 : 0));
    EXPECT_EQ(host.settings_revision(), revision + (c.raises ? 1 : 0));
    EXPECT_EQ(host.sound().volume, c.sound.volume);
  }

  SoundSettings short_release = default_sound;
  short_release.release = 0.04;
  EXPECT_EQ(host.set_sound(short_release).error(), "Invalid instrument sound settings.");
  EXPECT_EQ(host.sound().release, louder.release);

  // At the maximum the counter has no next value, and going from 0.4 back to the default volume is
  // a change that needs one.
  host.set_settings_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(host.set_sound(default_sound).error(), "Native settings revision exhausted.");
  EXPECT_EQ(host.sound().volume, default_sound.volume) << "the new values stay stored";
}

}  // namespace
}  // namespace vorn_native_audio::control
