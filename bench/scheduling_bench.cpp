// Whether the device class's deadline runtime throttles a heavy callback.
// A thread scheduled as a device helper (`vorn_platform::prepare`) wakes
// every 256-frame period at 48 kHz, as the output callback does, and spins
// for a share of the period in thread CPU time: the callback's work. Its wall
// time over that work is the throttle ("stretch": 1.0 is none). The same
// thread runs under the old reservation (runtime = the time constraint's
// computation, half a 128-frame period) and under the one `prepare` asks for
// now, in alternating rounds so that a loaded machine weighs on both alike.
// "late_%" counts the callbacks whose wall time passed two buffer periods,
// which the output guard answers by muting. Without the right to the
// deadline class both rows report the class they got and measure nothing of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/clock.h"
#include "platform/src/scheduling.h"

namespace {

constexpr std::uint32_t device_rate = 48'000;
constexpr std::int64_t period_ns = 256'000'000'000LL / device_rate;

// The reservation before: the computation hint as the runtime.
int half_runtime(const vorn_platform::TimeConstraint& c) noexcept {
  return vorn_platform::set_deadline_class(c, c.computation);
}

std::int64_t thread_cpu_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Round {
  std::vector<double> stretch;
  std::uint64_t late = 0;
  vorn_platform::Scheduling got = vorn_platform::Scheduling::Normal;
};

// `callbacks` periods of `share` work each, on a thread of its own.
Round run(bool old_runtime, double share, int callbacks) {
  Round r;
  std::thread t([&] {
    const vorn_platform::SchedulingCalls& system = vorn_platform::system_scheduling();
    const vorn_platform::SchedulingCalls old{&half_runtime, system.fifo, system.nice};
    r.got = vorn_platform::prepare(true, device_rate, old_runtime ? old : system);
    const auto work = static_cast<std::int64_t>(share * static_cast<double>(period_ns));
    std::int64_t due = vorn_platform::monotonic_ns() + period_ns;
    for (int i = 0; i < callbacks; ++i) {
      timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      const std::int64_t wall0 = vorn_platform::monotonic_ns();
      const std::int64_t cpu0 = thread_cpu_ns();
      while (thread_cpu_ns() - cpu0 < work) {
      }
      const std::int64_t wall = vorn_platform::monotonic_ns() - wall0;
      r.stretch.push_back(static_cast<double>(wall) / static_cast<double>(work));
      if (wall > 2 * period_ns) ++r.late;
      due = std::max(due + period_ns, vorn_platform::monotonic_ns());
    }
  });
  t.join();
  return r;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// Arg 0: the callback's work in hundredths of its period.
void deadline_throttle(benchmark::State& state) {
  const double share = static_cast<double>(state.range(0)) / 100.0;
  Round before, now;
  for (auto _ : state) {
    for (int pair = 0; pair < 10; ++pair) {
      for (bool old_runtime : {true, false}) {
        Round r = run(old_runtime, share, 20);
        Round& into = old_runtime ? before : now;
        into.stretch.insert(into.stretch.end(), r.stretch.begin(), r.stretch.end());
        into.late += r.late;
        into.got = r.got;
      }
    }
  }
  const auto report = [&](const char* name, const Round& r) {
    state.counters[std::string(name) + "_stretch_p50"] = percentile(r.stretch, 0.5);
    state.counters[std::string(name) + "_stretch_p99"] = percentile(r.stretch, 0.99);
    state.counters[std::string(name) + "_late_%"] =
        r.stretch.empty() ? 0.0 : 100.0 * static_cast<double>(r.late) / static_cast<double>(r.stretch.size());
    state.counters[std::string(name) + "_deadline"] = r.got == vorn_platform::Scheduling::Deadline ? 1.0 : 0.0;
  };
  report("half", before);
  report("now", now);
}
BENCHMARK(deadline_throttle)->Arg(30)->Arg(60)->Arg(90)->Arg(140)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
