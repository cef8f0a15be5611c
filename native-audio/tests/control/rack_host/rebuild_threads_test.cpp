// Racks rebuilt, updated and removed while the renderer plays on its own
// thread: every chain is made and warmed here and every replaced one comes
// back through the retired ring, so the audio thread frees nothing (the
// real-time sanitizer build stops on any free there).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "native-audio/src/control/host.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace lf = vorn_core::loop_format;

TEST(RackThreads, RebuildsUpdatesAndRemovalsFreeNothingOnTheAudioThread) {
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made.has_value()) << made.error();
  vorn_test::host::Rig rig = std::move(*made);
  Host& host = *rig.host;
  ASSERT_TRUE(vorn_test::host::load_song(host).has_value());

  std::atomic<bool> done{false};
  std::thread audio([&] {
    vorn_base::realtime::Scope rt;
    while (!done.load(std::memory_order_acquire)) rig.render();
  });
  const std::size_t before = vorn_test::realtime_allocations();
  const std::array<lf::RackStrip, 3> strips{lf::RackStrip::for_track(0), lf::RackStrip::drums(), lf::RackStrip::master()};
  std::uint64_t tokens = 0;
  const auto settle = [&] {
    // Waits for ring room with a generous bound; the renderer drains it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    host.sync_racks();
    while (!host.racks_settled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
      ASSERT_TRUE(host.collect().has_value());
      host.sync_racks();
    }
    ASSERT_TRUE(host.racks_settled());
  };
  for (int round = 0; round < 100; ++round) {
    const lf::RackStrip strip = strips[static_cast<std::size_t>(round) % strips.size()];
    lf::Rack rack = vorn_test::host::rack_of({"delay", "eq", "chorus"});
    switch (round % 4) {
      case 0: break;  // a rebuild
      case 1: rack.units[0].values["mix"] = 0.5; [[fallthrough]];
      case 2: rack.units[1].on = round % 8 < 4; break;  // updates in place, or a rebuild when first
      default: rack = {}; break;  // a removal
    }
    ASSERT_TRUE(vorn_test::host::put_rack(host, strip, rack).has_value());
    settle();
    tokens = host.racks().next_token;
  }
  EXPECT_GT(tokens, 20u);
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_EQ(vorn_test::realtime_allocations(), before);
}

}  // namespace
}  // namespace vorn_native_audio::control
