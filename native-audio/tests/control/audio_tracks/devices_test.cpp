/*
 * Runs the input side of the audio tracks against a fake host: which devices are listed, what a
 * failed choice leaves behind, and which tracks hear the live input. Devices are added to the host
 * before the tracks are made, and arming then opens an input. Results are read back from the
 * device list, the notice and the atomic monitor routes.
 */
#include <string>

#include "native-audio/tests/control/audio_tracks/rig.h"

namespace {

using namespace vorn_test::audio_tracks;
using vorn_test::FakeInputSpec;
namespace layer = vorn_platform::audio_input;

FakeInputSpec device(std::string id, std::string name = "Device") {
  FakeInputSpec s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.config = mono48k();
  return s;
}

TEST(AudioTracksDevices, TheListKeepsInputsWithUsableIdsUpToTheFirst128) {
  Rig rig;
  FakeInputSpec out_only = device("fake:speaker");
  // An output-only device is skipped without using up one of the 128 places.
  out_only.supports_input = false;
  rig.host->add(out_only);
  rig.host->add(device("fake:" + std::string(1'020, 'a')));  // 1,025 bytes
  rig.host->add(device(""));
  FakeInputSpec no_config = device("fake:quiet", "Quiet");
  // A device whose default config cannot be read is still listed, with no channel count.
  no_config.config = std::unexpected(std::string("no"));
  rig.host->add(no_config);
  for (int i = 0; i < 130; ++i) rig.host->add(device("fake:" + std::to_string(i)));
  rig.host->set_default("fake:3");
  auto& t = rig.make();
  t.refresh_devices();
  const auto& list = t.devices();
  // 128 inputs counted: the long and the empty id among them, not listed.
  ASSERT_EQ(list.size(), 126u);
  EXPECT_EQ(list[0], (at::InputDevice{"fake:quiet", "Quiet", std::nullopt, false}));
  EXPECT_EQ(list[1].channels, std::optional<std::uint16_t>(1));
  // The long id, the empty id and "fake:quiet" use three of the 128 places. That leaves 125 for
  // the numbered devices, 0 to 124.
  EXPECT_EQ(list.back().id, "fake:124") << "the 129th input was listed";
  int defaults = 0;
  for (const auto& d : list) defaults += d.system_default ? 1 : 0;
  EXPECT_EQ(defaults, 1);
  // "fake:quiet" sits at index 0, so "fake:3" is at index 4.
  EXPECT_TRUE(list[4].system_default);

  // A failed listing empties the list instead of keeping the old one.
  rig.host->fail_listing("Broken");
  t.refresh_devices();
  EXPECT_TRUE(t.devices().empty());
  EXPECT_EQ(t.input_error(), "List audio inputs: Broken");
}

TEST(AudioTracksDevices, ADeviceThatFailsToOpenLeavesThePreviousChoiceAndShowsWhy) {
  Rig rig;
  rig.host->add(device("fake:a", "A"));
  FakeInputSpec b = device("fake:b", "B");
  // B is listed like any other device, but its 7,000 Hz default format is refused when it is
  // opened.
  b.config = layer::DefaultConfig{2, 7'000, layer::SampleFormat::F32, {}};
  rig.host->add(b);
  auto& t = rig.make();
  ASSERT_TRUE(t.arm(true));
  ASSERT_TRUE(t.input_open());
  // select_device succeeds even though B does not open. The failure shows in the notice, while the
  // choice stays unset and A is open again.
  ASSERT_TRUE(t.select_device("fake:b"));
  EXPECT_EQ(t.device(), std::nullopt);
  EXPECT_TRUE(t.input_open());
  EXPECT_EQ(t.input_name(), "A");
  EXPECT_EQ(t.notice(), (at::Notice{at::Notice::Kind::Message, std::string(at::text::format_unsupported), {}}));

  // An id from outside that names no listed device never opens one.
  const auto builds = rig.host->builds().size();
  ASSERT_TRUE(t.select_device("file:'x.raw'"));
  EXPECT_EQ(t.notice().text, at::text::no_input);
  EXPECT_EQ(rig.host->builds().size(), builds + 1) << "only the old device opened again";

  // An empty or overlong id is Refused, unlike the plain Message that a failed open leaves.
  for (const std::string& bad : {std::string(), std::string(1'025, 'x')}) {
    ASSERT_TRUE(t.select_device(bad));
    EXPECT_EQ(t.notice(), (at::Notice{at::Notice::Kind::Refused, std::string(at::text::device_unavailable), {}}));
  }
  ASSERT_TRUE(t.select_device("fake:a"));
  EXPECT_EQ(t.device(), "fake:a");
  EXPECT_EQ(t.input_name(), "A");
}

TEST(AudioTracksDevices, RoutesFollowAudioTracksMonitorHearingAndSource) {
  Rig rig;
  rig.host->add(device("fake:a"));
  auto& t = rig.make();
  namespace w = vorn_native_audio::audio_input::writer;
  ASSERT_TRUE(t.set_audio_input(0, w::Stereo{}, true));
  ASSERT_TRUE(t.set_audio_input(1, w::Mono{1}, true));
  ASSERT_TRUE(t.set_audio_input(2, w::Mono{0}, true));
  ASSERT_TRUE(t.set_audio_input(3, w::Mono{0}, false));
  // Tracks 4 and 5 are not audio tracks, so their routes stay 0 even though they are heard.
  const std::array<bool, 6> audio{true, true, true, true, false, false};
  const auto routes = [&] {
    std::array<int, 6> r{};
    for (std::size_t i = 0; i < 6; ++i) r[i] = t.monitor_routes()[i].load();
    return r;
  };
  t.follow(audio, {true, true, true, true, true, true}, 0, false);
  EXPECT_EQ(routes(), (std::array<int, 6>{0, 0, 0, 0, 0, 0})) << "routes while no input is open";
  ASSERT_TRUE(t.arm(true));
  // A route has one bit per channel of the pair: Stereo is 3, Mono{1} is 2 and Mono{0} is 1. Track
  // 3 has its monitor off, so it gets 0.
  EXPECT_EQ(routes(), (std::array<int, 6>{3, 2, 1, 0, 0, 0}));
  EXPECT_TRUE(t.input().monitoring.load());
  // Track 0 soloed: the others are not heard.
  t.follow(audio, {true, false, false, false, false, false}, 0, false);
  EXPECT_EQ(routes(), (std::array<int, 6>{3, 0, 0, 0, 0, 0}));
  const auto revision = t.revision();
  // Only the last flag differs from the call before. follow returns true and raises the revision
  // for that change, and returns false when the same state is repeated.
  EXPECT_TRUE(t.follow(audio, {true, false, false, false, false, false}, 0, true));
  EXPECT_GT(t.revision(), revision);
  EXPECT_FALSE(t.follow(audio, {true, false, false, false, false, false}, 0, true));

  ASSERT_TRUE(t.set_input_pair(0, 6));
  EXPECT_EQ(t.input().channel.load(), 6u) << "the captured pair follows the selected track";
  EXPECT_EQ(t.set_input_pair(0, 64).error(), at::text::invalid_channels);
  // Tracks run from 0 to 5, so track 6 is refused with the same text as a bad channel.
  EXPECT_EQ(t.set_input_pair(6, 0).error(), at::text::invalid_channels);

  // Reading the list also empties it, so a second call right after returns nothing.
  EXPECT_EQ(t.unrouted(), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(t.unrouted().empty());
  // Closing clears the routes and the monitoring flag, though the tracks' own monitor settings
  // were not touched.
  t.close();
  EXPECT_EQ(routes(), (std::array<int, 6>{0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(t.input().monitoring.load());
}

}  // namespace
