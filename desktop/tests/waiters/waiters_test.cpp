/*
 * Runs the reply waiters, the loop load and the desktop save against a clock that moves only when
 * a test advances it. A test typically opens a reply channel, starts a waiter on the runtime with
 * the receiving end, plays the answering side by hand and then reads the finished result. Loads
 * and saves go through a session handle instead, so there the test first takes the command out of
 * the inbox and answers through the reply it carries. Where time matters, the waiter must be seen
 * waiting on the clock before the clock is advanced. Results are often nested: the outer layer
 * says whether the wait succeeded, the inner one what the answer held.
 */
#include "desktop/src/waiters/waiters.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "desktop/src/save/save.h"
#include "native-window/src/view/lifecycle.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"
#include "test-support/src/shell/jobs.h"

namespace {

using namespace std::chrono_literals;
namespace waiters = vorn_desktop::waiters;
namespace session = vorn_native_window::session;
namespace protocol = vorn_desktop_protocol;
using vorn_base::Result;
using vorn_test::Clocked;
using vorn_test::settles;
using vorn_test::start;
using vorn_test::waiting;
using vorn_native_window::view::lifecycle::Lifecycle;

struct Kind {
  const char* name;
  waiters::Limit limit;
};
// These kinds share one contract, so a single loop checks them all with a plain int as the answer.
// The output waits are left to their own tests because they go through other functions.
const Kind kinds[] = {
    {"audio peaks", waiters::kind::audio_peaks},   {"sound", waiters::kind::sound},
    {"drum sample", waiters::kind::drum_sample},   {"rack", waiters::kind::rack},
    {"drum edit", waiters::kind::drum_edit},       {"edit receipt", waiters::kind::edit_receipt},
    {"recall", waiters::kind::recall},             {"loop capture", waiters::kind::loop_capture},
    {"music capture", waiters::kind::music_capture}, {"loop load", waiters::kind::loop_load},
    {"save", vorn_desktop::save::limit},
};

// The numbers and sentences are spelled out because the table test below reads both from the
// constants themselves and would pass with any value put there.
TEST(ReplyWaiters, EveryKindHasItsWholeSecondLimitAndSentence) {
  EXPECT_EQ(waiters::kind::audio_peaks.limit, 5s);
  EXPECT_EQ(waiters::kind::loop_load.limit, 35s);
  EXPECT_EQ(vorn_desktop::save::limit.limit, 10s);
  EXPECT_EQ(waiters::kind::output_state.limit, 60s);
  EXPECT_EQ(waiters::kind::music_capture.failure, "The native music capture was not acknowledged. Please retry.");
  EXPECT_EQ(waiters::kind::edit_receipt.failure,
            "The edit was not acknowledged. Check the timeline before trying again.");
}

TEST(ReplyWaiters, AnAnswerJustInsideTheLimitPassesAndNoneByItGivesTheSentence) {
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // For audio peaks the 5 s limit becomes 5000 ms, so the first block stops the clock at 4900 ms
    // and the second at exactly 5000 ms.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(k.limit.limit);
    {
      Clocked c;
      auto [tx, rx] = vorn_platform::reply<Result<int>>();
      auto done = start(c.runtime, waiters::await<int>(c.runtime, std::move(rx), k.limit));
      // Advancing before the waiter is on the clock could let it set its deadline from the already
      // moved time, and the limit would then be counted from the wrong start.
      ASSERT_TRUE(waiting(*c.clock));
      c.advance(limit - 100ms);
      ASSERT_TRUE(tx.offer(7));
      ASSERT_TRUE(settles(done));
      EXPECT_EQ(done.get(), Result<int>(7));
    }
    {
      Clocked c;
      auto [tx, rx] = vorn_platform::reply<Result<int>>();
      auto done = start(c.runtime, waiters::await<int>(c.runtime, std::move(rx), k.limit));
      ASSERT_TRUE(waiting(*c.clock));
      // Reaching the limit exactly already counts as too late; no extra millisecond is needed for
      // the wait to fail.
      c.advance(limit);
      ASSERT_TRUE(settles(done));
      EXPECT_EQ(done.get(), Result<int>(std::unexpected(std::string(k.limit.failure))));
      // The waiter let its end go: the late answer is dropped at once.
      EXPECT_FALSE(tx.offer(8));
    }
  }
}

TEST(ReplyWaiters, AClosedChannelGivesTheSentenceAtOnceAndTheSessionsErrorPassesUnchanged) {
  // One clock can serve both blocks because neither moves it.
  Clocked c;
  {
    auto [tx, rx] = vorn_platform::reply<Result<int>>();
    auto done = start(c.runtime, waiters::await<int>(c.runtime, std::move(rx), waiters::kind::sound));
    { auto gone = std::move(tx); }
    // The sender was moved into a variable whose block has ended, so it is destroyed with nothing
    // offered. That alone must end the wait, since the clock stands still.
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "The sound change was not acknowledged. Try again.");
  }
  {
    auto [tx, rx] = vorn_platform::reply<Result<int>>();
    auto done = start(c.runtime, waiters::await<int>(c.runtime, std::move(rx), waiters::kind::recall));
    ASSERT_TRUE(tx.offer(std::unexpected(std::string("There is no such track."))));
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "There is no such track.");
  }
  // The time is still zero, so neither result above can have come from the limit running out.
  EXPECT_EQ(c.clock->now_ns(), 0);
}

// The channel carries a bare optional with no Result around it. An empty optional is therefore a
// successful wait with nothing in it: the outer check passes while the inner value is missing.
TEST(ReplyWaiters, PeaksWithoutValuesAreAnAbsentReply) {
  Clocked c;
  auto [tx, rx] = vorn_platform::reply<std::optional<session::Peaks>>();
  auto done = start(c.runtime, waiters::await_value(c.runtime, std::move(rx), waiters::kind::audio_peaks));
  ASSERT_TRUE(tx.offer(std::nullopt));
  ASSERT_TRUE(settles(done));
  auto got = done.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(ReplyWaiters, ATakesSummaryKeepsItsIdAndNoneIsNull) {
  using Peaks = vorn_native_window::session::Peaks;
  Clocked c;
  {
    auto [tx, rx] = vorn_platform::reply<std::optional<Peaks>>();
    auto done = start(c.runtime, waiters::audio_peaks(c.runtime, std::move(rx), "take-1"));
    Peaks peaks;
    peaks.min = std::make_shared<const std::vector<float>>(std::vector<float>{-0.5f, -0.25f});
    peaks.max = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f, 0.75f});
    // The figures agree with each other: two bins at 100 per second last 0.02 s.
    peaks.bins_per_second = 100;
    peaks.seconds = 0.02;
    ASSERT_TRUE(tx.offer(peaks));
    ASSERT_TRUE(settles(done));
    auto got = done.get();
    ASSERT_TRUE(got && *got);
    // The first dereference opens the wait's result, the second the optional reply, and what
    // remains is the variant of command replies. The assertion before it guards both layers.
    const auto& reply = std::get<protocol::TakePeaksReply>(**got);
    EXPECT_EQ(reply.id, "take-1");
    EXPECT_EQ(reply.buckets_per_second, 100);
    EXPECT_EQ(reply.seconds, 0.02);
    // The peaks went in behind shared pointers, and the reply is compared by content. The sample
    // values are exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(reply.min, (std::vector<float>{-0.5f, -0.25f}));
    EXPECT_EQ(reply.max, (std::vector<float>{0.5f, 0.75f}));
  }
  {
    auto [tx, rx] = vorn_platform::reply<std::optional<Peaks>>();
    auto done = start(c.runtime, waiters::audio_peaks(c.runtime, std::move(rx), "take-1"));
    ASSERT_TRUE(tx.offer(std::nullopt));
    ASSERT_TRUE(settles(done));
    auto got = done.get();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
}

// The conversion passed to the waiter runs on the session's answer. The session offers a success
// here, so the error can only come from the conversion, and it must reach the caller unchanged.
TEST(ReplyWaiters, AConversionsRefusalIsTheReply) {
  Clocked c;
  auto [tx, rx] = vorn_platform::reply<Result<session::NoteActionResult>>();
  auto done = start(c.runtime, waiters::edit_receipt(c.runtime, std::move(rx),
                                                     [](session::NoteActionResult) -> Result<protocol::EditReceipt> {
                                                       return std::unexpected(std::string("Not a receipt."));
                                                     }));
  ASSERT_TRUE(tx.offer(session::NoteActionResult{}));
  ASSERT_TRUE(settles(done));
  EXPECT_EQ(done.get().error(), "Not a receipt.");
}

TEST(ReplyWaiters, TheTestSoundWaitsAtMostSixtySeconds) {
  {
    Clocked c;
    auto [tx, rx] = vorn_platform::reply<Result<void>>();
    auto done = start(c.runtime, waiters::await_test_output(c.runtime, std::move(rx)));
    ASSERT_TRUE(waiting(*c.clock));
    // One second inside the limit, the device's own error still wins over the timeout sentence.
    c.advance(59s);
    ASSERT_TRUE(tx.offer(std::unexpected(std::string("No output device."))));
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "No output device.");
  }
  {
    Clocked c;
    auto [tx, rx] = vorn_platform::reply<Result<void>>();
    auto done = start(c.runtime, waiters::await_test_output(c.runtime, std::move(rx)));
    ASSERT_TRUE(waiting(*c.clock));
    c.advance(60s);
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "The output owner closed before responding.");
    EXPECT_FALSE(tx.offer(Result<void>{}));
  }
}

// This answer travels through a shared one-slot channel instead of a one-shot reply. The test
// keeps its own pointer to the channel so that it can act as the worker after the waiter has taken
// the other.
TEST(ReplyWaiters, TheOutputWaitEndsOnlyWithAnAnswerAClosedChannelOrSixtySeconds) {
  using Answer = vorn_native_window::view::OutputAnswer;
  using vorn_native_window::view::OutputReply;
  using State = vorn_native_window::view::OutputState;
  {
    Clocked c;
    auto channel = std::make_shared<vorn_platform::Channel<Answer>>(1);
    auto done = start(c.runtime, waiters::await_output(c.runtime, OutputReply(channel)));
    ASSERT_TRUE(waiting(*c.clock));
    // This is 100 ms short of the 60 s limit, so an answer sent now must still be delivered.
    c.advance(59'900ms);
    State state;
    state.device_id = "hw:1";
    ASSERT_TRUE(channel->send(state));
    ASSERT_TRUE(settles(done));
    auto got = done.get();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->device_id, "hw:1");
  }
  {
    Clocked c;
    auto channel = std::make_shared<vorn_platform::Channel<Answer>>(1);
    auto done = start(c.runtime, waiters::await_output(c.runtime, OutputReply(channel)));
    ASSERT_TRUE(waiting(*c.clock));
    // Nothing has been sent yet, so the slot is free. The refused send below therefore shows that
    // the waiter gave up the channel, not that the channel was full.
    c.advance(60s);
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "The output owner closed before responding.");
    EXPECT_FALSE(channel->send(State{}));  // a worker answering late never waits
  }
  {
    Clocked c;
    auto channel = std::make_shared<vorn_platform::Channel<Answer>>(1);
    auto done = start(c.runtime, waiters::await_output(c.runtime, OutputReply(channel)));
    // No check for waiting is needed because the clock does not move: the slot holds the answer
    // whether or not the waiter is already listening.
    ASSERT_TRUE(channel->send(std::unexpected(std::string("The output owner is busy. Try again."))));
    ASSERT_TRUE(settles(done));
    auto got = done.get();
    ASSERT_TRUE(got);  // the worker's own refusal is its answer, passed on
    EXPECT_EQ(got->error(), "The output owner is busy. Try again.");
  }
}

TEST(ReplyWaiters, RepliesAreBuiltFromTheAnswers) {
  Clocked c;
  {
    auto [tx, rx] = vorn_platform::reply<Result<session::DrumSampleReceipt>>();
    auto done = start(c.runtime, waiters::drum_sample(c.runtime, std::move(rx)));
    // The empty first field must be written as an explicit null kit and the 4 as the revision; the
    // last field does not appear in the reply text.
    ASSERT_TRUE(tx.offer(session::DrumSampleReceipt{std::nullopt, 4, false}));
    ASSERT_TRUE(settles(done));
    auto got = done.get();
    ASSERT_TRUE(got && *got);
    std::string text;
    protocol::write_reply(text, *got);
    EXPECT_EQ(text, R"({"revision":4,"kit":null})");
  }
  {
    auto [tx, rx] = vorn_platform::reply<Result<session::DrumAnswer>>();
    auto done = start(c.runtime, waiters::drum_edit(c.runtime, std::move(rx)));
    ASSERT_TRUE(tx.offer(session::DrumAnswer{std::nullopt, 9}));
    ASSERT_TRUE(settles(done));
    auto got = done.get();
    ASSERT_TRUE(got && *got);
    std::string text;
    protocol::write_reply(text, *got);
    EXPECT_EQ(text, R"({"drum":null,"revision":9})");
  }
}

TEST(ReplyWaiters, TheRackReplyIsTheSharedStateFieldForField) {
  auto shared = std::make_shared<vorn_core::rack::RackState>();
  shared->revision = 12;
  shared->strip_budget = 99;
  shared->notice = "A unit was left out.";
  shared->strips.resize(8);
  shared->chains.push_back({});
  Clocked c;
  auto [tx, rx] = vorn_platform::reply<Result<std::shared_ptr<const vorn_core::rack::RackState>>>();
  auto done = start(c.runtime, waiters::rack(c.runtime, std::move(rx)));
  ASSERT_TRUE(tx.offer(std::shared_ptr<const vorn_core::rack::RackState>(shared)));
  ASSERT_TRUE(settles(done));
  auto got = done.get();
  ASSERT_TRUE(got && *got);
  // The reply holds a state of its own rather than the shared pointer, so the two are compared by
  // content.
  EXPECT_EQ(std::get<vorn_core::rack::RackState>(**got), *shared);
  std::string copied, original;
  protocol::write_reply(copied, *got);
  protocol::write_reply(original, protocol::CommandReply(*shared));
  // Both texts are parsed before comparing, so the check concerns the values and not how they were
  // laid out.
  EXPECT_EQ(vorn_base::json::parse(copied).value(), vorn_base::json::parse(original).value());
  EXPECT_EQ(shared.use_count(), 1);  // the waiter let its share go
}

TEST(ReplyWaiters, ALoopCaptureWithoutLoopDataHasANullDocumentAndItsNumbers) {
  session::CapturedLoop captured;
  captured.snapshot.revision = 31;
  captured.snapshot.tempo = 96.5;
  captured.settings_revision = 7;
  // The first pass leaves the document as default construction made it; the second sets a pointer
  // to an empty optional. Both must give a null document with the numbers intact. The pointer
  // stays set in the shared capture, so the unset case has to run first.
  for (const bool empty_document : {false, true}) {
    if (empty_document) {
      captured.snapshot.document = std::make_shared<const std::optional<vorn_core::looper::Document>>();
    }
    Clocked c;
    auto [tx, rx] = vorn_platform::reply<Result<session::CapturedLoop>>();
    auto done = start(c.runtime, waiters::loop_capture(c.runtime, std::move(rx)));
    ASSERT_TRUE(tx.offer(captured));
    ASSERT_TRUE(settles(done));
    auto got = done.get();
    ASSERT_TRUE(got && *got);
    std::string text;
    protocol::write_reply(text, *got);
    EXPECT_EQ(text, R"({"revision":31,"settingsRevision":7,"tempo":96.5,"document":null})");
  }
}

// A session whose control thread is the test: it takes the commands and
// answers them by hand.
struct Scripted {
  Scripted() {
    auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(64);
    visuals = std::move(visual_tx);
    auto [h, i] = session::Handle::make(Lifecycle::make(), std::move(visual_rx));
    handle.emplace(std::move(h));
    inbox.emplace(std::move(i));
  }
  // Waits in real time, not on the test's clock, so a command that never comes costs up to 30 s
  // and yields an empty result. Commands of another type met on the way are dropped, together with
  // any reply they carry. The caller owns the returned command, and letting it go unanswered
  // closes its reply.
  template <class C>
  std::optional<C> next(std::chrono::seconds limit = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (auto received = inbox->try_receive()) {
        if (auto* c = std::get_if<C>(&received->command)) return std::move(*c);
        // Goes straight back to the inbox without sleeping, so a queue of other commands is
        // drained quickly.
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  vorn_native_window::view::visuals::Sender visuals;
  std::optional<session::Handle> handle;
  // Optional because the pair is made in the constructor's body, and so that a test can reset it
  // to end the session.
  std::optional<session::Inbox> inbox;
};

// The document has one layer on track 0 with a single one-beat note in a length of 4. Each call
// parses a fresh value, so every load owns its own.
vorn_base::json::Value empty_loop() {
  return vorn_base::json::parse(
             R"({"version":2,"length":4,"layers":[{"track":0,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":0.5}]}]})")
      .value();
}

// The tempo of 39 is turned down while nobody reads the inbox, so the load fails without needing
// the session's answer. The generation must be reserved beforehand, and the failure must release
// it.
TEST(LoopLoadWaiter, ATempoOutsideTheRangeFailsWithTheReadersTextAndCancelsItsGeneration) {
  Scripted s;
  Clocked c;
  auto generation = s.handle->reserve_loop_load("load-a");
  ASSERT_TRUE(generation);
  auto done = start(c.runtime, waiters::loop_load(c.runtime, waiters::LoopLoad{*s.handle, empty_loop(), "load-a",
                                                                               *generation, {1, 2}, 39.0}));
  ASSERT_TRUE(settles(done));
  EXPECT_EQ(done.get().error(), "Invalid arrangement tempo.");
  EXPECT_FALSE(s.handle->current_loop_load(*generation));
}

TEST(LoopLoadWaiter, OfTwoLoadsTheFirstsFailureCancelsOnlyItsOwnGeneration) {
  Scripted s;
  Clocked c;
  auto a = s.handle->reserve_loop_load("load-a");
  // The second reservation supersedes the first before either load starts, which is what makes the
  // first one fail.
  auto b = s.handle->reserve_loop_load("load-b");
  ASSERT_TRUE(a && b);
  auto first = start(c.runtime, waiters::loop_load(c.runtime, waiters::LoopLoad{*s.handle, empty_loop(), "load-a", *a,
                                                                                {1, 2}, 120.0}));
  ASSERT_TRUE(settles(first));
  EXPECT_EQ(first.get().error(), "This arrangement load was cancelled, superseded or closed.");
  // Cancelling must go by generation. If the failing load cancelled whichever one was current, the
  // second load would be lost here.
  EXPECT_TRUE(s.handle->current_loop_load(*b));

  auto second = start(c.runtime, waiters::loop_load(c.runtime, waiters::LoopLoad{*s.handle, empty_loop(), "load-b", *b,
                                                                                 {3, 4}, 120.0}));
  auto command = s.next<session::command::LoadLoop>();
  ASSERT_TRUE(command);
  // Had the superseded load sent a command as well, it could be the one taken here, and this check
  // would catch it.
  EXPECT_EQ(command->request.generation, *b);
  // The guard was given as 3 and 4, and its first number is the revision.
  EXPECT_EQ(command->request.guard.revision, 3u);
  ASSERT_TRUE(command->request.reply.offer(vorn_native_window::loop_load::LoopLoadReceipt{44, 4, 120.0, std::nullopt}));
  ASSERT_TRUE(settles(second));
  auto got = second.get();
  ASSERT_TRUE(got && *got);
  std::string text;
  protocol::write_reply(text, *got);
  // The request id comes from the load and the numbers from the receipt. The receipt's empty last
  // field leaves no key at all, unlike the drum replies, which write null.
  EXPECT_EQ(text, R"({"requestId":"load-b","revision":44,"settingsRevision":4,"tempo":120.0})");
}

TEST(LoopLoadWaiter, AReceiptAfterThirtyFourSecondsPassesAndNoneByThirtyFiveFailsAndCancels) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered at 34 s" : "never answered");
    Scripted s;
    Clocked c;
    auto generation = s.handle->reserve_loop_load("load-a");
    ASSERT_TRUE(generation);
    auto done = start(c.runtime, waiters::loop_load(c.runtime, waiters::LoopLoad{*s.handle, empty_loop(), "load-a",
                                                                                 *generation, {}, 100.0}));
    auto command = s.next<session::command::LoadLoop>();
    ASSERT_TRUE(command);
    ASSERT_TRUE(waiting(*c.clock));
    if (answered) {
      c.advance(34s);
      ASSERT_TRUE(command->request.reply.offer(vorn_native_window::loop_load::LoopLoadReceipt{1, 2, 120.0, std::nullopt}));
      ASSERT_TRUE(settles(done));
      EXPECT_TRUE(done.get());
      EXPECT_TRUE(s.handle->current_loop_load(*generation));  // the generation is left to the session
    } else {
      // At the full 35 s the waiter itself must cancel the generation and drop its end of the
      // reply, so the reservation is gone and the late receipt is refused.
      c.advance(35s);
      ASSERT_TRUE(settles(done));
      EXPECT_EQ(done.get().error(),
                "The native load was not acknowledged. Check the arrangement before opening again.");
      EXPECT_FALSE(s.handle->current_loop_load(*generation));
      EXPECT_FALSE(command->request.reply.offer(vorn_native_window::loop_load::LoopLoadReceipt{1, 2, 120.0, std::nullopt}));
    }
  }
}

TEST(DesktopSave, SuccessAfterNineSecondsIsNullAndNoAnswerByTenIsTheSentence) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered at 9 s" : "never answered");
    Scripted s;
    Clocked c;
    auto done = start(c.runtime, vorn_desktop::desktop_save(c.runtime, *s.handle));
    auto command = s.next<session::command::Save>();
    ASSERT_TRUE(command);
    // A save asked for from the desktop must not be marked as part of closing the session.
    EXPECT_FALSE(command->closing);
    ASSERT_TRUE(waiting(*c.clock));
    if (answered) {
      c.advance(9s);
      ASSERT_TRUE(command->reply.offer(Result<void>{}));
      ASSERT_TRUE(settles(done));
      EXPECT_TRUE(done.get());
    } else {
      // Exactly 10 s is the save limit, so the wait ends here, whereas the answer at 9 s above
      // still counted.
      c.advance(10s);
      ASSERT_TRUE(settles(done));
      EXPECT_EQ(done.get().error(),
                "The native save did not complete. Your session is still open; retry saving.");
    }
  }
}

// The sentence tells how far the save got. A command the session never took is reported as busy or
// closed, while one that was accepted and then dropped is reported as not completed.
TEST(DesktopSave, AnEndedSessionIsRefusedAtOnceAndOneEndingAfterAcceptingClosesTheWait) {
  {
    Scripted s;
    // The inbox must be gone before the save starts, so that the command cannot be handed over at
    // all.
    s.inbox.reset();
    Clocked c;
    auto done = start(c.runtime, vorn_desktop::desktop_save(c.runtime, *s.handle));
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "The native session is busy or closed. Please retry saving.");
  }
  {
    Scripted s;
    Clocked c;
    auto done = start(c.runtime, vorn_desktop::desktop_save(c.runtime, *s.handle));
    { auto command = s.next<session::command::Save>(); }  // the session drops it unanswered
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "The native save did not complete. Your session is still open; retry saving.");
    // The dropped reply ended the wait, not the 10 s limit, which gives the same sentence.
    EXPECT_EQ(c.clock->now_ns(), 0);
  }
  {
    Scripted s;
    Clocked c;
    auto done = start(c.runtime, vorn_desktop::desktop_save(c.runtime, *s.handle));
    auto command = s.next<session::command::Save>();
    ASSERT_TRUE(command);
    // An error the session reports itself replaces both fixed sentences and is passed on word for
    // word.
    ASSERT_TRUE(command->reply.offer(std::unexpected(std::string("The disk is full."))));
    ASSERT_TRUE(settles(done));
    EXPECT_EQ(done.get().error(), "The disk is full.");
  }
}

}  // namespace
