/*
 * Pushes packets through a sender and receiver pair, across full rings, wrapped storage and two
 * threads, and checks that each one read back still yields the payload it was sent with. The
 * receiver looks at the queued form at the front, passes it to live or command to get the values,
 * and calls drop_front last. Payloads are derived from a sequence number, so the receiving side
 * can rebuild what it should find.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio-render/src/rings/command_ring.h"
#include "audio-render/src/rings/rings.h"

namespace vorn_audio_render::ring {
namespace {

using vorn_instrument::compile::ControlValues;

// macros[7] holds the negative of values[0], so a comparison also catches a payload pieced
// together from two entries.
ControlValues controls(double first) {
  ControlValues c;
  c.values[0] = first;
  c.macros[7] = -first;
  return c;
}

packet::Live live(std::uint64_t sequence, double value) { return {sequence % 12, vorn_base::TrackIndex{sequence}, controls(value)}; }

// The values the front packet carries, then the packet dropped.
packet::Live take(CommandReceiver& receiver) {
  queued::Packet* front = receiver.front();
  VORN_INVARIANT(front != nullptr && std::holds_alternative<queued::Live>(*front), "a queued live packet");
  // The values are copied out before drop_front, because after it the sender may reuse the entry
  // this packet names.
  packet::Live out = receiver.live(std::get<queued::Live>(*front));
  receiver.drop_front();
  return out;
}

TEST(CommandRing, PayloadsOutliveEveryQueuedPacketThatNamesThem) {
  // Runs of equal values share an entry; every lap wraps the table.
  for (std::size_t capacity : {1u, 2u, 5u}) {
    auto [sender, receiver] = make_command_ring(capacity);
    std::uint64_t sent = 0;
    std::uint64_t taken = 0;
    // Integer division comes before the cast: packets 0 to 2 carry 0.0, 3 to 5 carry 1.0. At
    // capacity 5 the first lap leaves packet 4 queued, and packet 5 of the next lap repeats its
    // value.
    const auto value = [](std::uint64_t n) { return static_cast<double>(n / 3); };
    for (int lap = 0; lap < 6; ++lap) {
      while (sender.has_room()) {
        ASSERT_TRUE(sender.push(live(sent, value(sent))));
        ++sent;
      }
      Packet refused = live(99, 99.0);
      EXPECT_FALSE(sender.push(refused));
      EXPECT_EQ(std::get<packet::Live>(refused).controls, controls(99.0)) << "the sender keeps what did not fit";
      EXPECT_EQ(sender.pending(), capacity);
      // Take one less than is queued, so that new entries are written while
      // older ones are still named.
      for (std::size_t i = 0; i + 1 < std::max<std::size_t>(capacity, 2); ++i) {
        // At capacity 1 the std::max bound still lets one packet be taken; without it later laps
        // would find the ring full and send nothing.
        const packet::Live got = take(receiver);
        ASSERT_EQ(got.track.value, taken) << capacity;
        ASSERT_EQ(got.controls, controls(value(taken))) << capacity << " packet " << taken;
        ++taken;
      }
    }
  }
}

TEST(CommandRing, HoldsAFullRingOfDistinctLargePayloads) {
  Rings rings = make_rings();
  CommandSender& sender = rings.host.commands;
  std::uint32_t n = 0;
  for (; n < command_capacity; ++n) {
    voice::StartCustom start;
    start.voice = {1 + n % 96, n};
    start.plan_id = n;
    start.controls = controls(n);
    start.hit.tune = -static_cast<double>(n);
    // Stopping at the first refusal leaves n as the number accepted, so payload storage that runs
    // out before the ring does shows as n below command_capacity.
    if (!sender.push(packet::Voice{start})) break;
  }
  EXPECT_EQ(n, command_capacity);
  EXPECT_EQ(sender.available(), 0u);
  mixing::Strips strips;
  strips.count = 1;
  EXPECT_FALSE(sender.push(packet::Mixer{strips}));
  CommandReceiver& receiver = rings.render.commands;
  for (std::uint32_t i = 0; i < command_capacity; ++i) {
    const auto* front = std::get_if<queued::Voice>(receiver.front());
    ASSERT_NE(front, nullptr);
    const auto start = std::get<voice::StartCustom>(receiver.command(front->command));
    ASSERT_EQ(start.plan_id, i);
    ASSERT_EQ(start.controls, controls(i));
    ASSERT_EQ(start.hit.tune, -static_cast<double>(i));
    receiver.drop_front();
  }
}

TEST(CommandRing, SharesOnlyBitForBitEqualValues) {
  auto [sender, receiver] = make_command_ring(8);
  ASSERT_TRUE(sender.push(live(0, 0.0)));
  ASSERT_TRUE(sender.push(live(1, -0.0)));  // equal, but not the same bits
  ASSERT_TRUE(sender.push(live(2, -0.0)));
  // 0.0 == -0.0 holds, so an equality check could not tell a wrongly shared entry from the right
  // one; the sign bit can.
  EXPECT_FALSE(std::signbit(take(receiver).controls.values[0]));
  EXPECT_TRUE(std::signbit(take(receiver).controls.values[0]));
  EXPECT_TRUE(std::signbit(take(receiver).controls.values[0]));
}

// Run under ThreadSanitizer too: the sender reuses entries while the audio
// side still reads the older ones.
TEST(CommandRing, SenderAndReceiverThreadsAgreeOnEveryPayload) {
  auto [sender, receiver] = make_command_ring(8);
  constexpr std::uint64_t count = 50'000;
  // Packets 5 and 6 both carry 1, packet 7 jumps to 1 + 7 = 8 and packet 8 returns to 2, which
  // mixes repeated values with sudden changes.
  const auto value = [](std::uint64_t n) { return static_cast<double>(n / 4 + (n % 7 == 0 ? n : 0)); };
  std::thread host([&sender = sender, &value] {
    for (std::uint64_t n = 0; n < count;) {
      if (n % 5 == 4) {
        mixing::PlanChainParams params;
        params.plan_id = n;
        params.batch.count = static_cast<std::uint8_t>(n % 12);
        if (sender.push(packet::Mixer{params})) ++n;
      } else if (sender.push(live(n, value(n)))) {
        ++n;
      }
    }
  });
  // Mismatches collect in a flag because a failing ASSERT would return while host is still
  // joinable, and destroying it then calls std::terminate.
  bool in_order = true;
  for (std::uint64_t n = 0; n < count;) {
    queued::Packet* front = receiver.front();
    if (front == nullptr) continue;
    if (const auto* m = std::get_if<queued::Mixer>(front)) {
      const auto params = std::get<mixing::PlanChainParams>(receiver.command(m->command));
      in_order = in_order && params.plan_id == n && params.batch.count == n % 12;
    } else {
      const packet::Live got = receiver.live(std::get<queued::Live>(*front));
      in_order = in_order && got.track.value == n && got.controls == controls(value(n));
    }
    receiver.drop_front();
    ++n;
  }
  host.join();
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace vorn_audio_render::ring
