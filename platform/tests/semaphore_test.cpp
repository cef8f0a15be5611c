/*
 * Exercises the two ways a thread sleeps until another rouses it: Wake, which folds repeated
 * notifications into one signal, and Semaphore, which counts each one. Helper threads do the
 * waiting while the test thread signals, and joining them proves that the wait ended. Polls that
 * do not block then show how many signals were left over.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/src/semaphore.h"
#include "platform/src/wake.h"

namespace {

TEST(Wake, NotificationsBeforeTheWakeCostOneSignal) {
  vorn_platform::Wake wake;
  ASSERT_TRUE(wake.ok());
  EXPECT_FALSE(wake.poll());
  wake.notify();
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.poll());
  EXPECT_FALSE(wake.poll()) << "three notifications left more than one signal";
  wake.notify();  // the flag was cleared on waking
  EXPECT_TRUE(wake.poll());

  std::atomic<int> woken{0};
  std::thread sleeper([&] {
    wake.wait_for_signal();
    woken = 1;
  });
  // This may run before or after the sleeper begins to wait. Either order must end the wait, since
  // a signal sent early is kept.
  wake.notify();
  sleeper.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(Semaphore, WaitSleepsOnThroughAnInterruption) {
  struct sigaction action {};
  // The handler does nothing but has to exist, because SIGUSR1 would otherwise end the whole
  // process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  vorn_platform::Semaphore sem;
  ASSERT_TRUE(sem.ok());
  std::atomic<bool> waiting{false}, returned{false};
  std::thread sleeper([&] {
    waiting = true;
    sem.wait();
    returned = true;
  });
  while (!waiting) std::this_thread::yield();
  // The flag is raised just before the wait, so the first signal may arrive too early. Five of
  // them, 5 ms apart, give later ones time to find the thread asleep.
  for (int i = 0; i < 5; ++i) {
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(returned.load()) << "an interrupted wait returned without a signal";
  sem.signal();
  sleeper.join();
  EXPECT_TRUE(returned.load());
  sigaction(SIGUSR1, &previous, nullptr);
}

// A watched wait takes its signal whenever it comes: before the wait, during
// the watch (awake) or after it (asleep), and takes only one.
TEST(Semaphore, AWatchedWaitTakesOneSignalWhenever) {
  using std::chrono::milliseconds;
  // The watch is in nanoseconds, 20 ms here, so a signal at 5 ms falls within it and one at 60 ms
  // well after it.
  constexpr std::int64_t watch = 20'000'000;
  for (const int signal_at_ms : {-1, 5, 60}) {
    vorn_platform::Semaphore sem;
    ASSERT_TRUE(sem.ok());
    if (signal_at_ms < 0) {
      sem.signal();
      sem.signal();
    }
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      sem.wait_watching(watch);
      returned = true;
    });
    if (signal_at_ms >= 0) {
      std::this_thread::sleep_for(milliseconds(signal_at_ms));
      sem.signal();
    }
    waiter.join();
    EXPECT_TRUE(returned.load()) << signal_at_ms;
    // The early case sent two signals, so one remains after the wait; the others sent one and
    // leave nothing.
    EXPECT_EQ(sem.try_wait(), signal_at_ms < 0) << signal_at_ms;
    EXPECT_FALSE(sem.try_wait()) << signal_at_ms;
  }
}

}  // namespace
