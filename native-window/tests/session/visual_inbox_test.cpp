#include "native-window/src/session/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using vorn_native_audio::control::VisualEvent;
using vorn_native_audio::lifecycle::Lifecycle;
using vorn_native_audio::lifecycle::Phase;
using vorn_native_window::session::StatusCell;
using vorn_native_window::session::VisualInbox;
namespace visual = vorn_native_audio::control::visual;

struct Lane {
  Lane() {
    auto [tx, rx] = vorn_native_audio::control::visuals::channel(4096);
    sender = std::move(tx);
    inbox.emplace(std::move(rx));
  }
  void send(vorn_native_audio::control::VisualEventKind kind, std::uint64_t sequence, std::uint64_t frame = 0,
            double time = 0.0, std::uint32_t rate = 48000) {
    VisualEvent event{std::move(kind), sequence, frame, time, rate};
    ASSERT_TRUE(sender.try_send(event));
  }
  vorn_native_audio::control::visuals::Sender sender;
  std::optional<VisualInbox> inbox;
  Lifecycle lifecycle = Lifecycle::make();
};

TEST(VisualInbox, ReceiptsOfAnEmptyLaneAreExact) {
  Lane lane;
  EXPECT_EQ(lane.inbox->take(lane.lifecycle).receipts.value().dump(),
            R"({"resets":0,"dropped":0,"received":0,"voiceOn":0,"voiceOff":0,"lightOn":0,"lightOff":0,)"
            R"("moves":0,"lastSequence":0,"lastAudioFrame":null,"lastControlSeconds":null,)"
            R"("producerClosed":false,"fault":null})");
}

TEST(VisualInbox, CountsByKindAndDeliversAllBeforeTheProducerCloses) {
  Lane lane;
  lane.send(visual::Reset{17}, 1);
  lane.send(visual::VoiceOn{}, 2, 10, 0.5);
  lane.send(visual::Hit{}, 3, 10, 0.5);  // same frame and time are in order
  lane.send(visual::LightOn{}, 4, 20, 0.6, 8000);
  lane.send(visual::Move{}, 5, 30, 0.7, 192000);
  lane.send(visual::Reset{20}, 6, 40, 0.8);
  lane.sender.close();
  auto batch = lane.inbox->take(lane.lifecycle);
  EXPECT_EQ(batch.events.size(), 6u);
  const auto& r = batch.receipts;
  EXPECT_EQ(r.resets, 2u);
  EXPECT_EQ(r.dropped, 20u);
  EXPECT_EQ(r.voice_on, 1u);
  EXPECT_EQ(r.light_on, 1u);
  EXPECT_EQ(r.moves, 1u);
  EXPECT_EQ(r.received, 6u);
  EXPECT_EQ(r.last_audio_frame, 40u);
  EXPECT_TRUE(r.producer_closed);
  EXPECT_FALSE(r.fault);
  EXPECT_EQ(lane.lifecycle.phase(), Phase::Ready);
}

TEST(VisualInbox, AnOrderingBreakFaultsForGoodAndFailsTheLifecycle) {
  struct Case {
    std::uint64_t sequence;
    std::uint64_t frame;
    double time;
    std::uint32_t rate;
    std::uint64_t faulted_at;
  };
  const Case cases[] = {
      {2, 0, 0.0, 48000, 2},  // the first must be 1
      {1, 0, 0.0, 7999, 1},
      {1, 0, 0.0, 192001, 1},
      {1, 0, std::numeric_limits<double>::infinity(), 48000, 1},
      {1, 0, std::nan(""), 48000, 1},
  };
  for (const auto& c : cases) {
    Lane lane;
    lane.send(visual::VoiceOff{}, c.sequence, c.frame, c.time, c.rate);
    auto batch = lane.inbox->take(lane.lifecycle);
    EXPECT_TRUE(batch.events.empty());
    EXPECT_EQ(batch.receipts.fault,
              "Invalid native visual event ordering at sequence " + std::to_string(c.faulted_at) + ".");
    EXPECT_EQ(lane.lifecycle.phase(), Phase::Failed);
  }
  // A clock going back faults after the good ones were delivered.
  Lane lane;
  lane.send(visual::VoiceOn{}, 1, 100, 1.0);
  lane.send(visual::VoiceOn{}, 2, 99, 1.0);
  lane.send(visual::VoiceOn{}, 3, 200, 2.0);
  auto batch = lane.inbox->take(lane.lifecycle);
  EXPECT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.receipts.fault, "Invalid native visual event ordering at sequence 2.");
  EXPECT_TRUE(lane.inbox->take(lane.lifecycle).events.empty());  // never taken again
}

TEST(VisualInbox, OneDrainTakesAtMostTheCapacity) {
  auto [tx, rx] = vorn_native_audio::control::visuals::channel(8192);
  VisualInbox inbox(std::move(rx));
  for (std::uint64_t i = 1; i <= 5000; ++i) {
    VisualEvent event{visual::Move{}, i, i, 0.0, 48000};
    ASSERT_TRUE(tx.try_send(event));
  }
  auto life = Lifecycle::make();
  EXPECT_EQ(inbox.take(life).events.size(), 4096u);
  EXPECT_EQ(inbox.take(life).events.size(), 904u);
}

TEST(SessionStatus, ACopyIsDoneOnlyOnceTheLifecycleEnded) {
  StatusCell cell;
  auto life = Lifecycle::make();
  auto first = cell.snapshot(life);
  EXPECT_FALSE(first.running);
  EXPECT_FALSE(first.host);
  EXPECT_EQ(first.storage.label, "Session only");
  EXPECT_FALSE(first.done);
  life.fail();
  EXPECT_TRUE(cell.snapshot(life).done);
  cell.update([](auto& s) { EXPECT_FALSE(s.done); });
}

}  // namespace
