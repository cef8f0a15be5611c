// How a renderer helper thread is scheduled. `prepare` runs once, on the
// helper itself, before it takes any work.
//
// A device helper asks for the deadline class over a 128-frame period, with
// the period as its deadline and a runtime that covers nearly all of it; where that is
// refused (it needs the CAP_SYS_NICE capability, and the kernel admits only so
// much deadline bandwidth) it asks for first-in-first-out real-time priority,
// and where that is refused too it stays with normal scheduling. Refusals are
// expected on a desktop without real-time rights and are not errors. An
// offline helper keeps normal scheduling at a lower priority, so that it never
// competes with the device's audio.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn_platform {

enum class Scheduling : std::uint8_t { Normal, Background, Fifo, Deadline };

const char* scheduling_name(Scheduling s) noexcept;

// A thread's time constraint, in nanoseconds.
struct TimeConstraint {
  std::uint32_t period = 0;
  std::uint32_t computation = 0;
  std::uint32_t constraint = 0;
  friend bool operator==(const TimeConstraint&, const TimeConstraint&) = default;
};

// The renderer's block work at `sample_rate`: a period of 128 frames
// (truncated, at most 2^32 - 1 ns), half of it as computation, the whole of it
// as constraint; none at rate 0.
constexpr std::optional<TimeConstraint> time_constraint(std::uint32_t sample_rate) noexcept {
  if (sample_rate == 0) return std::nullopt;
  const std::uint64_t ns = 128'000'000'000ULL / sample_rate;
  const std::uint32_t period = ns > 0xffffffffULL ? 0xffffffffU : static_cast<std::uint32_t>(ns);
  return TimeConstraint{period, period / 2, period};
}

// The runtime the deadline class reserves for `c` each period: 95 % of the
// constraint. The time constraint's computation is a hint of the usual work,
// not a bound on it; a deadline runtime is a bound, and a callback whose work
// passes it waits out the rest of the period even with cores idle. One heavy
// buffer at half a period of runtime took twice its work in wall time and
// muted the output, so the reservation covers any work that can still be on
// time, leaving the kernel 5 % of the period. Where the kernel cannot admit
// that much bandwidth the helper gets first-in-first-out priority instead.
constexpr std::uint64_t deadline_runtime(const TimeConstraint& c) noexcept {
  return std::uint64_t{c.constraint} * 19 / 20;
}

// Puts the calling thread in the deadline class over `c` with `runtime`
// nanoseconds each period: 0 or the error number.
int set_deadline_class(const TimeConstraint& c, std::uint64_t runtime) noexcept;

// The real-time priority asked for when the deadline class is refused.
inline constexpr int fifo_priority = 70;
// The nice value of offline helpers.
inline constexpr int offline_nice = 10;

// The calls `prepare` makes on the calling thread, each returning 0 or the
// error number; tests replace them to play a refusing system.
struct SchedulingCalls {
  int (*deadline)(const TimeConstraint&) noexcept;
  int (*fifo)(int priority) noexcept;
  int (*nice)(int value) noexcept;
};

const SchedulingCalls& system_scheduling() noexcept;

// Sets the calling thread's scheduling; what it got.
Scheduling prepare(bool realtime, std::uint32_t sample_rate,
                   const SchedulingCalls& calls = system_scheduling()) noexcept;

// The cores this process may run on (its affinity, which a pinned parent
// passes on), else the machine's count; at least 1.
unsigned usable_cores() noexcept;

}  // namespace vorn_platform
