/*
 * Splits a batch of jobs into contiguous shares, one for the calling thread and one for each
 * helper used, and joins them again. `start` brings helpers up one at a time and hands their
 * mailboxes to the workgroup control; `dispatch` then posts shares, runs its own, claims back what
 * is still Posted, and waits for the rest. Each mailbox's atomic state carries the hand-over:
 * fields written before a release store are read after the matching acquire. Offline pools also
 * share a process-wide count of helpers, which they reserve before starting threads and give back
 * when destroyed.
 */
#include "audio-render/src/track_workers/track_workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "base/src/denormals.h"
#include "base/src/realtime.h"
#include "base/src/saturate.h"
#include "base/src/thread_name.h"
#include "audio-render/src/track_workers/workgroup/membership.h"
#include "platform/src/cadence.h"
#include "platform/src/spin.h"

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define VORN_RTSAN 1
#endif
#endif

namespace vorn_audio_render::track_workers {
namespace {

// Helper threads held by all offline pools of the process.
std::atomic<std::size_t> offline_count{0};

// Handing a job's exception on may allocate: failing is not the real-time
// path, for the allocation trap nor for the real-time sanitizer.
struct Failing {
#if defined(VORN_RTSAN)
  Failing() noexcept { __rtsan_disable(); }
  ~Failing() { __rtsan_enable(); }
#endif
  vorn_base::realtime::Pause pause;
};

// The body of a helper thread. Setup ends with the store of Idle, which `start` waits for; an
// exception before that ends the thread and sets `exited` instead. `membership` lives on this
// stack, so returning on Exit also leaves the workgroup on the thread that joined it.
void helper_loop(Mailbox& m, std::size_t number, bool realtime, std::uint32_t rate) {
  vorn_base::set_current_thread_name("vorn-render-" + std::to_string(number));
  vorn_base::denormals::Scope flush;
  m.scheduling.store(vorn_platform::prepare(realtime, rate), std::memory_order_release);
  workgroup::Membership membership;
  m.state.store(State::Idle, std::memory_order_release);
  // A device helper learns the callback's period and is awake when the next
  // share comes; an offline helper is posted blocks back to back.
  vorn_platform::Cadence cadence;
  for (;;) {
    if (realtime) {
      vorn_platform::wait_in_cadence(m.wake, cadence);
      cadence.posted(vorn_platform::monotonic_ns());
    } else {
      m.wake.wait_for_signal();
    }
    // A wake-up need not bring a share: `bind` notifies too, and the poster may have taken the
    // share back. The claim below then finds the state is not Posted and does nothing.
    if (m.state.load(std::memory_order_acquire) == State::Exit) return;
    membership.update(m.request);
    vorn_base::realtime::Scope mark;
    m.claim(State::DoneByHelper);
  }
}

}  // namespace

std::size_t device_helper_count(unsigned cores) noexcept {
  return cores == 0 ? 0 : std::min<std::size_t>(cores - 1, max_helpers);
}

std::uint32_t device_sample_rate(double rate) noexcept { return vorn_base::to_u32(rate); }

std::size_t offline_helpers() noexcept { return offline_count.load(std::memory_order_acquire); }

// With n = 10 and a = 3, q is 2 and r is 2, so the shares are 0 to 3, 3 to 6, 6 to 8 and 8 to 10.
// min(i, r) counts the longer shares that come before share i.
Share share_of(std::size_t n, std::size_t a, std::size_t i) noexcept {
  const std::size_t q = n / (a + 1), r = n % (a + 1);
  const std::size_t begin = i * q + std::min(i, r);
  return {begin, begin + q + (i < r ? 1 : 0)};
}

TrackWorkers TrackWorkers::start(std::size_t asked, bool realtime, std::uint32_t sample_rate) {
  TrackWorkers w;
  asked = std::min(asked, max_helpers);
  // Reserved up front so that push_back below cannot reallocate and throw while a started thread
  // is held in a local: destroying a joinable std::thread ends the process.
  w.helpers_.reserve(asked);
  for (std::size_t number = 1; number <= asked; ++number) {
    std::shared_ptr<Mailbox> mailbox;
    try {
      mailbox = std::make_shared<Mailbox>();
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!mailbox->ok()) break;
    std::thread thread;
    try {
      thread = std::thread([mailbox, number, realtime, sample_rate] {
        try {
          helper_loop(*mailbox, number, realtime, sample_rate);
        } catch (...) {
          // A helper that could not set itself up ends; the pool goes on without it.
        }
        mailbox->exited.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      break;
    }
    // Waits until the helper is Idle, so that a later Posted cannot be overwritten by the helper's
    // own first store. `exited` ends the wait when setup failed.
    while (mailbox->state.load(std::memory_order_acquire) == State::Starting &&
           !mailbox->exited.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    if (mailbox->exited.load(std::memory_order_acquire)) {
      thread.join();
      break;
    }
    w.helpers_.push_back({std::move(mailbox), std::move(thread)});
  }
  std::vector<std::shared_ptr<Mailbox>> mailboxes;
  mailboxes.reserve(w.helpers_.size());
  for (const Helper& h : w.helpers_) mailboxes.push_back(h.mailbox);
  w.control_ = std::make_shared<workgroup::TrackWorkgroupControl>(std::move(mailboxes));
  return w;
}

TrackWorkers TrackWorkers::device(unsigned cores, const vorn_base::ProcessSpec& process) {
  return start(device_helper_count(cores), true, device_sample_rate(process.rate));
}

// Reserves helpers before making them, so that pools started at the same time cannot both take the
// same room. On 8 cores d is 4: with none held a pool asks for 4, and a second one then finds 4
// held and asks for 0. A pool without helpers still works, as `dispatch` runs every job on the
// caller.
TrackWorkers TrackWorkers::offline(unsigned cores) {
  const std::size_t d = std::min<std::size_t>((cores == 0 ? 1 : cores) / 2, max_helpers);
  std::size_t previous = offline_count.load(std::memory_order_acquire);
  // A failed exchange reloads `previous`, so the loop ends either with the count raised to d or
  // with d already reached by others.
  while (previous < d && !offline_count.compare_exchange_weak(previous, d, std::memory_order_acq_rel)) {
  }
  const std::size_t asked = d > previous ? d - previous : 0;
  try {
    TrackWorkers w = start(asked, false, 0);
    // Gives back the part of the reservation for which no thread could be started.
    offline_count.fetch_sub(asked - w.helpers_.size(), std::memory_order_acq_rel);
    w.offline_share_ = w.helpers_.size();
    return w;
  } catch (...) {
    // The pool inside `start` still had an offline share of 0 when it was destroyed, so the whole
    // reservation is returned here.
    offline_count.fetch_sub(asked, std::memory_order_acq_rel);
    throw;
  }
}

// The source is left with no helpers and a share of 0, so its destructor neither joins a thread
// nor lowers the count a second time.
TrackWorkers::TrackWorkers(TrackWorkers&& other) noexcept
    : helpers_(std::move(other.helpers_)),
      control_(std::move(other.control_)),
      offline_share_(std::exchange(other.offline_share_, 0)) {
  other.helpers_.clear();
}

// All helpers are told to exit before the first join, so they wind down side by side. No `run` may
// be in progress, since Exit overwrites whatever state the mailbox holds.
TrackWorkers::~TrackWorkers() {
  for (Helper& h : helpers_) {
    h.mailbox->state.store(State::Exit, std::memory_order_release);
    h.mailbox->wake.notify();
  }
  for (Helper& h : helpers_) h.thread.join();
  offline_count.fetch_sub(offline_share_, std::memory_order_acq_rel);
}

std::size_t TrackWorkers::dispatch(Invocation::Fn fn, void* closure, std::size_t n,
                                   std::exception_ptr& failure) noexcept VORN_NONBLOCKING {
  // Capped at n - 1 so that no share is empty: 3 jobs with 7 helpers use 2 of them, one job each.
  // With n = 0 the caller runs an empty range.
  const std::size_t a = n <= 1 ? 0 : std::min(n - 1, helper_count());
  const auto run_here = [&](std::size_t begin, std::size_t end) noexcept {
    try {
      fn(closure, begin, end);
    } catch (...) {
      Failing failing;
      failure = std::current_exception();
    }
  };
  if (a == 0) {
    run_here(0, n);
    return 0;
  }
  for (std::size_t i = 1; i <= a; ++i) {
    Mailbox& m = *helpers_[i - 1].mailbox;
    const Share s = share_of(n, a, i);
    m.job = Invocation::make(fn, closure, s.begin, s.end - s.begin);
    // The job must be complete before this store, because a helper already awake may claim it at
    // once, ahead of the notify.
    m.state.store(State::Posted, std::memory_order_release);
    m.wake.notify();
  }

  const Share own = share_of(n, a, 0);
  run_here(own.begin, own.end);

  // A share still Posted is run here instead of waiting for its helper to wake; for one already
  // claimed the call returns false.
  for (std::size_t i = 1; i <= a; ++i) helpers_[i - 1].mailbox->claim(State::DoneByCaller);

  std::size_t by_helpers = 0;
  for (std::size_t i = 1; i <= a; ++i) {
    Mailbox& m = *helpers_[i - 1].mailbox;
    for (std::size_t spins = 0;;) {
      const State s = m.state.load(std::memory_order_acquire);
      if (s == State::DoneByHelper) {
        by_helpers += m.job.count;
        break;
      }
      if (s == State::DoneByCaller) break;
      if (spins < spin_rounds) {
        ++spins;
        vorn_platform::spin_pause();
        continue;
      }
      State running = State::Running;
      // The exchange fails if the share ended after the load above; the next turn then reads the
      // done state, and no sleep is started that nobody would signal.
      if (s == State::Running &&
          m.state.compare_exchange_strong(running, State::Watched, std::memory_order_acq_rel)) {
        // The last share mostly ends within a wake-up's time: watched for
        // that long, its end costs the block no wake-up.
        m.done.wait_watching(vorn_platform::wake_up_ns);
      } else {
        vorn_platform::spin_pause();
      }
    }
  }

  // Every share has ended by now, so `failure` has no other writer. The caller's own exception is
  // kept first, then that of the lowest-numbered helper; the rest are dropped, and each mailbox is
  // cleared for the next batch.
  for (std::size_t i = 1; i <= a; ++i) {
    Mailbox& m = *helpers_[i - 1].mailbox;
    if (!m.failure) continue;
    Failing failing;
    if (!failure) failure = m.failure;
    m.failure = nullptr;
  }
  return by_helpers;
}

}  // namespace vorn_audio_render::track_workers
