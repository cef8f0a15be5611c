// The packet channel across threads: two producers against the session's
// receiver, and a keyboard that keeps leaving and returning while the
// session pumps.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "native-audio/src/control/host.h"
#include "native-window/src/midi/midi.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_window::midi {
namespace {

TEST(MidiThreads, TwoProducersLoseNothingTheChannelHadRoomFor) {
  PacketChannel channel;
  constexpr std::uint64_t each = 20'000;
  std::atomic<std::uint64_t> refused{0};
  auto produce = [&](std::uint64_t producer) {
    // A full channel refuses the packet, and the producer offers the same one again until it is
    // taken. Nothing is skipped, so the receiver can demand every number in order.
    for (std::uint64_t i = 0; i < each; ++i) {
      Packet p;
      p.generation = producer;
      p.stamp = i;
      while (!channel.try_send(p)) {
        refused.fetch_add(1);
        std::this_thread::yield();
      }
    }
  };
  std::thread a(produce, 0), b(produce, 1);
  // The generation field carries the producer's number, 0 or 1, and so serves as the index here.
  // Order holds only within one producer; the two may interleave freely.
  std::uint64_t next[2] = {0, 0};
  std::uint64_t received = 0;
  while (received < 2 * each) {
    if (auto p = channel.try_receive()) {
      ASSERT_EQ(p->stamp, next[p->generation]) << "each producer's packets arrive in order";
      ++next[p->generation];
      ++received;
    } else {
      std::this_thread::yield();
    }
  }
  a.join();
  b.join();
  EXPECT_FALSE(channel.try_receive());
  channel.close();
  // The channel is empty at this point, so the refusal comes from the closing and not from lack of
  // room.
  EXPECT_FALSE(channel.try_send(Packet{}));
}

TEST(MidiThreads, AnUnplugStormWhileTheSessionPumps) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made.has_value());
  vorn_test::host::Rig rig = std::move(*made);
  vorn_platform::midi::Bus bus;
  Midi midi(bus);
  std::atomic<std::uint32_t> current{bus.plug("K")};
  ASSERT_TRUE(midi.connect(*rig.host, std::nullopt).has_value());
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    for (int i = 0; i < 300; ++i) {
      const auto id = current.load();
      // Nothing that sounds: no renderer drains voice commands here.
      bus.send(id, {0xB0, 1, 64});
      bus.send(id, {0x80, 60, 0});
      // Replugging gives a new id, so the second thread may still send to one that has just gone.
      // Such sends may fail, and their results are ignored.
      current.store(bus.replug(id));
    }
    stop.store(true);
  });
  std::thread second([&] {
    while (!stop.load()) bus.send(current.load(), {0xF8});
  });
  double now = 0.0;
  while (!stop.load()) {
    // Steps of 0.1 s of control time bring a refresh, due every 0.5 s, round again and again while
    // the keyboard keeps changing.
    now += 0.1;
    ASSERT_TRUE(rig.host->pump(now).has_value());
    ASSERT_TRUE(midi.pump(*rig.host, false).has_value());
  }
  // Both threads must have ended before the last check, so that current no longer changes. The
  // extra second of control time is longer than the refresh interval, so this pump looks again and
  // must end up on the final id.
  storm.join();
  second.join();
  bus.flush();
  now += 1.0;
  ASSERT_TRUE(rig.host->pump(now).has_value());
  ASSERT_TRUE(midi.pump(*rig.host, false).has_value());
  ASSERT_NE(midi.connection().as<Link::Open>(), nullptr);
  EXPECT_EQ(midi.connection().as<Link::Open>()->device.id, std::to_string(current.load()));
}

}  // namespace
}  // namespace vorn_native_window::midi
