/*
 * Checks how a thread's scheduling class is chosen: the arithmetic from sample rate to time
 * constraint, the fallback from one class to the next, and what the kernel records afterwards. The
 * fallback test passes prepare a table of fake system calls whose replies come from thread-local
 * variables, so refusals can be played without privileges. The last test uses the real calls on
 * helper threads and reads the settings back, accepting whichever real-time result the machine
 * allows.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/src/scheduling.h"

namespace {

using vorn_platform::Scheduling;
using vorn_platform::TimeConstraint;

// The period is 128 frames in nanoseconds, rounded down: 128,000,000,000 / 48,000 gives 2,666,666.
// Half of that, 1,333,333, is the computation, and the third figure repeats the period. At 1 Hz
// the result would pass 32 bits, so it is held at the largest value.
TEST(Scheduling, TimeConstraintIsOne128FramePeriodWithHalfAsComputation) {
  struct Case {
    std::uint32_t rate;
    TimeConstraint expected;
  };
  const Case cases[] = {
      {48000, {2'666'666, 1'333'333, 2'666'666}},
      {44100, {2'902'494, 1'451'247, 2'902'494}},
      {96000, {1'333'333, 666'666, 1'333'333}},
      {8000, {16'000'000, 8'000'000, 16'000'000}},
      {1, {0xffffffffU, 0x7fffffffU, 0xffffffffU}},  // 128 s does not fit: clamped
  };
  for (const Case& c : cases) {
    const auto got = vorn_platform::time_constraint(c.rate);
    ASSERT_TRUE(got) << c.rate;
    EXPECT_EQ(*got, c.expected) << c.rate << " Hz: " << got->period << " / " << got->computation;
  }
  EXPECT_FALSE(vorn_platform::time_constraint(0));
  static_assert(vorn_platform::time_constraint(48000)->computation == 1'333'333);
  // The reservation covers nearly the whole period, not the computation hint.
  static_assert(vorn_platform::deadline_runtime(*vorn_platform::time_constraint(48000)) == 2'533'332);
  // The runtime is 95 percent of the period, rounded down: 2,666,666 gives 2,533,332, and the
  // clamped 4,294,967,295 gives 4,080,218,930. Multiplying the clamped period before dividing
  // needs more than 32 bits.
  static_assert(vorn_platform::deadline_runtime(*vorn_platform::time_constraint(1)) == 4'080'218'930);
}

// A system that answers each call with the error number given.
struct Answers {
  int deadline = 0, fifo = 0, nice = 0;
};
// The fake calls capture nothing, so their replies and records live out here. Being thread-local,
// they work only when prepare is called on the thread that set them.
thread_local Answers answers;
thread_local int asked_deadlines = 0;
thread_local TimeConstraint asked_constraint;

const vorn_platform::SchedulingCalls fake{
    [](const TimeConstraint& c) noexcept {
      ++asked_deadlines;
      asked_constraint = c;
      return answers.deadline;
    },
    [](int) noexcept { return answers.fifo; },
    [](int) noexcept { return answers.nice; },
};

TEST(Scheduling, RefusalsFallBackToTheNextClass) {
  struct Case {
    bool realtime;
    std::uint32_t rate;
    Answers answers;
    Scheduling expected;
    int deadlines;
  };
  // Each row gives the replies for deadline, fifo and nice, where 0 means success. A real-time
  // thread tries deadline, then fifo, then stays normal; a background one asks for neither and
  // stays normal if the nice call is refused.
  const Case cases[] = {
      {true, 48000, {0, 0, 0}, Scheduling::Deadline, 1},
      {true, 48000, {EPERM, 0, 0}, Scheduling::Fifo, 1},
      {true, 48000, {EBUSY, 0, 0}, Scheduling::Fifo, 1},  // deadline bandwidth spent
      {true, 48000, {EPERM, EPERM, 0}, Scheduling::Normal, 1},
      {true, 0, {0, 0, 0}, Scheduling::Fifo, 0},  // no rate, no time constraint
      {false, 48000, {0, 0, 0}, Scheduling::Background, 0},
      {false, 48000, {0, 0, EACCES}, Scheduling::Normal, 0},
  };
  for (const Case& c : cases) {
    answers = c.answers;
    asked_deadlines = 0;
    EXPECT_EQ(vorn_platform::prepare(c.realtime, c.rate, fake), c.expected)
        << c.realtime << " " << c.rate << " " << c.answers.deadline << "/" << c.answers.fifo;
    EXPECT_EQ(asked_deadlines, c.deadlines);
    // When no deadline was asked for, asked_constraint still holds the value from an earlier row,
    // so it is compared only after a call.
    if (c.deadlines > 0) {
      EXPECT_EQ(asked_constraint, *vorn_platform::time_constraint(c.rate));
    }
  }
}

// The kernel's record of a thread's scheduling.
struct SchedAttr {
  // The kernel fills this struct as raw memory, so the order and widths of the fields must match
  // its own layout, 48 bytes in all.
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
};

TEST(Scheduling, TheSystemGetsWhatPrepareReports) {
  // prepare changes the thread that calls it, so it runs on a helper and the test's own thread
  // keeps its settings.
  std::thread device([] {
    const Scheduling got = vorn_platform::prepare(true, 48000);
    SchedAttr attr{};
    ASSERT_EQ(syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0), 0);
    // What is granted depends on the machine's privileges, so no class is demanded; the kernel's
    // record just has to match the one reported.
    switch (got) {
      case Scheduling::Deadline:
        EXPECT_EQ(attr.policy, 6u);
        EXPECT_EQ(attr.runtime, 2'533'332u);
        EXPECT_EQ(attr.deadline, 2'666'666u);
        EXPECT_EQ(attr.period, 2'666'666u);
        break;
      case Scheduling::Fifo:
        EXPECT_EQ(attr.policy, static_cast<std::uint32_t>(SCHED_FIFO));
        EXPECT_EQ(attr.priority, static_cast<std::uint32_t>(vorn_platform::fifo_priority));
        break;
      default:
        EXPECT_EQ(got, Scheduling::Normal);
        EXPECT_EQ(attr.policy, static_cast<std::uint32_t>(SCHED_OTHER));
    }
  });
  device.join();

  const int before = getpriority(PRIO_PROCESS, 0);
  std::thread offline([] {
    EXPECT_EQ(vorn_platform::prepare(false, 48000), Scheduling::Background);
    // On Linux the nice value belongs to a thread, so it is read by thread id rather than for the
    // process.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), vorn_platform::offline_nice);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  });
  offline.join();
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before) << "only the helper thread is reniced";
}

}  // namespace
