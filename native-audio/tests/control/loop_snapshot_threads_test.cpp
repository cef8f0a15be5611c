/*
 * Checks that a loop snapshot copied to another thread stays readable while the control thread
 * replaces the host's own. The test thread refreshes the host and stores a fresh copy in a shared
 * slot; a reader thread takes copies from that slot and walks their notes and regions. A mutex
 * guards only the slot, so the walking overlaps with the refreshing, which is the case under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

lf::LoopNote note(double id, double beat) { return lf::LoopNote{id, beat, 1, 60, 0.5, std::nullopt}; }

// The per-track lists all get six entries, so they agree on the number of tracks.
lf::LoopData loop_of(double length, std::vector<lf::LoopNote> notes) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = length;
  lf::Layer layer;
  layer.notes = std::move(notes);
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

void load(Host& host, lf::LoopData loop) {
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

// A copy handed to another thread keeps reading the lists it was made with
// while the control thread rebuilds its own.
TEST(LoopSnapshot, ReadersWalkCopiesWhileTheControlThreadRefreshes) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0), note(2, 1), note(3, 2)}));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> walked{0};
  loop_host::LoopSnapshot first = *host.loop()->snapshot;
  std::mutex handoff;
  std::optional<loop_host::LoopSnapshot> latest = first;
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      std::optional<loop_host::LoopSnapshot> copy;
      {
        // The lock covers just the copy. Walking under it would hold up the writer's handoff and
        // hide most of the overlap.
        std::lock_guard lock(handoff);
        copy = latest;
      }
      double sum = 0;
      for (const lp::DrawnNote& n : *copy->notes) sum += n.midi;
      for (const lp::Region& r : *copy->regions) sum += r.end;
      // Three notes at pitch 60 add up to at least 180, so a walk over intact lists is counted.
      if (sum > 0) walked.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < 100000; ++i) {
    // Every tenth refresh rebuilds the lists, as after an edit.
    if (i % 10 == 0) host.loop()->changed = true;
    ASSERT_TRUE(host.refresh_loop().has_value());
    // Taken after the refresh, so the rebuild itself is not serialized with the reader.
    std::lock_guard lock(handoff);
    latest = *host.loop()->snapshot;
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GT(walked.load(), 0u);
  // The first copy still has its three notes after 10,000 forced rebuilds.
  EXPECT_EQ(first.notes->size(), 3u);
}

}  // namespace
}  // namespace vorn_native_audio::control
