#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "native-audio/tests/audio_send/tap_fixture.h"

namespace {

using namespace vorn_native_audio;
using tap_test::block;
using tap_test::Sides;

// The control thread pushes every rendered block, the callback renders and
// keeps the gate, the send thread pops: every frame pushed is sent, counted
// as dropped or still queued, never two of these, and nothing is sent before
// it was heard or once it is stale.
TEST(AudioTapThreads, EveryFramePushedIsSentDroppedOrQueuedExactlyOnce) {
  Sides s;
  auto tap = s.control.enable();
  ASSERT_TRUE(tap);
  constexpr int buffers = 600;
  std::atomic<bool> rendered_all{false};
  std::atomic<bool> pushed_all{false};
  std::uint64_t pushed = 0;
  std::uint64_t sent = 0;
  std::uint64_t misplaced = 0;

  std::thread callback([&] {
    for (int i = 0; i < buffers; ++i) {
      s.buffer();
      std::this_thread::yield();
    }
    rendered_all.store(true);
  });
  std::thread control([&] {
    std::uint64_t next = 0;
    for (;;) {
      const bool last = rendered_all.load();
      while (next + 256 <= s.shared->position.load()) {
        s.control.push(block(next));
        pushed += 256;
        next += 256;
      }
      if (last) break;
      std::this_thread::yield();
    }
    pushed_all.store(true);
  });
  std::thread send([&] {
    std::uint64_t after = 0;
    for (;;) {
      const bool last = pushed_all.load();
      const std::uint64_t now = audio_input::clock::mono_ns();
      const auto p = tap->pop_at(now);
      if (p) {
        const bool heard = p->start_frame + p->frames <= s.shared->position.load();
        const bool fresh = now <= p->presented_ns || now - p->presented_ns <= audio_send::max_age_ns;
        if (!heard || !fresh || p->start_frame < after) ++misplaced;
        after = p->start_frame + p->frames;
        sent += p->frames;
        continue;
      }
      if (last) break;
      std::this_thread::yield();
    }
  });
  callback.join();
  control.join();
  send.join();

  // One more buffer covers every pushed block; the rest then leaves the ring.
  s.buffer();
  while (const auto p = tap->pop_at(std::numeric_limits<std::uint64_t>::max())) sent += p->frames;
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(pushed, std::uint64_t{buffers} * 256);
  EXPECT_EQ(sent + tap->dropped(), pushed) << "sent " << sent << ", dropped " << tap->dropped();
}

}  // namespace
