/*
 * Checks how a session's Handle admits commands and requests when no control thread reads the
 * queue. Each test sends through the handle and then reads the inbox itself, so it can count
 * exactly what was queued, refused or stamped. Admission turns on two things the tests set by
 * hand: how full the queue is and which phase the lifecycle is in. The lifecycle also counts
 * output cuts, and these rise even when the command behind them is refused. Loads carry a
 * generation too, and a newer reservation makes the older one stale.
 */
#include "native-window/src/session/handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "native-audio/src/control/visuals.h"

namespace {

using namespace std::chrono_literals;
using vorn_native_window::view::lifecycle::Lifecycle;
using vorn_native_window::view::lifecycle::Phase;
using vorn_native_window::session::Command;
using vorn_native_window::session::Handle;
using vorn_native_window::session::Inbox;
using vorn_native_window::session::Sent;
namespace command = vorn_native_window::session::command;

// A session whose control thread never drains: the consumer is stopped.
struct Stopped {
  Stopped() : Stopped(Lifecycle::starting()) {}
  // Tests that need open-gated requests to reach the queue pass Lifecycle::make(). In the default
  // starting phase those requests are refused before the queue is tried.
  explicit Stopped(Lifecycle lifecycle) {
    auto [visual_tx, visual_rx] = vorn_native_audio::control::visuals::channel(4096);
    visual_sender = std::move(visual_tx);
    auto [h, i] = Handle::make(std::move(lifecycle), std::move(visual_rx));
    handle.emplace(std::move(h));
    inbox.emplace(std::move(i));
  }
  // Leaves the queue at command_capacity, which the tests count as 128, so the next send finds it
  // full. ASSERT_TRUE returns from this function alone, not from the test that called it.
  void fill() {
    for (std::size_t i = 0; i < vorn_native_window::session::command_capacity; ++i) {
      ASSERT_TRUE(handle->try_send(command::Tempo{120.0}));
    }
  }
  // Empties the inbox as it counts, so a second call would give 0. Tests call it last.
  std::size_t queued() {
    std::size_t n = 0;
    while (inbox->try_receive()) ++n;
    return n;
  }
  // Kept as a member so the channel's sending end is not destroyed when the constructor returns.
  vorn_native_audio::control::visuals::Sender visual_sender;
  std::optional<Handle> handle;
  // Optional so that a test can destroy the inbox alone, which to the handle looks like a control
  // thread that has gone.
  std::optional<Inbox> inbox;
};

TEST(SessionAdmission, TheStampIsTheClockLessTheAgeCappedAtOneSecond) {
  Stopped s;
  struct Case {
    std::chrono::nanoseconds age;
    std::uint64_t now;
    std::uint64_t stamp;
  };
  const Case cases[] = {
      {1s, 5'000'000'000, 4'000'000'000},       // exactly 1 s is used as is
      {1s + 1ns, 5'000'000'000, 4'000'000'000},  // more counts as 1 s
      {250ms, 5'000'000'000, 4'750'000'000},
      {-3ms, 5'000'000'000, 5'000'000'000},      // a negative age counts as 0
      {1s, 400'000'000, 0},                      // older than the clock: 0
  };
  for (const auto& c : cases) {
    Command cmd = command::On{69};
    // The clock reading is passed in, so the stamps are exact: 5,000,000,000 less 250 ms gives
    // 4,750,000,000.
    ASSERT_EQ(s.handle->commands().try_send_aged_at(cmd, c.age, c.now), Sent::sent);
    // Taken out in each round, so the stamp checked belongs to this row.
    auto received = s.inbox->try_receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->received_ns, c.stamp) << "age " << c.age.count() << " now " << c.now;
  }
}

TEST(SessionAdmission, AFullQueueSkipsSoundsReleasesEndingsAndLetsOthersWait) {
  Stopped s;
  s.fill();
  auto on = s.handle->try_send_played(command::NormalizedOn{60, 0.5}, 0ns);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "VORN is busy for a moment; that gesture was skipped.");

  EXPECT_FALSE(s.handle->shared()->release_player.load());
  // A release must not be lost. With the queue full it still reports success, but raises
  // release_player instead of being queued, as the count at the end confirms.
  EXPECT_TRUE(s.handle->try_send_played(command::Off{60}, 0ns));
  EXPECT_TRUE(s.handle->shared()->release_player.load());

  // Play is not a played gesture, so try_send keeps trying for at least 750 ms before it gives up,
  // and its refusal has other words.
  const auto started = std::chrono::steady_clock::now();
  auto play = s.handle->try_send(command::Play{});
  ASSERT_FALSE(play);
  EXPECT_EQ(play.error(), "VORN is busy for a moment. Try that again.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 750ms);

  s.handle->send(command::Play{});  // one attempt, nothing reported
  EXPECT_EQ(s.queued(), 128u);       // none of the refused ones got in
}

TEST(SessionAdmission, AStopCutsTheOutputEvenWhenItIsRefused) {
  Stopped s;
  s.fill();
  // The counts below are relative to this value, so the test does not depend on where the counter
  // starts.
  const auto before = s.handle->lifecycle().cuts();
  s.handle->send(command::Stop{});  // full: refused
  EXPECT_EQ(s.handle->lifecycle().cuts(), before + 1);
  s.inbox.reset();  // the control thread is gone
  // A looper stop wrapped in Loop cuts the output just as command::Stop does. With the inbox gone
  // the refusal is "closed" and no longer "busy".
  auto stop = s.handle->try_send(command::Loop{vorn_core::looper::Command::Stop{}});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "The native session has closed.");
  EXPECT_EQ(s.handle->lifecycle().cuts(), before + 2);
  // The third cut comes from a MidiPanic refused by the lifecycle itself, so a closing session can
  // still be silenced.
  s.handle->lifecycle().close();
  EXPECT_EQ(s.handle->try_send(command::MidiPanic{}).error(), "The native session is closing.");
  EXPECT_EQ(s.handle->lifecycle().cuts(), before + 3);
}

TEST(SessionAdmission, GatesFollowTheLifecyclePhase) {
  Stopped s;
  auto& life = s.handle->lifecycle();
  // Starting: open-gated requests wait for the device, others queue.
  EXPECT_EQ(s.handle->request_output_test().error(), "The native session is still starting.");
  EXPECT_TRUE(s.handle->request_loop_capture());
  ASSERT_TRUE(life.opened());
  EXPECT_TRUE(s.handle->request_output_test());
  // std::get throws if the close was not accepted. The request it yields is what frontend_flushed
  // needs to move the phase from Preparing to Saving.
  auto accepted = std::get<vorn_native_window::view::lifecycle::requested::Accepted>(
      life.request_close(vorn_native_window::view::lifecycle::Intent::Window));
  EXPECT_EQ(life.phase(), Phase::Preparing);
  EXPECT_EQ(s.handle->request_output_test().error(), "The native session is closing.");
  EXPECT_EQ(s.handle->request_output_select(std::nullopt).error(), "The native session is closing.");
  EXPECT_TRUE(s.handle->try_send(command::On{60}));  // gestures still go
  ASSERT_TRUE(life.frontend_flushed(accepted.request));
  EXPECT_EQ(life.phase(), Phase::Saving);
  EXPECT_TRUE(s.handle->request_save());  // no gate: the save before closing
  life.close();
  EXPECT_EQ(s.handle->request_sound(vorn_native_window::view::sound::action::Describe{vorn_native_window::view::sound::SoundTarget::song()}).error(), "The native session is closing.");
  EXPECT_EQ(s.handle->try_send(command::On{60}).error(), "The native session is closing.");
  EXPECT_TRUE(s.handle->request_note_action(1, {}));  // no gate either
  // The five are the loop capture while starting, the output test while open, the On while
  // preparing, the save while saving, and the note action after the close.
  EXPECT_EQ(s.queued(), 5u);
}

TEST(SessionAdmission, ARequestThatCannotQueueLeavesNothingBehind) {
  Stopped s(Lifecycle::make());
  s.fill();
  struct Case {
    std::string_view busy;
    std::string got;
  };
  // The requests run while this array is built, one after the other, all against the same full
  // queue. Only their error texts are kept.
  const Case cases[] = {
      {"The music session is busy or closed.", s.handle->request_link({}).error()},
      {"The native session is busy. Try again.", s.handle->request_sound(vorn_native_window::view::sound::action::Describe{vorn_native_window::view::sound::SoundTarget::song()}).error()},
      {"The native session is busy or closed. Try Recall again.", s.handle->request_recall({}).error()},
      {"The native session is busy. Try again.", s.handle->request_audio_peaks("take").error()},
      {"The native session is busy or closed. Try that edit again.", s.handle->request_note_action(2, {}).error()},
      {"The native session is busy or closed. Try testing again.", s.handle->request_output_test().error()},
      {"The native session is busy or closed. Try capturing again.", s.handle->request_loop_capture().error()},
      {"The native session is busy or closed. Try capturing again.", s.handle->request_music_capture().error()},
      {"The native session is busy or closed. Try choosing again.", s.handle->request_output_buffer(256).error()},
      {"The native session is busy or closed. Try choosing again.",
       s.handle->request_output_select(std::nullopt).error()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.busy);
  // Just the commands from fill are there, so no refused request took a place.
  EXPECT_EQ(s.queued(), 128u);
}

TEST(SessionAdmission, ADroppedRequestClosesItsReply) {
  Stopped s(Lifecycle::make());
  auto answer = s.handle->request_loop_capture();
  ASSERT_TRUE(answer);
  auto received = s.inbox->try_receive();
  ASSERT_TRUE(received);
  received.reset();  // the control thread drops it unanswered
  // The answer is "closed" and not a timeout, so a caller can tell a dropped request from a slow
  // one.
  EXPECT_EQ(answer->wait_for(60s).error(), vorn_platform::NoAnswer::closed);
}

TEST(SessionAdmission, LoadsAreSentOnlyWhileCurrentAndOpen) {
  Stopped s;
  EXPECT_EQ(s.handle->reserve_loop_load("song-open-1").error(), "The native session is still starting.");
  ASSERT_TRUE(s.handle->lifecycle().opened());
  auto a = s.handle->reserve_loop_load("song-open-1");
  auto b = s.handle->reserve_loop_load("song-open-2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a + 1, *b);
  // Reserving b made a stale, so a is refused here although it was never sent or cancelled.
  EXPECT_EQ(s.handle->request_loop_load(*a, {}, {}).error(),
            "This arrangement load was cancelled, superseded or closed.");
  auto sent = s.handle->request_loop_load(*b, {}, {});
  ASSERT_TRUE(sent);
  auto received = s.inbox->try_receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<command::LoadLoop>(received->command).request.generation, *b);
  // Cancelling by generation works even after the load was sent and received, so the receiver has
  // to ask again whether it is current.
  s.handle->cancel_loop_load_generation(*b);
  EXPECT_FALSE(s.handle->current_loop_load(*b));
}

}  // namespace
