// One share of a fork-join batch, with the job's type erased: a function
// pointer and three words (the first job, how many, the closure). Posting a
// share writes these fields into a mailbox; nothing is allocated.
#pragma once

#include <cstddef>

namespace vorn_audio_render::track_workers {

struct Invocation {
  using Fn = void (*)(void* closure, std::size_t begin, std::size_t end);

  Fn fn = nullptr;
  std::size_t begin = 0;
  std::size_t count = 0;
  void* closure = nullptr;

  // Calls job(i) for i from begin to begin + count, in order.
  template <typename Job>
  static Invocation make(Job& job, std::size_t begin, std::size_t count) noexcept {
    return {&run_range<Job>, begin, count, &job};
  }
  static Invocation make(Fn fn, void* closure, std::size_t begin, std::size_t count) noexcept {
    return {fn, begin, count, closure};
  }

  void invoke() const { fn(closure, begin, begin + count); }

  template <typename Job>
  static void run_range(void* closure, std::size_t begin, std::size_t end) {
    Job& job = *static_cast<Job*>(closure);
    for (std::size_t i = begin; i < end; ++i) job(i);
  }
};

}  // namespace vorn_audio_render::track_workers
