/*
 * Runs a VisualPublisher against small channels to pin down what its reader receives when the
 * channel has room, is full or is closed. An event that gets through takes the next sequence
 * number; one that does not is counted as dropped and leaves a Reset pending. From then on, each
 * publish or flush tries to send that Reset and after it the whole current state, until all of it
 * fits. The last test covers how a host takes on a channel or refuses it.
 */
#include "native-audio/src/control/visuals.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using Owner = vorn_core::note_bus::Owner;

// The pitch follows from the id, so voice 7 sounds at 67.
visual::VoiceOn on(std::uint32_t voice) { return {60.0 + voice, Owner::player(), voice, 0.5}; }

// Takes events out for good, so a second call returns only what was sent after the first.
std::vector<VisualEvent> drain(visuals::Receiver& receiver) {
  std::vector<VisualEvent> events;
  while (auto event = receiver.try_recv()) events.push_back(std::move(*event));
  return events;
}

// "Reset 1 VoiceOn 2 …": each event's kind and sequence.
std::string shape(const std::vector<VisualEvent>& events) {
  std::string text;
  // Each pair ends in a space, the last one too, which is why the expected texts do.
  for (const auto& e : events) text += std::string(name(e.kind)) + " " + std::to_string(e.sequence) + " ";
  return text;
}

TEST(VisualPublisher, NumbersEventsFromOneWithoutGaps) {
  auto [sender, receiver] = visuals::channel(64);
  VisualPublisher publisher(std::move(sender), 48000);
  for (int i = 0; i < 10; ++i) publisher.publish(visual::Move{60, 0.1, 0.2}, 100 + i, 0.5);
  EXPECT_EQ(publisher.published(), 10u);
  const auto events = drain(receiver);
  ASSERT_EQ(events.size(), 10u);
  // The array index starts at 0 and the sequence at 1. The frames 100 to 109 are those handed to
  // publish, and the rate is the one given to the constructor.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, i + 1);
    EXPECT_EQ(events[i].frame, 100 + i);
    EXPECT_EQ(events[i].sample_rate, 48000u);
  }
}

TEST(VisualPublisher, WithTheReaderGoneEveryTryCountsALostResetAndUsesNoNumber) {
  auto [sender, receiver] = visuals::channel(64);
  VisualPublisher publisher(std::move(sender), 48000);
  receiver.close();
  publisher.publish(on(7), 0, 0);
  ASSERT_TRUE(publisher.undelivered().has_value());
  EXPECT_TRUE(std::holds_alternative<visual::VoiceOn>(publisher.undelivered()->kind));
  publisher.publish(visual::Move{60, 0, 0}, 1, 0);
  publisher.flush(2, 0);
  // The voice is the first loss. The move then tries a Reset that tells of 1 and is lost as the
  // second, and the flush tries one that tells of 2 and is lost as the third. The last Reset
  // therefore says 2 while the total is 3.
  EXPECT_EQ(publisher.dropped(), 3u);
  EXPECT_EQ(std::get<visual::Reset>(publisher.undelivered()->kind).dropped, 2u);
  EXPECT_EQ(publisher.published(), 0u);
  EXPECT_TRUE(publisher.reset_pending());
}

TEST(VisualPublisher, ABackloggedPublisherReplaysVoicesThenLightsThenTheChord) {
  auto [sender, receiver] = visuals::channel(6);
  VisualPublisher publisher(std::move(sender), 48000);
  // Light 5 goes in before light 2, yet the replay sends 2 first: it goes by id, not by the order
  // of insertion.
  publisher.lights().insert_or_assign(5, VisualLight{Owner::player(), 65, 0.5, 0.1, 0.2, true});
  publisher.lights().insert_or_assign(2, VisualLight{Owner::drums(), 36, 0.9, 0.5, 0.4, false});
  for (int i = 0; i < 7; ++i) publisher.publish(visual::Move{60, 0, 0}, 0, 0);  // the seventh is refused
  vorn_core::chords::Face face;
  face.plate = 0b101;
  // While backlogged nothing new is sent: each publish tries the replay.
  publisher.publish(visual::Chord{face}, 0, 0);
  // Not sent as an event, but remembered: the replay later contains voice 7 and the chord from the
  // publish before. The off for voice 99, which never sounded, leaves no trace there.
  publisher.publish(on(7), 0, 0);
  publisher.publish(visual::VoiceOff{99, Owner::player(), 99, vorn_core::note_bus::Retrigger{}}, 0, 0);
  EXPECT_TRUE(publisher.reset_pending());
  // One for the seventh move, then one for each of the three publishes whose Reset found the
  // channel still full.
  EXPECT_EQ(publisher.dropped(), 4u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(receiver.try_recv().has_value());

  // Four reads left moves 5 and 6 in the six places. Reset, voice and both lights take numbers 7
  // to 10, and the chord is refused as the fifth loss.
  publisher.flush(10, 1.0);  // room for four of the five
  EXPECT_EQ(shape(drain(receiver)), "Move 5 Move 6 Reset 7 VoiceOn 8 LightOn 9 LightOn 10 ");
  EXPECT_TRUE(publisher.reset_pending()) << "the chord did not fit";
  EXPECT_EQ(publisher.dropped(), 5u);

  // A replay cut short starts again from its Reset instead of going on with the chord, so the
  // reader drops the partial state and gets a complete one.
  publisher.flush(11, 1.0);
  ASSERT_FALSE(publisher.reset_pending());
  const auto replay = drain(receiver);
  EXPECT_EQ(shape(replay), "Reset 11 VoiceOn 12 LightOn 13 LightOn 14 Chord 15 ");
  EXPECT_EQ(std::get<visual::Reset>(replay[0].kind).dropped, 5u) << "the count is cumulative";
  EXPECT_EQ(std::get<visual::VoiceOn>(replay[1].kind).voice, 7u);
  EXPECT_EQ(std::get<visual::LightOn>(replay[2].kind).light, 2u);
  EXPECT_EQ(std::get<visual::LightOn>(replay[3].kind).light, 5u);
  EXPECT_TRUE(std::get<visual::LightOn>(replay[3].kind).positioned);
  EXPECT_EQ(std::get<visual::Chord>(replay[4].kind).face, face);
  // Replayed events carry the frame of the flush that sent them, not the frame 0 at which they
  // were first published.
  EXPECT_EQ(replay[4].frame, 11u);
}

// Voice 9 was never on. Its off still takes number 2 and reaches the reader, while the record of
// sounding voices keeps voice 1.
TEST(VisualPublisher, AVoiceOffOfASilentVoiceIsSentAndChangesNothing) {
  auto [sender, receiver] = visuals::channel(8);
  VisualPublisher publisher(std::move(sender), 48000);
  publisher.publish(on(1), 0, 0);
  publisher.publish(visual::VoiceOff{70, Owner::player(), 9, vorn_core::note_bus::Release{}}, 0, 0);
  EXPECT_EQ(publisher.sounding().size(), 1u);
  EXPECT_EQ(shape(drain(receiver)), "VoiceOn 1 VoiceOff 2 ");
}

TEST(VisualPublisher, AnExhaustedSequenceFaultsThePublisher) {
  auto [sender, receiver] = visuals::channel(8);
  VisualPublisher publisher(std::move(sender), 48000);
  // No number is left after this one, so the event is withheld and the publisher keeps the fault
  // text.
  publisher.set_published_for_test(std::numeric_limits<std::uint64_t>::max());
  publisher.publish(on(1), 0, 0);
  EXPECT_EQ(publisher.fault(), "Native visual event sequence exhausted.");
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(HostVisuals, AttachesOnceWhileRunningAndClosesARefusedChannel) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made.has_value());
  Host& host = *made->host;
  auto [first, first_reader] = visuals::channel(8);
  ASSERT_TRUE(host.attach_visual_events(std::move(first)).has_value());
  EXPECT_EQ(host.visuals()->sample_rate(), 48000u);
  // The host refuses a second channel and closes it, so its reader can tell that nothing will
  // come. The first channel must stay open and in use.
  auto [second, second_reader] = visuals::channel(8);
  const auto again = host.attach_visual_events(std::move(second));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Visual events must attach once before the first native voice.");
  EXPECT_TRUE(second_reader.closed());
  EXPECT_FALSE(first_reader.closed());

  auto stopped = vorn_test::host::make();
  ASSERT_TRUE(stopped.has_value());
  // A stopped host refuses even its first channel, and closes that one as well.
  stopped->host->stop("user-stop");
  auto [third, third_reader] = visuals::channel(8);
  EXPECT_FALSE(stopped->host->attach_visual_events(std::move(third)).has_value());
  EXPECT_TRUE(third_reader.closed());
}

}  // namespace
}  // namespace vorn_native_audio::control
