/*
 * Tests how saved music settings reach a host, and when they no longer may. Restoring applies the
 * settings and records the current revision as the baseline, until a note has been played.
 * Initializing applies them only if no loop is loaded, but records the baseline either way. A
 * separate check keeps the standalone defaults equal to what a new host holds.
 */
#include "native-audio/src/control/music_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace ms = vorn_core::music_settings;
using vorn_dsp::instrument::Instrument;
using vorn_test::host::Rig;

// An interactive host whose looper has published its first state.
Rig published_rig() {
  // One Tick is enough to give the host a looper with a publication. The tests of restoring and
  // initializing start from that state.
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  Rig rig = std::move(*made);
  auto ticked = rig.host->loop_command(lp::Command::Tick{});
  EXPECT_TRUE(ticked.has_value()) << (ticked ? "" : ticked.error());
  EXPECT_TRUE(rig.host->loop() && rig.host->loop()->publication);
  return rig;
}

// The current sound and the one saved under "rhodes" differ in every field but the last two's
// closeness, so mixing them up would show.
ms::MusicSettings stored() {
  ms::MusicSettings s;
  s.instrument = "rhodes";
  s.bpm = 96;
  s.count_in = 2;
  s.accompaniment_volume = 1.2;
  s.sound = ms::Sound{0.02, 0.5, 1.1, 0.7, 0.3};
  s.sounds["rhodes"] = ms::Sound{0.03, 0.6, 1.0, 0.6, 0.25};
  return s;
}

TEST(MusicSettingsDefaults, AreWhatAFreshHostHolds) {
  // The tool server reads a song's preferences over these without building
  // a host: they must not drift from the host's own starting values.
  for (const bool interactive : {true, false}) {
    vorn_test::host::Options options;
    options.interactive = interactive;
    auto made = vorn_test::host::make(options);
    ASSERT_TRUE(made.has_value()) << made.error();
    // Merging an empty object changes no setting and gives the whole set as JSON, so one text
    // comparison covers all of it.
    const auto fresh = made->host->music_settings().merge(vorn_base::json::Value::object());
    const auto computed = music_settings::defaults().merge(vorn_base::json::Value::object());
    ASSERT_TRUE(fresh.has_value() && computed.has_value());
    EXPECT_EQ(vorn_base::json::dump(*computed), vorn_base::json::dump(*fresh)) << "interactive " << interactive;
  }
}

TEST(MusicSettingsRestore, AppliesEverySettingAndTheSameSettingsAgainChangeNothing) {
  Rig rig = published_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.restore_music_settings(stored()).has_value());
  const ms::MusicSettings taken = host.music_settings();
  EXPECT_EQ(taken.instrument, "rhodes");
  EXPECT_EQ(taken.bpm, 96.0);
  EXPECT_EQ(taken.count_in, 2);
  EXPECT_EQ(taken.accompaniment_volume, 1.2);
  EXPECT_EQ(taken.sound, stored().sound);
  ASSERT_EQ(taken.sounds.size(), 1u);
  EXPECT_EQ(taken.sounds.at("rhodes"), stored().sounds.at("rhodes"));
  EXPECT_TRUE(taken.loop_playback);
  EXPECT_EQ(host.instruments().carry_sound_to_suite, true);
  // The baseline equals the revision right after a restore, so the restore itself does not count
  // as a later change.
  EXPECT_EQ(host.settings_baseline(), host.settings_revision());

  // Restoring equal settings must leave the revision alone.
  const std::uint64_t revision = host.settings_revision();
  ASSERT_TRUE(host.restore_music_settings(stored()).has_value());
  EXPECT_EQ(host.settings_revision(), revision);
}

TEST(MusicSettingsRestore, RefusalsInTheirOrder) {
  Rig rig = published_rig();
  Host& host = *rig.host;
  ms::MusicSettings saved_instrument = stored();
  saved_instrument.instrument = "vorn-piano";
  // Only built-in ids pass the settings' own check, so a saved instrument is refused there.
  EXPECT_EQ(host.restore_music_settings(saved_instrument).error(), music_settings::invalid);
  // The mixer has five tracks, where the loops here have six.
  ms::MusicSettings five_tracks = stored();
  five_tracks.mixer = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(5));
  EXPECT_EQ(host.restore_music_settings(five_tracks).error(), music_settings::invalid);
  ms::MusicSettings bad = stored();
  bad.bpm = -1;
  EXPECT_EQ(host.restore_music_settings(bad).error(), music_settings::invalid);
  // None of the three refusals recorded a baseline, so the host still counts as not restored.
  EXPECT_FALSE(host.settings_baseline());

  // One note, even ended, closes the window for good.
  ASSERT_TRUE(host.player_on(60, 0.5).has_value());
  ASSERT_TRUE(host.player_off(60).has_value());
  ASSERT_TRUE(rig.play(1.0));
  // These settings were accepted in the test above, so the refusal comes from the played note and
  // not from their content.
  EXPECT_EQ(host.restore_music_settings(stored()).error(), music_settings::restore_closed);
}

TEST(MusicSettingsRestore, APianoWarmsTheRecordedSamplesOnlyWhileTheyAreAllowed) {
  {
    Rig rig = published_rig();
    ms::MusicSettings piano = stored();
    piano.instrument = "piano";
    ASSERT_TRUE(rig.host->restore_music_settings(piano).has_value());
    EXPECT_TRUE(rig.host->piano()->warmed);
  }
  // EXPECT_EXIT runs the block in a child process, so the switch to synthesized pianos cannot
  // reach the other tests in this one. Exit code 0 means that the restore succeeded and the piano
  // was not warmed.
  EXPECT_EXIT(
      {
        instrument_host::synthesized_pianos_only();
        Rig rig = published_rig();
        ms::MusicSettings piano = stored();
        piano.instrument = "piano";
        const bool ok = rig.host->restore_music_settings(piano).has_value() && !rig.host->piano()->warmed;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MusicSettingsInitialize, ALoadedLoopKeepsItsSettingsAndOnlyRecordsTheBaseline) {
  Rig rig = published_rig();
  Host& host = *rig.host;
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, 60, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Read after the load, so that what the loop brought with it is what must survive.
  const ms::MusicSettings before = host.music_settings();
  ASSERT_TRUE(host.initialize_music_settings(stored()).has_value());
  EXPECT_EQ(host.settings_baseline(), host.settings_revision());
  EXPECT_EQ(host.music_settings().instrument, before.instrument);
  EXPECT_EQ(host.music_settings().bpm, before.bpm);
  // Once recorded, later preferences are dropped.
  ASSERT_TRUE(host.initialize_music_settings(stored()).has_value());
  EXPECT_EQ(host.music_settings().instrument, before.instrument);
}

TEST(MusicSettingsInitialize, WithoutALoopTheyApplyAndAClosedHostRefuses) {
  Rig rig = published_rig();
  ASSERT_TRUE(rig.host->initialize_music_settings(stored()).has_value());
  EXPECT_EQ(rig.host->music_settings().instrument, "rhodes");
  // Initializing leaves this flag off, whereas a restore turns it on.
  EXPECT_FALSE(rig.host->instruments().carry_sound_to_suite);

  Rig closed = published_rig();
  // Stopping closes the session, and settings that were accepted above are now refused with
  // session_closed.
  ASSERT_TRUE(closed.host->stop("stopped").has_value());
  EXPECT_EQ(closed.host->initialize_music_settings(stored()).error(), session_closed);
}

}  // namespace
}  // namespace vorn_native_audio::control
