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

// The timer is set as early as the wake-ups have come late, rising a quarter
// of the way to a later one and falling a thirty-second of the way to an
// earlier one, between no lateness and the planned maximum.
TEST(Cadence, LearnsHowLateTimedWakeUpsCome) {
  constexpr std::int64_t us = 1'000;
  Cadence c;
  EXPECT_EQ(c.lateness(), 0);
  struct Step {
    std::int64_t late;
    std::int64_t lateness;
  };
  for (const Step s : {Step{400 * us, 100 * us}, Step{400 * us, 175 * us}, Step{15 * us, 170 * us},
                       Step{-50 * us, 164'688}, Step{5 * ms, 373'516}, Step{373'516, 373'516}}) {
    c.woke(s.late);
    EXPECT_EQ(c.lateness(), s.lateness) << s.late;
  }
  for (int i = 0; i < 100; ++i) c.woke(50 * ms);
  EXPECT_LE(c.lateness(), vorn_platform::cadence_max_lateness_ns);
  EXPECT_GT(c.lateness(), vorn_platform::cadence_max_lateness_ns - 10);
  for (int i = 0; i < 2000; ++i) c.woke(0);
  EXPECT_LT(c.lateness(), 32) << "an estimate that does not fall back";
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
