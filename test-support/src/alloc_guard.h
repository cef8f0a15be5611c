// The real-time trap for tests. Test executables replace the global allocation
// functions with counting ones; any allocation or deallocation made on a thread
// whose real-time mark is set (vorn_base::realtime) is counted as a violation.
//
//   vorn_test::NoAllocScope guard;   // marks this thread and fails the test on exit
//   engine.process(...);               // if anything here allocated
//
// Worker threads that run audio work set the mark themselves
// (vorn_base::realtime::Scope), so their allocations are caught too.
#pragma once

#include <cstddef>

#include "base/src/realtime.h"

namespace vorn_test {

// Violations counted so far on all threads.
std::size_t realtime_allocations() noexcept;

// Marks the calling thread real-time for its lifetime; on destruction adds a
// GoogleTest failure if any violation happened on any thread meanwhile.
class NoAllocScope {
 public:
  NoAllocScope() noexcept;
  ~NoAllocScope();
  NoAllocScope(const NoAllocScope&) = delete;
  NoAllocScope& operator=(const NoAllocScope&) = delete;

  // Violations since the scope began.
  std::size_t violations() const noexcept;

 private:
  std::size_t start_;
  vorn_base::realtime::Scope mark_;
};

// Measures how far the heap in use rose while it lives, on all threads: the
// peak of bytes allocated minus bytes released since it began. One at a time.
class PeakBytesScope {
 public:
  PeakBytesScope() noexcept;
  ~PeakBytesScope();
  PeakBytesScope(const PeakBytesScope&) = delete;
  PeakBytesScope& operator=(const PeakBytesScope&) = delete;

  std::size_t peak() const noexcept;
};

}  // namespace vorn_test

// Runs the statements with the calling thread marked real-time and fails the
// test if they allocated. Variadic so that commas in the block need no parens.
#define VORN_EXPECT_NO_ALLOC(...)         \
  do {                                    \
    ::vorn_test::NoAllocScope vorn_guard; \
    __VA_ARGS__;                          \
  } while (0)
