#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "platform/src/cadence.h"

namespace {

using vorn_platform::Cadence;
constexpr std::int64_t ms = 1'000'000;

TEST(Cadence, LearnsThePeriodFromEachPeriodsFirstPost) {
  Cadence c;
  EXPECT_EQ(c.due(0), std::nullopt);
  c.posted(100 * ms);
  EXPECT_EQ(c.due(100 * ms), std::nullopt) << "one post gives no period";
  c.posted(100 * ms + ms / 2);  // the second share of the same period
  c.posted(105 * ms);
  c.posted(105 * ms + ms / 4);
  EXPECT_EQ(c.due(105 * ms + ms / 2), 110 * ms);
  // A period whose post went by unseen moves the watch on by whole periods.
  EXPECT_EQ(c.due(110 * ms + vorn_platform::cadence_lead_ns), 110 * ms);
  EXPECT_EQ(c.due(110 * ms + vorn_platform::cadence_lead_ns + 1), 115 * ms);
  EXPECT_EQ(c.due(121 * ms), 125 * ms);
}

TEST(Cadence, KnowsNoPeriodOutsideItsBounds) {
  struct Case {
    std::int64_t period;
    bool known;
  };
  for (const Case k : {Case{vorn_platform::cadence_gap_ns, true}, Case{vorn_platform::cadence_max_period_ns, true},
                       Case{vorn_platform::cadence_max_period_ns + 1, false}}) {
    Cadence c;
    c.posted(ms);
    c.posted(ms + k.period);
    EXPECT_EQ(c.due(ms + k.period).has_value(), k.known) << k.period;
  }
  // A post within the gap of the one before belongs to its period.
  Cadence c;
  c.posted(ms);
  c.posted(ms + vorn_platform::cadence_gap_ns - 1);
  EXPECT_EQ(c.due(2 * ms), std::nullopt);
}

// A helper waiting in its cadence takes a notification whenever it comes:
// before the watch (asleep), during it (awake) and after it (asleep again).
TEST(Cadence, AWaitTakesANotificationBeforeDuringAndAfterTheWatch) {
  using namespace std::chrono;
  for (const std::int64_t offset : {-20 * ms, 0 * ms, 20 * ms}) {
    vorn_platform::Wake wake;
    ASSERT_TRUE(wake.ok());
    const std::int64_t period = 40 * ms;
    Cadence c;
    const std::int64_t start = vorn_platform::monotonic_ns();
    c.posted(start - period);
    c.posted(start);
    const std::int64_t due = *c.due(start);
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
      vorn_platform::wait_in_cadence(wake, c);
      woken = true;
    });
    std::this_thread::sleep_for(nanoseconds(due + offset - vorn_platform::monotonic_ns()));
    wake.notify();
    waiter.join();
    EXPECT_TRUE(woken.load()) << offset;
    EXPECT_FALSE(wake.poll()) << "the notification was left waiting";
  }
}

}  // namespace
