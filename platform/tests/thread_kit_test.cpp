/*
 * Pins down what one end of a channel or reply learns when the other end leaves, who owns a value
 * that was not taken, and how a named thread is joined against a deadline. Ends are dropped by
 * moving them into a local that dies at its closing brace, so the moment of leaving is exact. The
 * 60 s deadlines just keep a failure from hanging, while the waits of 1 ms and 5 ms are meant to
 * run out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/src/thread_name.h"
#include "platform/src/channel.h"
#include "platform/src/named_thread.h"
#include "platform/src/reply.h"

namespace {

using namespace std::chrono_literals;
using vorn_platform::NoAnswer;
using vorn_platform::TrySend;

TEST(ChannelEnds, TrySendTellsSentFullAndClosedAndHandsTheValueBack) {
  auto [tx, rx] = vorn_platform::channel<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  // A successful send moves the value out of the caller's variable, so a null pointer proves it
  // was taken; the refused sends below must leave theirs set.
  EXPECT_EQ(tx.try_send(first), TrySend{TrySend::Kind::sent});
  EXPECT_EQ(first, nullptr);
  auto second = std::make_unique<int>(2);
  EXPECT_TRUE(tx.try_send(second).full());
  ASSERT_NE(second, nullptr);  // still the caller's
  EXPECT_EQ(*second, 2);
  rx.close();
  EXPECT_TRUE(tx.try_send(second).closed());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(**rx.try_receive(), 1);  // what was queued stays takeable
}

TEST(ChannelEnds, ClosesWhenTheLastSenderOrTheReceiverGoes) {
  auto [tx, rx] = vorn_platform::channel<int>(4);
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send(7));
    auto dropped = std::move(tx);  // one sender left besides `copy`
  }
  // The 7 is still queued, so having no sender left is not enough: the channel is finished once it
  // is also empty.
  EXPECT_FALSE(rx.finished());
  EXPECT_EQ(rx.receive(), 7);
  EXPECT_TRUE(rx.finished());      // every sender gone
  EXPECT_EQ(rx.receive(), std::nullopt);  // never waits for a sender that left

  auto [tx2, rx2] = vorn_platform::channel<std::shared_ptr<int>>(4);
  auto held = std::make_shared<int>(1);
  EXPECT_TRUE(tx2.send(held));
  { auto gone = std::move(rx2); }
  // The queued copy had made the count 2. Back at 1, the queue let go of it when the receiver
  // went, although tx2 still lives.
  EXPECT_EQ(held.use_count(), 1);  // what nobody can take any more is freed
  EXPECT_TRUE(tx2.try_send(held).closed());
  EXPECT_TRUE(tx2.closed());
}

TEST(ChannelEnds, ManySendersNeverExceedTheBoundAndLoseNothing) {
  constexpr int per_sender = 2000;
  auto [tx, rx] = vorn_platform::channel<int>(8);
  std::vector<std::thread> senders;
  std::atomic<int> full{0};
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([tx = tx, s, &full] {
      for (int i = 0; i < per_sender; ++i) {
        // The value carries its sender and its position: 4001 is the second value of sender 2,
        // since 4001 / 2000 is 2.
        int value = s * per_sender + i;
        while (!tx.try_send(value)) {
          full.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
      }
    });
  }
  { auto mine = std::move(tx); }  // only the threads' copies keep it open
  std::vector<int> last(8, -1);
  int taken = 0;
  while (auto v = rx.receive()) {
    EXPECT_LE(rx.size(), 8u);
    const int s = *v / per_sender;
    EXPECT_GT(*v, last[s]);  // each sender's order holds
    last[s] = *v;
    ++taken;
  }
  // Joined after the queue is drained, because a sender that finds 8 values queued spins until one
  // is taken.
  for (auto& t : senders) t.join();
  EXPECT_EQ(taken, 8 * per_sender);
}

TEST(Reply, AnswersOnceAndDropsAnAnswerNobodyWaitsFor) {
  auto [tx, rx] = vorn_platform::reply<std::string>();
  EXPECT_EQ(rx.try_take().error(), NoAnswer::timed_out);
  EXPECT_TRUE(tx.offer("first"));
  EXPECT_FALSE(tx.offer("second"));
  EXPECT_EQ(rx.wait_for(1s).value(), "first");
  // The one answer was taken, so this is `closed` and not `timed_out`: waiting longer could not
  // bring another.
  EXPECT_EQ(rx.try_take().error(), NoAnswer::closed);

  auto [tx2, rx2] = vorn_platform::reply<int>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.abandoned());
  EXPECT_FALSE(tx2.offer(3));
}

TEST(Reply, ADroppedSenderClosesAndWakesTheAsker) {
  auto [tx, rx] = vorn_platform::reply<int>();
  std::thread answerer([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 60s).error(), NoAnswer::closed);
  answerer.join();

  auto [tx2, rx2] = vorn_platform::reply<int>();
  // Running out of time does not use up the reply; an offer made afterwards still arrives.
  EXPECT_EQ(rx2.wait_for(1ms).error(), NoAnswer::timed_out);
  std::thread late([tx2 = std::move(tx2)]() mutable { tx2.offer(9); });
  EXPECT_EQ(rx2.wait_until(std::chrono::steady_clock::now() + 60s).value(), 9);
  late.join();
}

TEST(NamedThread, RunsUnderItsNameAndJoinsWhenItEnds) {
  std::string seen;
  auto t = vorn_platform::NamedThread::start("vorn-control", [&seen] { seen = vorn_base::os_thread_name(); });
  EXPECT_TRUE(t.join_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(seen, "vorn-control");
  EXPECT_TRUE(t.finished());
  EXPECT_FALSE(t.joinable());
}

TEST(NamedThread, AHeldThreadIsDetachedAtTheDeadlineAndFinishesLater) {
  // Shared with the thread, since a detached body may outlive this test's locals.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto t = vorn_platform::NamedThread::start("vorn-held", [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(t.join_until(std::chrono::steady_clock::now() + 5ms));
  EXPECT_FALSE(t.joinable());
  release->store(true);
  // The detached body still reaches its end and says so.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!t.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(t.finished());
}

}  // namespace
