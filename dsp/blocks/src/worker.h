// A helper thread a processor borrows from its owner, with the wake-up it
// sleeps on between jobs. The DSP layer makes neither: the host that owns the
// processor gives them with its own threads and semaphores, and a processor
// given none does the helper's work on its processing thread instead.
//
// Threads: `Workers::make`, `Worker::start` and `Worker::join` run on a
// preparing thread and may allocate. `signal` never blocks, allocates or
// locks, so a processing thread may call it; `wait` and `wait_watching` are
// called by the worker's own thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace vorn_dsp {

class Worker {
 public:
  virtual ~Worker() = default;

  // Runs `run(context)` on a thread of the worker's own; false when the
  // thread cannot be had (nothing runs then).
  virtual bool start(void (*run)(void* context) noexcept, void* context) noexcept = 0;
  // Waits until a started run has returned.
  virtual void join() noexcept = 0;

  // A counting wake-up: each signal lets one wait through.
  virtual void signal() noexcept = 0;
  virtual void wait() noexcept = 0;
  // As `wait`, but watching awake for a signal for about a wake-up's time
  // first, so a signal that comes that soon costs no wake-up.
  virtual void wait_watching() noexcept = 0;
  // About how long a sleeping worker takes to run once signalled.
  virtual std::int64_t wake_up_ns() const noexcept = 0;
};

class Workers {
 public:
  virtual ~Workers() = default;
  // A new worker, not yet started; null when none can be had.
  virtual std::unique_ptr<Worker> make() noexcept = 0;
};

}  // namespace vorn_dsp
