/*
 * Checks a set of wall timers that has no clock of its own: the tests pass the time in seconds, so
 * nothing sleeps. One-shot and repeating timers draw on the same ids, and pop_due gives at most
 * one due timer for each call, as its id and kind. Refusals come back as error values.
 */
#include "core/src/timers/timers.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace wt = vorn_core::timers;

namespace {

enum class Kind { Metronome, Led };

TEST(WallTimers, RepeatingTimersRearmFromThePop) {
  wt::Timers<Kind> timers;
  const auto id = timers.repeating(Kind::Metronome, 1.0, 0.025).value();
  EXPECT_EQ(id, 1u);
  // First due at 1.0 + 0.025 = 1.025, so 1.02 is too early. The star unwraps the result, and the
  // check is on the optional inside it.
  EXPECT_FALSE(*timers.pop_due(1.02));
  auto due = timers.pop_due(1.065).value();  // 40 ms late
  ASSERT_TRUE(due);
  EXPECT_EQ(due->first, id);
  // The next due time counts from the late pop, not from the missed 1.025. That gives 1.09, so
  // 1.08 finds nothing and no burst of catch-up ticks follows.
  EXPECT_EQ(timers.entries().at(id).due, 1.065 + 0.025);
  EXPECT_FALSE(*timers.pop_due(1.08));
}

TEST(WallTimers, EqualDueTimesPopInIdOrderAndOneShotsGo) {
  wt::Timers<Kind> timers;
  const auto a = timers.once(Kind::Led, 0, 0.5).value();
  const auto b = timers.once(Kind::Metronome, 0.25, 0.25).value();
  const auto c = timers.once(Kind::Led, 0, 0.1).value();
  // The third timer is due at 0.1 and goes first. The other two are both due at exactly 0.5, so
  // the lower id decides.
  EXPECT_EQ(timers.pop_due(1).value()->first, c);
  EXPECT_EQ(timers.pop_due(1).value()->first, a);
  EXPECT_EQ(timers.pop_due(1).value()->second, Kind::Metronome);
  EXPECT_EQ(b, 2u);
  EXPECT_TRUE(timers.empty());
  timers.remove(42);  // absent ids are ignored
}

TEST(WallTimers, RefusesTimesThatAreNotFiniteOrBelowZero) {
  wt::Timers<Kind> timers;
  const double inf = std::numeric_limits<double>::infinity();
  // The last row has finite inputs: 1.7e308 twice overflows to infinity, and 1e17 + 1e-9 rounds
  // back to 1e17, so that timer would never advance.
  const std::vector<std::expected<std::uint32_t, wt::Error>> refused = {
      timers.repeating(Kind::Metronome, 0, 0),    timers.once(Kind::Led, 0, -0.1),
      timers.once(Kind::Led, inf, 0),             timers.repeating(Kind::Led, 0, inf),
      timers.once(Kind::Led, 1.7e308, 1.7e308),   timers.repeating(Kind::Led, 1e17, 1e-9),
  };
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_STREQ(wt::text(r.error()), "Invalid wall timer time or interval.");
  }
  EXPECT_TRUE(timers.once(Kind::Led, -0.0, 0).has_value());
  EXPECT_EQ(timers.pop_due(-1).error(), wt::Error::InvalidTime);
  EXPECT_STREQ(wt::text(wt::Error::IdsExhausted), "Wall timer IDs exhausted.");
}

TEST(WallTimers, TheLastIdIsGivenAndThenNoMore) {
  // The argument is the last id already used, which leaves one to give.
  wt::Timers<Kind> timers(std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_EQ(timers.once(Kind::Led, 0, 1).value(), std::numeric_limits<std::uint32_t>::max());
  timers.remove(std::numeric_limits<std::uint32_t>::max());  // a freed id is not given again
  for (const auto& refused : {timers.once(Kind::Led, 0, 1), timers.repeating(Kind::Metronome, 0, 0.025)}) {
    ASSERT_FALSE(refused);
    EXPECT_STREQ(wt::text(refused.error()), "Wall timer IDs exhausted.");
  }
  EXPECT_TRUE(timers.empty());
  EXPECT_EQ(timers.once(Kind::Led, 0, -1).error(), wt::Error::InvalidTime);  // times are checked first
}

}  // namespace
