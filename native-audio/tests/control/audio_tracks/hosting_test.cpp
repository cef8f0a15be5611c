#include "native-audio/src/control/host.h"

#include "native-audio/tests/control/audio_tracks/rig.h"
#include "test-support/src/host/rig.h"

namespace {

namespace at = vorn_native_audio::control::audio_tracks;

vorn_native_audio::render::TrackPort port_of(vorn_test::audio_tracks::Rig& r) {
  return {std::move(r.clips.control), std::move(r.rings.processor), std::move(r.rings.record), r.rings.shared,
          r.routes, r.anchor};
}

TEST(AudioTracksHosting, OnlyAHostWithALooperTakesAudioTracksAndOnlyOnce) {
  auto finite = vorn_test::host::make({.interactive = false, .capture = true, .capture_seconds = 1.0, .instruments = std::nullopt});
  ASSERT_TRUE(finite) << finite.error();
  EXPECT_EQ(finite->host->audio_tracks().error(), at::text::not_available_here);
  vorn_test::audio_tracks::Rig unused;
  EXPECT_EQ(finite->host->attach_audio_tracks(port_of(unused), unused.host).error(), at::text::one_interactive_host);

  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  vorn_test::audio_tracks::Rig parts;
  parts.host->add(vorn_test::FakeInputSpec{});
  ASSERT_TRUE(rig->host->attach_audio_tracks(port_of(parts), parts.host));
  auto tracks = rig->host->audio_tracks();
  ASSERT_TRUE(tracks) << tracks.error();
  vorn_test::audio_tracks::Rig again;
  EXPECT_EQ(rig->host->attach_audio_tracks(port_of(again), again.host).error(), at::text::one_interactive_host);
  // The tick reaches the audio tracks, and the stop finishes them and closes the input.
  const auto ticks = (*tracks)->ticks();
  ASSERT_TRUE(rig->host->pump(rig->host->now()));
  EXPECT_EQ((*tracks)->ticks(), ticks + 1);
  (*tracks)->follow({true, false, false, false, false, false}, {true, true, true, true, true, true}, 0, false);
  ASSERT_TRUE((*tracks)->arm(true));
  ASSERT_TRUE((*tracks)->input_open()) << (*tracks)->input_error().value_or("");
  (void)rig->host->stop("test");
  EXPECT_FALSE((*tracks)->input_open());
  EXPECT_TRUE((*tracks)->processor_at_hand());
}

}  // namespace
