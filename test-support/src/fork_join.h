// A plain fork-join pool for the dsp tests, which cannot reach the renderer's
// own helper threads, and the benchmarks' baseline against them.
//
// `run` splits n jobs into consecutive chunks: the calling thread keeps the
// first ceil(n / (w + 1)) jobs, worker i (1 to w) takes the next chunk of
// floor(n / (w + 1)) jobs, plus one while i is below n mod (w + 1), with
// w = min(n - 1, worker threads). The caller runs its chunk, then waits for
// every worker: it spins 64 rounds, then sleeps until signalled. Workers carry
// the real-time mark while they run jobs; nothing here allocates or locks after
// construction. One thread calls `run` at a time; the pool is not shared
// between callers.
//
// System calls the calling (audio) thread can make inside `run`: futex wake to
// start each worker (std::atomic::notify_one), sched_yield while spinning, and
// futex wait once the 64 rounds are spent (std::atomic::wait). None takes a
// lock another thread can hold for long, but a futex wait can sleep for as long
// as the slowest worker's share, and sched_yield and futex calls are what a
// real-time audio thread must not make: the renderer uses its own workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

class ForkJoinPool {
 public:
  // Starts `workers` threads named `name_prefix` followed by their number (1 on).
  ForkJoinPool(std::size_t workers, std::string name_prefix);
  ~ForkJoinPool();
  ForkJoinPool(const ForkJoinPool&) = delete;
  ForkJoinPool& operator=(const ForkJoinPool&) = delete;

  std::size_t helper_count() const noexcept { return slots_.size(); }

  // Runs job(i) for every i below n and returns how many jobs the workers
  // completed (0 when everything ran on the caller). A worker's exception is
  // rethrown here after every worker has finished.
  template <typename Job>
  std::size_t run(Job& job, std::size_t n) {
    return dispatch(&invoke<Job>, &job, n);
  }

  // The chunk [begin, end) of jobs the participant p (0 is the caller) runs.
  static void chunk(std::size_t n, std::size_t w, std::size_t p, std::size_t& begin, std::size_t& end) noexcept;

 private:
  using Invoke = void (*)(void*, std::size_t);
  template <typename Job>
  static void invoke(void* job, std::size_t i) {
    (*static_cast<Job*>(job))(i);
  }

  struct alignas(64) Slot {
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> finished{0};
    std::size_t begin = 0, end = 0;
    std::size_t completed = 0;
    std::exception_ptr failure;
  };

  std::size_t dispatch(Invoke invoke, void* job, std::size_t n);
  void work(std::size_t index);

  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  Invoke invoke_ = nullptr;
  void* job_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::uint32_t generation_ = 0;
};

}  // namespace vorn_test
