/*
 * Tests the host's queue of outgoing MIDI events and the mask of muted tracks that goes with it.
 * The first test goes through the host, where turning output on gives an empty queue and a cleared
 * mask, and discarding empties the queue but leaves output on. The others use the queue and the
 * mask packing directly.
 */
#include "native-audio/src/control/midi_output.h"

#include <gtest/gtest.h>

#include <utility>

#include "native-audio/src/control/host.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace mo = midi_output;

TEST(HostMidiOut, OffAnswersNothingAndOnStartsEmpty) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig.has_value());
  Host& host = *rig->host;
  EXPECT_FALSE(host.next_midi_out().has_value());
  host.queue_midi_out(mo::NoteOn{0, 60, 100, 1});  // off: nowhere to go
  host.discard_midi_out();
  host.set_midi_out(true);
  EXPECT_FALSE(host.next_midi_out().has_value());
  EXPECT_EQ(host.midi_mutes(), 0u) << "nothing is muted without a looper";

  host.queue_midi_out(mo::NoteOn{0, 60, 100, 1});
  host.queue_midi_out(mo::NoteOff{60, false, 1});
  host.discard_midi_out();
  EXPECT_TRUE(host.midi_out_on()) << "discarding keeps output on";
  EXPECT_FALSE(host.next_midi_out().has_value());
  host.queue_midi_out(mo::NoteOn{1, 62, 90, 2});
  EXPECT_EQ(host.next_midi_out(), (mo::MidiOutEvent{mo::NoteOn{1, 62, 90, 2}}));

  // An event and a mute are left in place so that turning output on again has something to clear.
  host.queue_midi_out(mo::NoteOn{1, 62, 90, 3});
  host.set_midi_mutes(mo::drum_bit);
  host.set_midi_out(true);  // again: a fresh queue and mask
  EXPECT_FALSE(host.next_midi_out().has_value());
  EXPECT_EQ(host.midi_mutes(), 0u);
  host.set_midi_out(false);
  EXPECT_FALSE(host.midi_out_on());
}

TEST(MidiOutQueue, AFullQueueLeavesOneOverflowAndAppendingNeverAllocates) {
  mo::Queue queue;
  VORN_EXPECT_NO_ALLOC({
    for (std::uint32_t i = 0; i < mo::queue_capacity; ++i) queue.append(mo::NoteOn{0, 60, 100, i});
    EXPECT_EQ(queue.size(), mo::queue_capacity);
    queue.append(mo::NoteOff{60, false, 0});
  });
  // The append that finds the queue full drops everything waiting, along with the new event, and
  // leaves a single Overflow.
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.pop(), (mo::MidiOutEvent{mo::Overflow{}}));
  EXPECT_FALSE(queue.pop().has_value());
  // First in, first out across the wrap.
  for (std::uint32_t i = 0; i < 1500; ++i) {
    queue.append(mo::NoteOff{60, false, i});
    const auto event = queue.pop();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<mo::NoteOff>(*event).voice, i);
  }
}

TEST(MidiOutQueue, MutesPackTracksIntoTheirBitsAndTheDrumsIntoBitNine) {
  EXPECT_EQ(mo::pack_mutes({false, false, true, false, false, false, false}), 1u << 2);
  // Entries 0 to 5 keep their own bit, and the seventh, for the drums, goes to bit 9: here 1 + 32
  // + 512 = 545.
  EXPECT_EQ(mo::pack_mutes({true, false, false, false, false, true, true}), (1u << 0) | (1u << 5) | (1u << 9));
  EXPECT_EQ(mo::pack_mutes({}), 0u);
}

}  // namespace
}  // namespace vorn_native_audio::control
