/*
 * Splits a range of jobs between the calling thread and threads kept asleep between rounds, then
 * gathers counts and exceptions. `dispatch` writes the shared job and a slot's range before it
 * stores the round number in that slot's `generation`; `work` wakes on the change, runs the range
 * and stores the same number in `finished`. These two release stores hand the slot's plain fields
 * back and forth, so neither side may touch them out of turn. The destructor wakes the threads
 * through the same counter.
 */
#include "test-support/src/fork_join.h"

#include <algorithm>

#include "base/src/realtime.h"
#include "base/src/thread_name.h"

namespace vorn_test {

// With n = 11 and w = 3, `first` is 3, `base` 2 and `extra` 3, which gives [0, 3), [3, 6), [6, 9)
// and [9, 11). The caller has already taken one of the extra jobs, hence the strict `i < extra`.
void ForkJoinPool::chunk(std::size_t n, std::size_t w, std::size_t p, std::size_t& begin, std::size_t& end) noexcept {
  const std::size_t parts = w + 1;
  const std::size_t first = (n + parts - 1) / parts;
  if (p == 0) {
    begin = 0;
    end = first;
    return;
  }
  const std::size_t base = n / parts, extra = n % parts;
  begin = first;
  for (std::size_t i = 1; i < p; ++i) begin += base + (i < extra ? 1 : 0);
  end = begin + base + (p < extra ? 1 : 0);
  end = std::min(end, n);
  begin = std::min(begin, end);
}

ForkJoinPool::ForkJoinPool(std::size_t workers, std::string name_prefix) {
  // Every slot exists before the first thread starts, because `work` indexes `slots_` without a
  // lock.
  slots_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) slots_.push_back(std::make_unique<Slot>());
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i, name = name_prefix + std::to_string(i + 1)] {
      vorn_base::set_current_thread_name(name);
      work(i);
    });
  }
}

ForkJoinPool::~ForkJoinPool() {
  // Set before the counters move, so a worker woken by the change also sees the flag and leaves
  // without running a job.
  stopping_.store(true, std::memory_order_release);
  for (auto& s : slots_) {
    s->generation.fetch_add(1, std::memory_order_release);
    s->generation.notify_one();
  }
  for (auto& t : threads_) t.join();
}

void ForkJoinPool::work(std::size_t index) {
  Slot& slot = *slots_[index];
  // Matches the slot's initial value, so a round published before this thread first waits is still
  // noticed.
  std::uint32_t seen = 0;
  for (;;) {
    slot.generation.wait(seen, std::memory_order_acquire);
    seen = slot.generation.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    {
      vorn_base::realtime::Scope mark;
      slot.completed = 0;
      try {
        for (std::size_t i = slot.begin; i < slot.end; ++i) {
          invoke_(job_, i);
          // Counted after the job returns: one that throws is left out, and the rest of its chunk
          // is skipped.
          ++slot.completed;
        }
      } catch (...) {
        vorn_base::realtime::Pause pause;
        slot.failure = std::current_exception();
      }
    }
    slot.finished.store(seen, std::memory_order_release);
    slot.finished.notify_one();
  }
}

std::size_t ForkJoinPool::dispatch(Invoke invoke, void* job, std::size_t n) {
  // The caller keeps at least one job: 3 jobs on 8 threads use 2 workers. Zero is handled apart
  // because n - 1 would wrap.
  const std::size_t w = n == 0 ? 0 : std::min(n - 1, slots_.size());
  if (w == 0) {
    for (std::size_t i = 0; i < n; ++i) invoke(job, i);
    return 0;
  }
  invoke_ = invoke;
  job_ = job;
  ++generation_;
  for (std::size_t p = 1; p <= w; ++p) {
    Slot& s = *slots_[p - 1];
    chunk(n, w, p, s.begin, s.end);
    s.failure = nullptr;
    s.generation.store(generation_, std::memory_order_release);
    s.generation.notify_one();
  }
  std::size_t begin, end;
  chunk(n, w, 0, begin, end);
  // Held back until the workers finish, since they still call through `job`, which belongs to the
  // caller.
  std::exception_ptr own;
  try {
    for (std::size_t i = begin; i < end; ++i) invoke(job, i);
  } catch (...) {
    own = std::current_exception();
  }
  std::size_t completed = 0;
  // The caller's own exception wins, then that of the lowest-numbered worker.
  std::exception_ptr failure = own;
  for (std::size_t p = 1; p <= w; ++p) {
    Slot& s = *slots_[p - 1];
    for (int spin = 0; spin < 64 && s.finished.load(std::memory_order_acquire) != generation_; ++spin) {
      std::this_thread::yield();
    }
    // The wait sleeps only while the value is still `f`, so a finish that lands after the load is
    // not missed.
    for (std::uint32_t f = s.finished.load(std::memory_order_acquire); f != generation_;
         f = s.finished.load(std::memory_order_acquire)) {
      s.finished.wait(f, std::memory_order_acquire);
    }
    completed += s.completed;
    if (!failure && s.failure) failure = s.failure;
  }
  if (failure) std::rethrow_exception(failure);
  return completed;
}

}  // namespace vorn_test
