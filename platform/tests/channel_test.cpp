/*
 * Checks the queue that carries values between threads, a clock that moves only by hand, and the
 * nice values behind the thread classes. The channel tests cover order, closing and capacity on
 * one thread first, then three senders against one receiver.
 */
#include "platform/src/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/src/clock.h"
#include "platform/src/thread_class.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

using vorn_platform::Channel;

// Closing stops new values but not the queued ones: `finished()` turns true only when the channel
// is both closed and empty, and `receive()` then returns nothing instead of blocking.
TEST(Channel, DeliversInOrderAndKeepsQueuedValuesAfterClose) {
  Channel<int> ch;
  EXPECT_FALSE(ch.try_receive().has_value());
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_FALSE(ch.finished());
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_FALSE(ch.receive().has_value());
  EXPECT_TRUE(ch.finished());
}

TEST(Channel, ABoundedChannelRefusesAnOfferPastItsCapacityAndKeepsTheValue) {
  Channel<std::vector<int>> ch(2);
  std::vector<int> a{1}, b{2}, c{3};
  EXPECT_TRUE(ch.try_send(a));
  EXPECT_TRUE(ch.try_send(b));
  EXPECT_FALSE(ch.try_send(c));
  EXPECT_EQ(c, std::vector<int>{3});  // refused, so not moved from
  EXPECT_EQ(ch.try_receive(), std::vector<int>{1});
  EXPECT_TRUE(ch.try_send(c));
  ch.close();
  std::vector<int> d{4};
  EXPECT_FALSE(ch.try_send(d));
  EXPECT_EQ(d, std::vector<int>{4});
}

TEST(Channel, ReceiveForTimesOutAndWakesForASender) {
  Channel<int> ch;
  EXPECT_FALSE(ch.receive_for(std::chrono::milliseconds(1)).has_value());
  constexpr int per_sender = 10'000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&ch, s] {
      for (int i = 0; i < per_sender; ++i) ch.send(s * per_sender + i);
    });
  }
  // Starts at -1 because sender 0's first value is 0 and must count as greater.
  std::vector<int> last(3, -1);
  for (int got = 0; got < 3 * per_sender; ++got) {
    const auto v = ch.receive_for(std::chrono::seconds(10));
    ASSERT_TRUE(v.has_value());
    // The value itself tells its sender: 25,000 / 10,000 is sender 2. Order between different
    // senders is left open.
    const int s = *v / per_sender;
    EXPECT_GT(*v, last[static_cast<std::size_t>(s)]);  // each sender's order holds
    last[static_cast<std::size_t>(s)] = *v;
  }
  for (auto& t : senders) t.join();
}

TEST(SteppedClock, MovesOnlyWhenTold) {
  vorn_platform::SteppedClock clock(5);
  EXPECT_EQ(clock.now_ns(), 5U);
  clock.advance(10);
  EXPECT_EQ(clock.now_ns(), 15U);
  const vorn_platform::MonotonicClock real;
  EXPECT_GT(real.now_ns(), 0U);
}

TEST(ThreadClass, LowerClassesAreAlwaysGrantedAndMapToTheirNiceValues) {
  namespace tc = vorn_platform::thread_class;
  EXPECT_EQ(tc::nice_of(tc::ThreadClass::user_interactive), -10);
  EXPECT_EQ(tc::nice_of(tc::ThreadClass::user_initiated), -5);
  // Runs on a thread of its own because the nice value sticks to the thread and an unprivileged
  // one may be unable to raise its priority again. Linux keeps it per thread, hence the thread id.
  std::thread([] {
    EXPECT_TRUE(tc::enter(tc::ThreadClass::background));
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), 10);
  }).join();
}

}  // namespace
