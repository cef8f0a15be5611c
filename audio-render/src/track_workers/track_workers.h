// The renderer's helper threads and their fork-join `run`.
//
// A pool is started once (threads, semaphores and mailboxes are made then)
// and owned by one renderer; `run` is called by that renderer's audio thread
// only, never allocates and never locks: it writes each helper's mailbox,
// wakes it, runs the first share itself, takes back any share no helper has
// started, and waits for the rest with a short spin and then a semaphore.
// Helpers are named "vorn-render-N", flush denormals, and carry the real-time
// mark while they run jobs. Device helpers ask for real-time scheduling and
// learn the callback's period, so that each is awake when its share comes;
// offline helpers run at a lower priority, and all offline pools of the
// process together hold at most half the cores.
//
// System calls the calling (audio) thread can make inside `run`: a semaphore
// post (futex wake) for each helper that sleeps, and a semaphore wait (futex
// wait) on a helper still running its share after 64 pauses, which then posts
// when it ends. No lock is taken anywhere on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "audio-render/src/track_workers/invocation.h"
#include "audio-render/src/track_workers/mailbox.h"
#include "audio-render/src/track_workers/workgroup/control.h"
#include "base/src/process_spec.h"
#include "base/src/realtime.h"
#include "platform/src/scheduling.h"

namespace vorn_audio_render::track_workers {

inline constexpr std::size_t max_helpers = 95;
// Pauses the poster spins on a running share before it sleeps.
inline constexpr std::size_t spin_rounds = 64;

// A device pool's size for `cores` reported cores (0: the system cannot
// tell): one fewer than the cores, at most max_helpers.
std::size_t device_helper_count(unsigned cores) noexcept;

// The engine's rate as the helpers' time constraint takes it.
std::uint32_t device_sample_rate(double rate) noexcept;

// Helpers held by the process's offline pools now.
std::size_t offline_helpers() noexcept;

// Share i (0 is the caller's) of n jobs over a helpers and the caller: the
// first n mod (a + 1) shares hold one job more.
struct Share {
  std::size_t begin = 0;
  std::size_t end = 0;
};
Share share_of(std::size_t n, std::size_t a, std::size_t i) noexcept;

class TrackWorkers {
 public:
  // Starts up to `helpers` threads (fewer when the system refuses one).
  static TrackWorkers start(std::size_t helpers, bool realtime, std::uint32_t sample_rate);
  // The device renderer's pool: real-time helpers on all cores but one.
  static TrackWorkers device(unsigned cores, const vorn_base::ProcessSpec& process);
  // An offline render's pool: whatever is left of half the cores, counted in
  // offline_helpers until the pool is dropped.
  static TrackWorkers offline(unsigned cores);

  TrackWorkers(TrackWorkers&& other) noexcept;
  TrackWorkers& operator=(TrackWorkers&&) = delete;
  // Stops and joins every helper.
  ~TrackWorkers();

  // How many helpers `run` may use (the workgroup may allow fewer than exist).
  std::size_t helper_count() const noexcept { return control_ ? control_->allowed() : 0; }
  std::size_t thread_count() const noexcept { return helpers_.size(); }
  std::size_t offline_share() const noexcept { return offline_share_; }
  // How helper i (from 0) is scheduled.
  vorn_platform::Scheduling scheduling(std::size_t i) const noexcept {
    return helpers_[i].mailbox->scheduling.load(std::memory_order_acquire);
  }
  const std::shared_ptr<workgroup::TrackWorkgroupControl>& control() const noexcept { return control_; }

  // Calls job(i) once for every i below n, on the helpers and this thread,
  // and returns when all have run; the number run on helper threads. A job's
  // exception is thrown here once every share has ended (the caller's first).
  // The fork-join is a real-time context under the real-time sanitizer, as
  // the callback is; the exception is thrown on after it, since the
  // sanitizer does not leave that context when one unwinds through it.
  template <typename Job>
  std::size_t run(Job& job, std::size_t n) {
    std::exception_ptr failure;
    const std::size_t by_helpers = dispatch(&Invocation::run_range<Job>, &job, n, failure);
    if (failure) std::rethrow_exception(failure);
    return by_helpers;
  }

 private:
  struct Helper {
    std::shared_ptr<Mailbox> mailbox;
    std::thread thread;
  };

  TrackWorkers() = default;
  // The jobs on helpers, with the first exception a job ended by in `failure`.
  std::size_t dispatch(Invocation::Fn fn, void* closure, std::size_t n,
                       std::exception_ptr& failure) noexcept VORN_NONBLOCKING;

  std::vector<Helper> helpers_;
  std::shared_ptr<workgroup::TrackWorkgroupControl> control_;
  std::size_t offline_share_ = 0;
};

}  // namespace vorn_audio_render::track_workers
