/*
 * Walks a piano sample slot through its life on the command side: reserved with a token of
 * generation and slot number, published into the command ring, installed or refused by the
 * renderer, then handed back, which frees the slot. Tests on Host stop at the ring, so queued
 * commands stay put and can be counted. Tests on Live step the renderer by hand, and a result
 * shows up only after that step, as an acknowledgement or a returned sample. The slot tables
 * change when the host takes a sample back, not when the renderer lets go of it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "audio-render/src/port/port.h"
#include "audio-render/tests/renderer/renderer_support.h"

namespace vorn_audio_render {
namespace {

// The token goes in unchecked, so a test can build a sample for a stale or impossible slot and see
// who refuses it. Passing a rate other than the default is how the tests get a sample that the
// port queues but the renderer rejects.
PianoSample sample(SampleToken token, double rate = 48000.0) {
  auto pcm = vorn_dsp::sample::Pcm::create(rate, std::vector<float>(64, 0.1f));
  VORN_INVARIANT(pcm.has_value(), "test sample");
  return {std::move(*pcm), token, {60, 3}};
}

// A bare port whose ring nobody reads.
struct Host {
  // Must be declared before the port: members are initialised in declaration order, and the port
  // takes its command end out of these rings.
  Rings rings = make_rings();
  CommandPort port{std::move(rings.host.commands)};
};

// A port over a renderer built from its parts.
struct Live {
  // Comes before the port for the same reason: the port is built from the rig's host ends and
  // shared state. The renderer stays in the rig, so a test can destroy it while the port lives on.
  testing::Rig rig;
  Port port;

  explicit Live(testing::Rig r = testing::make_rig())
      : rig(std::move(r)), port(std::move(rig.host), rig.shared) {}
  CommandPort& commands() { return port.commands(); }
  Renderer& renderer() { return rig.r(); }
  // Empties the acknowledgement ring and drops the kinds that are not about samples, so a second
  // call sees only what arrived since the first.
  std::vector<ack::Sample> acks() {
    std::vector<ack::Sample> out;
    while (auto a = port.acks().pop())
      if (auto* s = std::get_if<ack::Sample>(&*a)) out.push_back(*s);
    return out;
  }
};

TEST(PianoSlots, ReservationsTakeTheLowestFreeSlotAtItsNextGeneration) {
  Host host;
  CommandPort& port = host.port;
  for (std::uint16_t n = 1; n <= 256; ++n) {
    const auto token = port.reserve_piano_sample();
    ASSERT_TRUE(token.has_value()) << "reservation " << n;
    // Slot numbers count from 1 and a first reservation has generation 1, so the tokens run from
    // {1, 1} to {1, 256}.
    EXPECT_EQ(*token, (SampleToken{1, n}));
  }
  EXPECT_FALSE(port.reserve_piano_sample().has_value()) << "the 257th finds every slot held";
  EXPECT_EQ(port.piano_sample_credits(), 256u);

  // Slot 40 is released before slot 7, yet 7 is handed out first below: the lowest number wins,
  // not the order of release. Both come back at generation 2, which makes the tokens released here
  // stale.
  ASSERT_TRUE(port.release_piano_reservation({1, 40}));
  ASSERT_TRUE(port.release_piano_reservation({1, 7}));
  EXPECT_EQ(port.piano_sample_credits(), 254u);
  EXPECT_EQ(port.reserve_piano_sample(), (SampleToken{2, 7}));
  EXPECT_EQ(port.reserve_piano_sample(), (SampleToken{2, 40}));
}

TEST(PianoSlots, ASlotWhoseGenerationIsExhaustedIsNeverReservedAgain) {
  PianoSlots slots;
  // One step short of the limit: the next reservation raises 0xFFFFFFFE to 0xFFFFFFFF, the last
  // usable generation. After its release slot 1 is free but cannot go higher without wrapping
  // round to old identities, so slot 2 is taken instead.
  slots.slots[0].generation = std::numeric_limits<std::uint32_t>::max() - 1;
  EXPECT_EQ(slots.reserve(), (SampleToken{0xFFFF'FFFFu, 1}));
  ASSERT_TRUE(slots.release({0xFFFF'FFFFu, 1}));
  EXPECT_EQ(slots.reserve(), (SampleToken{1, 2}));
}

TEST(PianoSlots, OnlyACurrentUnpublishedReservationCanBeReleased) {
  Host host;
  CommandPort& port = host.port;
  const SampleToken a = *port.reserve_piano_sample();
  const SampleToken b = *port.reserve_piano_sample();
  ASSERT_TRUE(port.publish_piano_sample(sample(b)).has_value());

  // With a at {1, 1} and b at {1, 2}, each row breaks one condition. {1, 3} is what the next
  // reservation would get, but nobody holds it yet. Slots 0 and 257 lie just outside the table on
  // either side.
  const struct {
    const char* what;
    SampleToken token;
  } refused[] = {
      {"published", b},
      {"older generation", {0, a.slot}},
      {"newer generation", {2, a.slot}},
      {"never reserved", {1, 3}},
      {"slot 0", {1, 0}},
      {"slot 257", {1, 257}},
  };
  for (const auto& c : refused) EXPECT_FALSE(port.release_piano_reservation(c.token)) << c.what;
  // Credits count published slots as well as reserved ones, so a and b make 2.
  EXPECT_EQ(port.piano_sample_credits(), 2u) << "refusals change nothing";
  EXPECT_TRUE(port.piano_slots().published[b.slot - 1]);
  EXPECT_TRUE(port.release_piano_reservation(a));
  EXPECT_FALSE(port.release_piano_reservation(a)) << "given back once";
}

TEST(PianoSlots, APublishIsQueuedOncePerReservationAndARefusedSampleComesBackUntouched) {
  Host host;
  CommandPort& port = host.port;
  const SampleToken token = *port.reserve_piano_sample();
  ASSERT_TRUE(port.publish_piano_sample(sample(token)).has_value());
  EXPECT_EQ(port.pending(), 1u);

  PianoSample again = sample(token);
  // Remembered before the move, so the check below can tell that the very same audio buffer comes
  // back inside the error, not a copy of it.
  const float* data = again.pcm.left().data();
  auto twice = port.publish_piano_sample(std::move(again));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().reason, RefusedSample::Reason::Invalid);
  EXPECT_EQ(twice.error().sample.pcm.left().data(), data);
  EXPECT_EQ(twice.error().sample.token, token);

  // The reservation is {1, 1}. These tokens are one generation ahead of it, on a slot nobody
  // reserved, and on a slot number that does not exist.
  for (const SampleToken stale : {SampleToken{2, token.slot}, SampleToken{1, 2}, SampleToken{1, 0}})
    EXPECT_EQ(port.publish_piano_sample(sample(stale)).error().reason, RefusedSample::Reason::Invalid);
  EXPECT_EQ(port.pending(), 1u);
}

TEST(PianoSlots, APublishOnAFullRingKeepsTheSlotReserved) {
  Host host;
  CommandPort& port = host.port;
  const SampleToken token = *port.reserve_piano_sample();
  while (port.available() > 0) ASSERT_TRUE(port.sustain(true).has_value());
  auto full = port.publish_piano_sample(sample(token));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().reason, RefusedSample::Reason::Full);
  // The slot is marked published only once the command is in the ring. Were it marked on a failed
  // push, the release below would be refused and the slot would stay held with no sample on its
  // way.
  EXPECT_FALSE(port.piano_slots().published[0]);
  EXPECT_TRUE(port.release_piano_reservation(token)) << "still only reserved";
}

TEST(PianoSlots, EvictAndRetireNeedTheCurrentPublishedIdentity) {
  Live live;
  CommandPort& port = live.commands();
  // The first sample is refused by the renderer and comes back; its slot is
  // reserved again, so the old identity is stale.
  const SampleToken old = *port.reserve_piano_sample();
  ASSERT_TRUE(port.publish_piano_sample(sample(old, 44100.0)).has_value());
  live.renderer().commands();
  ASSERT_TRUE(live.port.take_returned_piano_sample().has_value());
  const SampleToken fresh = *port.reserve_piano_sample();
  ASSERT_EQ(fresh, (SampleToken{2, old.slot}));

  EXPECT_EQ(port.evict_piano_sample(old).error(), old) << "stale";
  EXPECT_EQ(port.retire_piano_sample(old).error(), old) << "stale";
  EXPECT_EQ(port.evict_piano_sample(fresh).error(), fresh) << "reserved, not published";
  // Slot 300 is past the 256 in the table, so the number has to be checked before it is used as an
  // index.
  EXPECT_EQ(port.retire_piano_sample({1, 300}).error(), (SampleToken{1, 300}));
  EXPECT_EQ(port.pending(), 0u);

  ASSERT_TRUE(port.publish_piano_sample(sample(fresh)).has_value());
  EXPECT_TRUE(port.evict_piano_sample(fresh).has_value());
  EXPECT_TRUE(port.retire_piano_sample(fresh).has_value());
  // The publish, the evict and the retire wait in the ring together. The renderer handles them in
  // that order in one step, so a sample can be asked to leave before its install is acknowledged.
  EXPECT_EQ(port.pending(), 3u);
  EXPECT_EQ(port.piano_sample_credits(), 1u) << "neither request changes the tables";
  EXPECT_TRUE(port.piano_slots().published[fresh.slot - 1]);
  live.renderer().commands();
  const auto acks = live.acks();
  ASSERT_EQ(acks.size(), 4u);
  // Starts at 1 because entry 0 is the rejected install of the 44100 Hz sample, still unread from
  // the start of the test.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(acks[i].applied, Applied::Ok) << i;

  while (port.available() > 0) ASSERT_TRUE(port.sustain(true).has_value());
  // The retired sample has not been taken back, so its token is still current and published. Only
  // the lack of room in the ring makes this fail.
  EXPECT_EQ(port.evict_piano_sample(fresh).error(), fresh) << "full ring";
}

TEST(PianoSlots, ASampleAtAnotherRateComesBackAndFreesItsSlot) {
  Live live;
  const SampleToken token = *live.commands().reserve_piano_sample();
  ASSERT_TRUE(live.commands().publish_piano_sample(sample(token, 44100.0)).has_value());
  live.renderer().commands();

  const auto acks = live.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].operation, SampleOperation::Install);
  EXPECT_EQ(acks[0].applied, Applied::Rejected);
  // The rejection alone frees nothing. The slot stays held while the sample travels back, so its
  // number cannot be given to another sample in the meantime.
  EXPECT_EQ(live.commands().piano_sample_credits(), 1u) << "held until the sample is back";

  const auto back = live.port.take_returned_piano_sample();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->token, token);
  EXPECT_EQ(live.commands().piano_sample_credits(), 0u);
  EXPECT_FALSE(live.commands().piano_slots().published[token.slot - 1]);
  EXPECT_EQ(live.rig.shared->fault(), 0u);
  EXPECT_FALSE(live.port.take_returned_piano_sample().has_value());
  EXPECT_EQ(live.commands().reserve_piano_sample(), (SampleToken{2, token.slot}));
}

TEST(PianoSlots, AnInstalledSampleIsRetiredAndReturnedThroughTheBlock) {
  Live live;
  CommandPort& port = live.commands();
  const SampleToken token = *port.reserve_piano_sample();
  ASSERT_TRUE(port.publish_piano_sample(sample(token)).has_value());
  live.renderer().commands();
  EXPECT_EQ(live.renderer().engine().piano_bank()->count(), 1u);
  ASSERT_TRUE(port.retire_piano_sample(token).has_value());
  live.renderer().commands();
  // A refused sample is ready to take after the command step alone; an installed one that is
  // retired goes through this further step before the host takes it.
  live.renderer().retired();

  const auto acks = live.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].applied, Applied::Ok);
  EXPECT_EQ(acks[1].operation, SampleOperation::Retire);
  EXPECT_EQ(acks[1].applied, Applied::Ok);
  const auto back = live.port.take_returned_piano_sample();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->token, token);
  EXPECT_EQ(port.piano_sample_credits(), 0u);
  EXPECT_EQ(live.rig.shared->fault(), 0u);
}

TEST(PianoSlots, AReturnedSampleOutsideItsSlotIsFaultSevenAndStillHandedOver) {
  // Samples the renderer returns without a current, published slot behind them.
  Live live(testing::make_rig([](RenderEnds& ends) {
    // Both are in the return ring before the host reserves anything. {1, 1} will match a
    // reservation that is not yet published, {5, 1} a published slot at the wrong generation.
    ends.returned.push(sample({1, 1}));
    ends.returned.push(sample({5, 1}));
  }));
  CommandPort& port = live.commands();
  const SampleToken token = *port.reserve_piano_sample();
  ASSERT_EQ(token, (SampleToken{1, 1}));

  const auto reserved_only = live.port.take_returned_piano_sample();
  ASSERT_TRUE(reserved_only.has_value());
  EXPECT_EQ(live.rig.shared->fault(), fault::click);
  EXPECT_EQ(port.piano_sample_credits(), 1u) << "the reservation stands";

  ASSERT_TRUE(port.publish_piano_sample(sample(token)).has_value());
  const auto wrong_generation = live.port.take_returned_piano_sample();
  ASSERT_TRUE(wrong_generation.has_value());
  EXPECT_EQ(wrong_generation->token, (SampleToken{5, 1}));
  // Slot 1 is published at generation 1, so a return for generation 5 must not free it.
  EXPECT_TRUE(port.piano_slots().published[0]);
  EXPECT_EQ(fault::message(live.rig.shared->fault()), "The click route refused a command it had accepted.");
}

TEST(PianoSlots, DiscardAfterTheDeviceDropFreesWhatTheEngineHeld) {
  Live live;
  // Set by hand, since no device is running here. Destroying the renderer further down clears it
  // again, and the discard is allowed only after that.
  live.rig.shared->alive.store(true);
  CommandPort& port = live.commands();
  const SampleToken installed = *port.reserve_piano_sample();
  const SampleToken returned = *port.reserve_piano_sample();
  const SampleToken queued = *port.reserve_piano_sample();
  const SampleToken reserved = *port.reserve_piano_sample();
  ASSERT_TRUE(port.publish_piano_sample(sample(installed)).has_value());
  ASSERT_TRUE(port.publish_piano_sample(sample(returned, 44100.0)).has_value());
  // Run between the publishes to leave the four slots in four states: installed in the engine,
  // refused and waiting in the return ring, still queued as a command, and merely reserved.
  live.renderer().commands();
  ASSERT_TRUE(port.publish_piano_sample(sample(queued)).has_value());
  ASSERT_EQ(port.pending(), 1u);

  const auto alive = live.port.discard_piano_after_device_drop();
  ASSERT_FALSE(alive.has_value());
  EXPECT_EQ(alive.error(), "Cannot discard samples while the renderer is alive.");
  EXPECT_EQ(port.pending(), 1u) << "nothing changes";
  EXPECT_EQ(port.piano_sample_credits(), 4u);

  live.rig.renderer.reset();
  ASSERT_FALSE(live.rig.shared->alive.load());
  const auto discarded = live.port.discard_piano_after_device_drop();
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  // One sample back from the ring, then the installed and the queued slots.
  EXPECT_EQ(*discarded, 3u);
  EXPECT_EQ(port.pending(), 0u) << "a fresh command ring";
  EXPECT_EQ(port.available(), command_capacity);
  EXPECT_EQ(port.piano_sample_credits(), 1u) << "a reservation that was never published stays";
  EXPECT_TRUE(port.release_piano_reservation(reserved));
  EXPECT_EQ(live.rig.shared->fault(), 0u);
  // Slot 1 held the installed sample; freed by the discard, it is the lowest free slot and moves
  // on to generation 2.
  EXPECT_EQ(port.reserve_piano_sample(), (SampleToken{2, 1}));
}

TEST(PianoSlots, AForcedFreeStopsAtAPublishedSlotThatIsNotHeld) {
  PianoSlots slots;
  // Slots at index 0, 1 and 2 are all published, but index 1 is not held, which is a state the
  // walk refuses.
  for (std::size_t i : {0u, 1u, 2u}) slots.published[i] = true;
  slots.slots[0].held = true;
  slots.slots[2].held = true;
  const auto freed = slots.force_free();
  ASSERT_FALSE(freed.has_value());
  EXPECT_EQ(freed.error(), "Invalid forced sample ownership.");
  // A failed call is not rolled back: index 0 is already freed while index 2 was never reached, so
  // a caller cannot take an error to mean that nothing changed.
  EXPECT_FALSE(slots.published[0]) << "slots before it stay cleared";
  EXPECT_FALSE(slots.slots[0].held);
  EXPECT_TRUE(slots.published[2]) << "the walk stopped";
  EXPECT_TRUE(slots.slots[2].held);
}

}  // namespace
}  // namespace vorn_audio_render
