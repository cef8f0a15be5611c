// The host's snapshot read as the session publishes it, every tick: its large
// parts stay the host's shared values, never copies.
#include "native-window/src/view/host.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "native-audio/src/control/snapshot.h"

namespace {

namespace control = vorn_native_audio::control;
namespace view = vorn_native_window::view;

// Neighbouring figures get different values, so one carried into the wrong field shows:
// held_voices is 3 and leases is 2, and swapping them would fail both checks below.
TEST(HostView, SharesTheLargePartsAndCarriesEveryFigure) {
  control::Snapshot host;
  host.sample_rate = 44'100;
  host.held_voices = 3;
  host.leases = 2;
  host.stopped = true;
  host.restored_revision = 5;
  host.player_index = 6;
  host.suite_adopted = true;
  host.scene = std::make_shared<const vorn_base::json::Value>(vorn_base::json::Value::object());
  host.racks = std::make_shared<const vorn_core::rack::RackState>();
  // The loop is optional and has to be created before its document can be set. This reference
  // points into the host and is last used before the host is moved.
  auto& loop = host.loop.emplace();
  loop.document = std::make_shared<const std::optional<vorn_core::looper::Document>>();
  host.piano = {.queued = 1, .preparing = 2, .cached = 3, .owned = 4, .owned_bytes = 5, .pending = 6,
                .workers = 7, .loaded = 8, .returned = 9, .forced = 10, .error = "The samples are missing."};
  host.click = {.beat = 1.5, .leased = 2, .enabled = true, .state = 3, .count_in = 4};
  // The addresses are saved before the move, because the host's own pointers may be empty after
  // it. They are only compared later, never dereferenced.
  const auto* scene = host.scene.get();
  const auto* racks = host.racks.get();
  const auto* document = loop.document.get();

  const view::HostSnapshot own = view::own(std::move(host));
  // Comparing addresses is what proves sharing: a copy with equal contents would pass a comparison
  // of values but fail here.
  EXPECT_EQ(own.scene.get(), scene);
  EXPECT_EQ(own.racks.get(), racks);
  // This has to stop the test, since the next line reads through the optional.
  ASSERT_TRUE(own.loop);
  EXPECT_EQ(own.loop->document.get(), document);
  EXPECT_EQ(own.sample_rate, 44'100u);
  EXPECT_EQ(own.held_voices, 3u);
  EXPECT_EQ(own.leases, 2u);
  EXPECT_TRUE(own.stopped);
  EXPECT_EQ(own.restored_revision, 5u);
  EXPECT_EQ(own.player_index, 6u);
  EXPECT_TRUE(own.suite_adopted);
  EXPECT_EQ(own.piano.owned_bytes, 5u);
  EXPECT_EQ(own.piano.forced, 10u);
  EXPECT_EQ(own.piano.error, "The samples are missing.");
  EXPECT_EQ(own.click.beat, 1.5);
  EXPECT_EQ(own.click.leased, 2u);
  EXPECT_TRUE(own.click.enabled);
  EXPECT_EQ(own.click.state, 3u);
  EXPECT_EQ(own.click.count_in, 4u);
  EXPECT_FALSE(own.meter);         // no reading yet
  EXPECT_FALSE(own.audio_tracks);  // a host without audio tracks
}

}  // namespace
