/*
 * Checks how a host runs work that is due now or later. Each test builds a rig, hands the host
 * pending callbacks and reads what they did from the MIDI output, the visual channel or the map of
 * callbacks still waiting. Time moves only when the rig renders, and a waiting callback runs when
 * due is then called with the host's time, so the tests render first and call due after.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace mo = midi_output;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// The 3 and the 2 come back as the pad and the voice of the visual hit in the muted channel test.
pending::DrumHit hit(double pitch, double velocity = 0.5) { return {pitch, velocity, 3, 2, std::nullopt, std::nullopt}; }

TEST(HostScheduling, ACallbackWithoutATimeRunsBeforeSchedulingReturns) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  host.set_midi_out(true);
  ASSERT_TRUE(host.schedule_owned(std::nullopt, hit(36), "drums").has_value());
  const auto on = host.next_midi_out();
  ASSERT_TRUE(on.has_value());
  // Velocity 0.5 leaves as MIDI velocity 64, and the last value is the id that the matching
  // note-off and the drum light carry too.
  EXPECT_EQ(std::get<mo::NoteOn>(*on), (mo::NoteOn{9, 36, 64, 0x8000'0001u}));
  // Only the light's end is left, 0.12 s on, owned by the drum lights.
  ASSERT_EQ(host.scheduled().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pending::DrumLightOff>(host.scheduled().begin()->second));
  // At 0.11 s the light's end is not yet due; at 0.12 s it is, so the due time itself counts as
  // reached.
  rig.render_to(0.11);
  ASSERT_TRUE(host.due(host.now()).has_value());
  EXPECT_EQ(host.scheduled().size(), 1u);
  rig.render_to(0.12);
  ASSERT_TRUE(host.due(host.now()).has_value());
  EXPECT_TRUE(host.scheduled().empty());
  EXPECT_EQ(host.next_midi_out(), (mo::MidiOutEvent{mo::NoteOff{36, true, 0x8000'0001u}}));
}

TEST(HostScheduling, CancellingAnOwnerWithdrawsOnlyItsCallbacksAndLeavesTheQueueUsable) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.schedule(5.0, pending::ReleaseLater{60, vorn_core::note_bus::Owner::demo(), 5.0}).has_value());
  ASSERT_TRUE(host.schedule(6.0, pending::PressLater{61, 0.5, vorn_core::note_bus::Owner::player(), std::nullopt})
                  .has_value());
  ASSERT_TRUE(host.schedule(7.0, pending::ChordNoteOff{4, 62, 0.0}).has_value());
  ASSERT_TRUE(host.schedule(8.0, pending::DrumLightOff{36, 1}).has_value());
  ASSERT_TRUE(host.cancel_source("demo", host.now()).has_value());
  EXPECT_EQ(host.scheduled().size(), 3u);
  ASSERT_TRUE(host.cancel_source("drum-lights", host.now()).has_value());
  ASSERT_EQ(host.scheduled().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<pending::PressLater>(host.scheduled().begin()->second));
  EXPECT_TRUE(std::holds_alternative<pending::ChordNoteOff>(host.scheduled().rbegin()->second));
  // The queue takes and gives again after a cancellation.
  ASSERT_TRUE(host.schedule(0.0, pending::DrumLightOff{38, 2}).has_value());
  // Time 0.0 has already been reached, so the new callback ran inside schedule and the two older
  // ones are still the only ones waiting.
  EXPECT_EQ(host.scheduled().size(), 2u);
}

TEST(HostScheduling, TheLastIdIsRefused) {
  Rig rig = rig_of();
  // With the counter at its largest value the next id would wrap to zero, so schedule refuses and
  // queues nothing.
  rig.host->set_last_scheduled_for_test(std::numeric_limits<std::uint32_t>::max());
  const auto refused = rig.host->schedule(1.0, hit(36));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Native transport IDs exhausted.");
  EXPECT_TRUE(rig.host->scheduled().empty());
}

TEST(HostScheduling, AMutedDrumChannelStillLightsButSendsNoNote) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto [sender, receiver] = visuals::channel(64);
  ASSERT_TRUE(host.attach_visual_events(std::move(sender)).has_value());
  host.set_midi_out(true);
  host.set_midi_mutes(mo::drum_bit);
  ASSERT_TRUE(host.schedule(std::nullopt, hit(38, 1.0)).has_value());
  EXPECT_FALSE(host.next_midi_out().has_value());
  // The hit is sent before its light, and the receiver hands them out in that order.
  const auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  const auto& shown = std::get<visual::Hit>(first->kind);
  EXPECT_EQ(shown.pad, 3);
  EXPECT_EQ(shown.voice, 2);
  const auto second = receiver.try_recv();
  ASSERT_TRUE(second.has_value());
  const auto& light = std::get<visual::LightOn>(second->kind);
  EXPECT_EQ(light.light, 0x8000'0001u);
  EXPECT_EQ(light.owner, vorn_core::note_bus::Owner::drums());
  EXPECT_EQ(light.x, 0.5);
  EXPECT_FALSE(light.positioned);
  EXPECT_EQ(host.visuals()->lights().size(), 1u);
  rig.render_to(0.12);
  ASSERT_TRUE(host.due(host.now()).has_value());
  // The mute held back only the note-on; the end of the light still sends the note-off.
  EXPECT_EQ(host.next_midi_out(), (mo::MidiOutEvent{mo::NoteOff{38, true, 0x8000'0001u}}));
  const auto off = receiver.try_recv();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(std::get<visual::LightOff>(off->kind).light, 0x8000'0001u);
  EXPECT_TRUE(host.visuals()->lights().empty());
}

TEST(HostScheduling, AStoppedHostSkipsDrumHits) {
  Rig rig = rig_of();
  rig.host->set_midi_out(true);
  rig.host->stop("user-stop");
  // The looper's stop mutes the MIDI output; only what comes after counts.
  while (rig.host->next_midi_out()) {
  }
  // Skipping the hit is not an error: schedule succeeds, yet no note leaves and no light's end is
  // queued.
  ASSERT_TRUE(rig.host->schedule(std::nullopt, hit(36)).has_value());
  EXPECT_FALSE(rig.host->next_midi_out().has_value());
  EXPECT_TRUE(rig.host->scheduled().empty());
}

}  // namespace
}  // namespace vorn_native_audio::control
