/*
 * Checks how a renderer is lent to an audio stream and taken back. `lend` splits ownership in two:
 * the lease goes with the stream's callback, and `returned` stays with the owner, who gets the
 * renderer back through `reclaim`. Releasing or destroying the lease hands the renderer over, and
 * `reclaim` waits a limited time for that. The last test also follows the audio tap, whose gate
 * must close when the lease ends and open anew with the next stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "native-audio/src/device/renderer_owner.h"
#include "native-audio/tests/render/device_rig.h"

namespace {

using namespace vorn_native_audio;
using namespace vorn_native_audio::device::renderer_owner;
using device_test::Rig;

const char* const not_returned = "The audio stream did not return its renderer.";

TEST(RendererLease, AStreamTornDownMidLeaseReturnsTheRendererAtOnce) {
  Rig rig;
  ASSERT_TRUE(rig);
  // Kept as a bare address to prove at the end that the very same renderer came back.
  render::Renderer* const original = rig.renderer.get();
  auto lent = lend(std::move(rig.renderer));
  std::optional<Lease> held(std::move(lent.lease));
  std::vector<float> buffer(2 * 256);
  held->renderer()->output_to_device_at(std::span(buffer), 2, std::nullopt);
  held.reset();  // the stream and its callback go
  // A wait of zero is enough because destroying the lease has already handed the renderer over.
  auto back = lent.returned.reclaim(std::chrono::milliseconds(0));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->get(), original);
}

TEST(RendererLease, ALateDropLeavesTheRendererInTheRing) {
  Rig rig;
  ASSERT_TRUE(rig);
  auto lent = lend(std::move(rig.renderer));
  const auto start = std::chrono::steady_clock::now();
  // The lease is still held, so this runs into the default limit, which is at least 500 ms. Giving
  // up loses nothing: the later release can still be reclaimed.
  auto gave_up = lent.returned.reclaim();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), not_returned);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  lent.lease.release();
  EXPECT_EQ(lent.lease.renderer(), nullptr);
  auto back = lent.returned.reclaim(std::chrono::milliseconds(0));
  ASSERT_TRUE(back);
  EXPECT_NE(*back, nullptr);
}

TEST(RendererLease, ALeaseGoneEmptyHandedEndsTheWaitAtOnce) {
  auto lent = lend(nullptr);
  // Nothing was lent, so the release has nothing to hand over; destroying the moved lease then
  // tells the waiting side that nothing will come.
  lent.lease.release();
  { Lease gone(std::move(lent.lease)); }
  const auto start = std::chrono::steady_clock::now();
  auto back = lent.returned.reclaim();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), not_returned);
  // Below the 500 ms of a full wait, so the call must have noticed that the lease was gone rather
  // than run out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST(RendererLease, DroppingTheLeaseClosesTheLinkAudioGate) {
  Rig rig;
  ASSERT_TRUE(rig);
  ASSERT_TRUE(rig.lifecycle.opened() || rig.lifecycle.phase() == lifecycle::Phase::Ready);
  rig.sound_on();
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(rig.start(i));
  rig.attach_tap();
  auto tap = rig.host->enable_audio_tap();
  ASSERT_TRUE(tap) << tap.error();
  std::vector<float> buffer(2 * 256);
  // Collect each rendered block into the tap, as the host's tick does.
  const auto collect = [&] {
    while (auto block = rig.ports().capture().pop()) rig.host->audio_send()->push(*block);
  };
  for (int i = 0; i < 4; ++i) {
    rig.callback(std::span(buffer), 2);
    collect();
  }
  // Everything played since the tap opened lies in the gate.
  ASSERT_TRUE(tap->pop());

  auto lent = lend(std::move(rig.renderer));
  lent.lease.renderer()->output_to_device_at(std::span(buffer), 2, std::nullopt);
  collect();
  // The block just collected is still unread, yet the tap yields nothing once the lease is
  // released: a closed gate hides what was already queued.
  lent.lease.release();
  EXPECT_FALSE(tap->pop());
  auto back = lent.returned.reclaim(std::chrono::milliseconds(0));
  ASSERT_TRUE(back);
  // The rig needs its renderer back before `callback` can play again.
  rig.renderer = std::move(*back);
  EXPECT_FALSE(tap->pop());
  // A new stream's first buffer opens a new gate; what played before it is dropped.
  const std::uint64_t dropped = tap->dropped();
  rig.callback(std::span(buffer), 2);
  collect();
  rig.callback(std::span(buffer), 2);
  collect();
  auto next = tap->pop();
  ASSERT_TRUE(next);
  // The count rises because blocks left from the earlier stream are thrown away, not delivered
  // late into the new gate.
  EXPECT_GT(tap->dropped(), dropped);
}

}  // namespace
