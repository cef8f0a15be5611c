/*
 * Sends hand-numbered visual events through a real channel into a VisualInbox and checks what take
 * gives back: events in the view's own types, running receipts, and the effect on a Lifecycle.
 * Sequences start at 1 and rise by one, frames may repeat but not go back, and the first break
 * stops delivery. The last test covers how a status snapshot derives its done flag from the
 * lifecycle.
 */
#include "native-window/src/session/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "native-audio/src/control/visuals.h"

namespace {

using vorn_native_audio::control::VisualEvent;
using vorn_native_window::session::StatusCell;
using vorn_native_window::session::VisualInbox;
using vorn_native_window::view::lifecycle::Lifecycle;
using vorn_native_window::view::lifecycle::Phase;
namespace visual = vorn_native_audio::control::visual;
namespace own = vorn_native_window::view::visual;

// Sequence position and fault persist in the inbox between takes, so a test that needs a clean
// start builds a new Lane.
struct Lane {
  Lane() {
    auto [tx, rx] = vorn_native_audio::control::visuals::channel(4096);
    sender = std::move(tx);
    inbox.emplace(std::move(rx));
  }
  // A failed ASSERT leaves this helper, not the calling test. The default frame and time may
  // repeat from event to event without breaking the order.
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
  // Compared as text, so key order counts too. Before the first event the last sequence is 0,
  // while the last frame and time are null.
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
  // This rate and the next are the lowest and highest accepted; 7999 and 192001 are refused in the
  // ordering test.
  lane.send(visual::LightOn{}, 4, 20, 0.6, 8000);
  lane.send(visual::Move{}, 5, 30, 0.7, 192000);
  lane.send(visual::Reset{20}, 6, 40, 0.8);
  lane.sender.close();
  auto batch = lane.inbox->take(lane.lifecycle);
  EXPECT_EQ(batch.events.size(), 6u);
  const auto& r = batch.receipts;
  EXPECT_EQ(r.resets, 2u);
  // The resets carry 17 and 20, and the result is 20, not 37: the figures are not summed.
  EXPECT_EQ(r.dropped, 20u);
  EXPECT_EQ(r.voice_on, 1u);
  EXPECT_EQ(r.light_on, 1u);
  EXPECT_EQ(r.moves, 1u);
  EXPECT_EQ(r.received, 6u);
  EXPECT_EQ(r.last_audio_frame, 40u);
  // The close is reported in the same batch as the six events queued ahead of it, and it does not
  // fail the lifecycle.
  EXPECT_TRUE(r.producer_closed);
  EXPECT_FALSE(r.fault);
  EXPECT_EQ(lane.lifecycle.phase(), Phase::Ready);
}

TEST(VisualInbox, EachKindArrivesAsThePagesKindWithItsFields) {
  Lane lane;
  const vorn_core::note_bus::Owner owner = vorn_core::note_bus::Owner::loop(vorn_base::TrackIndex{3});
  lane.send(visual::Midi{}, 1);
  lane.send(visual::Reset{17}, 2);
  lane.send(visual::VoiceOn{.midi = 60.5, .owner = owner, .voice = 9, .velocity = 0.25}, 3);
  lane.send(visual::VoiceRefused{.midi = 61.0, .owner = owner}, 4);
  lane.send(visual::VoiceOff{.midi = 62.0, .owner = owner, .voice = 10, .end = {}}, 5);
  lane.send(visual::LightOn{.light = 4, .midi = 63.0, .owner = owner, .velocity = 0.5, .x = 0.1, .y = 0.2,
                            .positioned = true},
            6);
  lane.send(visual::LightOff{.light = 4, .midi = 63.0}, 7);
  lane.send(visual::Move{.midi = 64.0, .x = 0.3, .y = 0.4}, 8);
  lane.send(visual::Hit{.pad = 2, .velocity = 0.75, .voice = 5, .step = 12}, 9);
  lane.send(visual::Chord{}, 10, 1234, 2.5, 44100);
  const auto batch = lane.inbox->take(lane.lifecycle);
  ASSERT_EQ(batch.events.size(), 10u);
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    // The events were sent in the order of the variant's alternatives, so position i must hold
    // index i. Reordering the alternatives or inserting one means changing the sends above.
    EXPECT_EQ(batch.events[i].kind.index(), i);
    EXPECT_EQ(batch.events[i].sequence, i + 1);
  }
  EXPECT_EQ(std::get<own::Reset>(batch.events[1].kind).dropped, 17u);
  EXPECT_EQ(std::get<own::VoiceOn>(batch.events[2].kind),
            (own::VoiceOn{.midi = 60.5, .owner = owner, .voice = 9, .velocity = 0.25}));
  EXPECT_EQ(std::get<own::VoiceRefused>(batch.events[3].kind).owner, owner);
  EXPECT_EQ(std::get<own::VoiceOff>(batch.events[4].kind).voice, 10u);
  EXPECT_EQ(std::get<own::LightOn>(batch.events[5].kind),
            (own::LightOn{.light = 4, .midi = 63.0, .owner = owner, .velocity = 0.5, .x = 0.1, .y = 0.2,
                          .positioned = true}));
  EXPECT_EQ(std::get<own::LightOff>(batch.events[6].kind).light, 4u);
  EXPECT_EQ(std::get<own::Move>(batch.events[7].kind).y, 0.4);
  const auto& hit = std::get<own::Hit>(batch.events[8].kind);
  EXPECT_EQ(hit.pad, 2u);
  EXPECT_EQ(hit.voice, 5u);
  EXPECT_EQ(hit.velocity, 0.75);
  EXPECT_EQ(hit.step, std::optional<std::uint8_t>(12));
  // The chord alone was sent with values other than the helper's defaults, so these three checks
  // show that frame, time and rate are carried over.
  EXPECT_EQ(batch.events[9].frame, 1234u);
  EXPECT_EQ(batch.events[9].time, 2.5);
  EXPECT_EQ(batch.events[9].sample_rate, 44100u);
}

TEST(VisualInbox, AnOrderingBreakFaultsForGoodAndFailsTheLifecycle) {
  struct Case {
    std::uint64_t sequence;
    std::uint64_t frame;
    double time;
    std::uint32_t rate;
    // The message names the sequence that arrived, not the one awaited: a lane that opens with 2
    // reports 2.
    std::uint64_t faulted_at;
  };
  // Each row breaks one rule with a single event: wrong first number, rate one outside either end,
  // or a time that is not finite. Going backwards takes two events and is tested after the loop.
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
  // Only the frame goes back, 100 to 99; the time stays equal, which is allowed. Event 3 is ahead
  // of both yet is not delivered, because the fault at 2 has already ended the lane.
  lane.send(visual::VoiceOn{}, 2, 99, 1.0);
  lane.send(visual::VoiceOn{}, 3, 200, 2.0);
  auto batch = lane.inbox->take(lane.lifecycle);
  EXPECT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.receipts.fault, "Invalid native visual event ordering at sequence 2.");
  EXPECT_TRUE(lane.inbox->take(lane.lifecycle).events.empty());  // never taken again
}

TEST(VisualInbox, OneDrainTakesAtMostTheCapacity) {
  // Twice the inbox's limit, so all 5000 events fit and the cut at 4096 comes from take. The other
  // 904 stay queued, and the second take continues at sequence 4097 without a fault.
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
  // The flag is set on the copy handed out: the stored status still says false after a snapshot
  // has reported true.
  cell.update([](auto& s) { EXPECT_FALSE(s.done); });
}

}  // namespace
