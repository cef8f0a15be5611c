#include "platform/src/scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vorn_platform {
namespace {

// The kernel's sched_attr (the C library has no wrapper for sched_setattr).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

constexpr std::uint32_t sched_deadline_policy = 6;

int set_deadline(const TimeConstraint& c) noexcept { return set_deadline_class(c, deadline_runtime(c)); }

int set_fifo(int priority) noexcept {
  sched_param p{};
  p.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

int set_nice(int value) noexcept {
  // Linux keeps a nice value per thread, addressed by its thread id.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), value) == 0 ? 0 : errno;
}

constexpr SchedulingCalls system_calls{&set_deadline, &set_fifo, &set_nice};

}  // namespace

int set_deadline_class(const TimeConstraint& c, std::uint64_t runtime) noexcept {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = sched_deadline_policy;
  attr.runtime = runtime;
  attr.deadline = c.constraint;
  attr.period = c.period;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0 ? 0 : errno;
}

const char* scheduling_name(Scheduling s) noexcept {
  switch (s) {
    case Scheduling::Normal: return "normal";
    case Scheduling::Background: return "background";
    case Scheduling::Fifo: return "fifo";
    case Scheduling::Deadline: return "deadline";
  }
  return "normal";
}

const SchedulingCalls& system_scheduling() noexcept { return system_calls; }

Scheduling prepare(bool realtime, std::uint32_t sample_rate, const SchedulingCalls& calls) noexcept {
  if (!realtime) return calls.nice(offline_nice) == 0 ? Scheduling::Background : Scheduling::Normal;
  // Any refusal falls through to the next class: EPERM without the right,
  // EBUSY when the deadline bandwidth is spent, EINVAL for a period the
  // kernel will not take.
  if (const auto c = time_constraint(sample_rate); c && calls.deadline(*c) == 0) return Scheduling::Deadline;
  if (calls.fifo(fifo_priority) == 0) return Scheduling::Fifo;
  return Scheduling::Normal;
}

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace vorn_platform
