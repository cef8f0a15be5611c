/*
 * Checks how a song's mix, meaning its instrument sounds, organ settings and scene, is applied to
 * a host, edited and opened with a song. The host counts settings changes, scene changes, opened
 * scenes and mix edits separately, and the tests compare these counts before and after each call.
 * Opening a song takes the loop and settings revisions the caller last saw, so each open must pass
 * current ones.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace sm = vorn_core::song_mix;
namespace ms = vorn_core::music_settings;
using vorn_dsp::instrument::Instrument;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// A scene object whose compact text is exactly `bytes` long.
json::Value scene_of(std::size_t bytes, char fill = 'x') {
  json::Value scene = json::Value::object();
  // The text around the fill takes 8 characters, so a scene of 65536 bytes holds 65528 fill
  // characters; the size asked for must be at least 8.
  scene["a"] = std::string(bytes - 8, fill);  // {"a":"…"}
  EXPECT_EQ(json::dump(scene).size(), bytes);
  return scene;
}

// Starts from the host's own mix, so that applying the result changes just the two sounds set
// here.
sm::SongMix mix_of(const Host& host) {
  sm::SongMix mix = host.song_mix();
  mix.sounds.insert_or_assign("organ", ms::Sound{0.02, 0.5, 1.0, 0.7, 0.1});
  mix.sounds.insert_or_assign("piano", ms::Sound{0.01, 0.9, 1.2, 0.6, 0.3});
  return mix;
}

TEST(SongMix, AMissingInstrumentLosesItsStoredSoundOnce) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  sm::SongMix mix = mix_of(host);
  ASSERT_TRUE(host.apply_song_mix(mix).has_value());
  ASSERT_TRUE(host.instruments().stored_sounds[static_cast<std::size_t>(Instrument::Organ)].has_value());
  const std::uint64_t revision = host.settings_revision();
  mix.sounds.erase("organ");
  ASSERT_TRUE(host.apply_song_mix(mix).has_value());
  EXPECT_FALSE(host.instruments().stored_sounds[static_cast<std::size_t>(Instrument::Organ)].has_value());
  EXPECT_TRUE(host.instruments().stored_sounds[static_cast<std::size_t>(Instrument::Piano)].has_value());
  // Dropping the organ's sound is one change of the settings, so one application raises the
  // revision by one.
  EXPECT_EQ(host.settings_revision(), revision + 1);
  // A catalog id is never one of the song's own instruments.
  EXPECT_TRUE(host.instruments().custom_sounds.empty());
  // The stored sounds read back out as they went in.
  EXPECT_EQ(host.song_mix().sounds.at("piano"), mix.sounds.at("piano"));
  EXPECT_FALSE(host.song_mix().sounds.contains("organ"));
}

TEST(SongMix, TheSameMixTwiceMovesTheSettingsOnceAndTheSceneEachTime) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  sm::SongMix mix = mix_of(host);
  mix.scene = json::Value{{"view", "mixer"}};
  const std::uint64_t settings = host.settings_revision();
  // The first pass stores the two sounds and raises the settings revision by one. The second finds
  // them equal and leaves it there, while the scene counts follow the pass number, 1 and then 2,
  // although the scene is the same.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(host.apply_song_mix(mix).has_value());
    EXPECT_EQ(host.settings_revision(), settings + 1);
    EXPECT_EQ(host.scene_revision(), n);
    EXPECT_EQ(host.scenes_opened(), n);
  }
  ASSERT_NE(host.scene(), nullptr);
  EXPECT_EQ(*host.scene(), *mix.scene);
  EXPECT_EQ(host.song_mix().scene, mix.scene);
  // Without a scene the current one stays.
  mix.scene.reset();
  // A mix without a scene neither clears the current scene nor counts as a scene change, so the
  // revision stays at 2.
  ASSERT_TRUE(host.apply_song_mix(mix).has_value());
  EXPECT_EQ(host.scene_revision(), 2u);
  EXPECT_NE(host.scene(), nullptr);
}

TEST(SongMix, ASceneAloneMovesOnlyItsRevisionAndIsBounded) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.set_song_scene(json::Value{{"view", "loop"}}).has_value());
  EXPECT_EQ(host.scene_revision(), 1u);
  ASSERT_TRUE(host.set_song_scene(json::Value{{"view", "loop"}}).has_value());
  EXPECT_EQ(host.scene_revision(), 1u) << "an equal scene changes nothing";
  // Taken before the scene is replaced, so the check below can tell a new scene object from a
  // change to the old one.
  const auto kept = host.scene();

  // 65536 bytes of compact text is the largest scene accepted; the list below starts with one byte
  // more.
  const json::Value largest = scene_of(65536);
  ASSERT_TRUE(host.set_song_scene(largest).has_value());
  EXPECT_EQ(host.scene_revision(), 2u);
  // Setting a scene directly raises the scene revision but not the count of opened scenes, which
  // applying a mix does raise.
  EXPECT_EQ(host.scenes_opened(), 0u);
  EXPECT_EQ(*kept, (json::Value{{"view", "loop"}})) << "a reader's scene is never changed in place";

  // Beside the scene that is too long, a number, an array and null are refused: a scene must be an
  // object, and null does not clear it.
  for (const json::Value& bad : {scene_of(65537), json::Value(3), json::Value::array(), json::Value(nullptr)}) {
    auto refused = host.set_song_scene(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid scene.");
  }
  EXPECT_EQ(host.scene_revision(), 2u);
  EXPECT_EQ(*host.scene(), largest);

  // Through the song's edit wrapper a scene counts as an edit of the mix.
  const std::uint64_t edits = host.song_mix_edits();
  ASSERT_TRUE(host.edit_song_mix(song_mix::Scene{json::Value{{"view", "drums"}}}).has_value());
  // Only an edit that changes the scene is counted, so sending the same one again leaves the count
  // at one more than before.
  EXPECT_EQ(host.song_mix_edits(), edits + 1);
  ASSERT_TRUE(host.edit_song_mix(song_mix::Scene{json::Value{{"view", "drums"}}}).has_value());
  EXPECT_EQ(host.song_mix_edits(), edits + 1);
}

// One layer with a single note, and lists of six entries because a loop has six tracks.
lp::Document song() {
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
  return lp::Document(std::move(loop));
}

TEST(SongMix, ASongOpensWithItsSavedMix) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // A loop has to be loaded first, because the open below names the revision of the music it
  // replaces.
  ASSERT_TRUE(host.loop_command(lp::Command::Load{song(), {}}).has_value());
  sm::SongMix saved = mix_of(host);
  saved.organ.registration = "jazz";
  saved.scene = json::Value{{"view", "song"}};
  const std::uint64_t revision = host.loop()->snapshot->revision;
  auto opened = host.open_song_document(song(), saved.to_value(), revision, host.settings_revision(), 100);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(opened->notice);
  EXPECT_EQ(opened->settings_revision, host.settings_revision());
  EXPECT_EQ(host.organ().registration, "jazz");
  EXPECT_EQ(host.scenes_opened(), 1u);
  // Stored instrument sounds keep their envelope; their volume is the session's.
  EXPECT_EQ(host.song_mix().sounds.at("piano").release, saved.sounds.at("piano").release);
  EXPECT_EQ(host.song_mix().sounds.at("piano").attack, saved.sounds.at("piano").attack);

  // An unreadable mix opens the song with the session's mix, silently.
  auto plain = host.open_song_document(std::nullopt, json::Value(7), opened->revision, opened->settings_revision, 100);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->notice);
  EXPECT_EQ(host.organ().registration, "jazz");

  // A refused open reads no mix at all.
  auto stale = host.open_song_document(song(), saved.to_value(), plain->revision + 3, plain->settings_revision, 100);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "The music changed while this arrangement was preparing. Open it again.");
}

TEST(SongMix, ASongOpenedWithARefusedMixSaysSo) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.loop_command(lp::Command::Load{song(), {}}).has_value());
  const sm::SongMix saved = mix_of(host);
  // The sounds are written but the revision that announces them cannot rise.
  host.set_settings_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  // The open itself succeeds even though its mix fails. The error of the mix travels in the
  // notice, and the song's one note is there to play.
  auto opened = host.open_song_document(song(), saved.to_value(), host.loop()->snapshot->revision,
                                        host.settings_revision(), 100);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(opened->notice.has_value()) << "a half-applied mix played unannounced";
  EXPECT_EQ(*opened->notice, "Native settings revision exhausted.");
  EXPECT_EQ(opened->settings_revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(host.loop()->snapshot->notes->size(), 1u) << "the song stays open";
}

}  // namespace
}  // namespace vorn_native_audio::control
