/*
 * Replaces the global allocation functions so that tests can catch heap use on real-time threads
 * and measure peak heap growth. Each operator funnels into allocate, allocate_aligned or release,
 * which first note a violation if the calling thread is marked and then adjust the byte counters
 * while a PeakBytesScope is measuring. The scopes only read or reset these process-wide atomics,
 * so their results cover all threads.
 */
#include "test-support/src/alloc_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so it is ready even for allocations made while other static objects are
// being constructed.
std::atomic<std::size_t> violation_count{0};

inline void note() noexcept {
  if (vorn_base::realtime::active()) violation_count.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<bool> measuring{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

inline void counted(void* p, bool allocated) noexcept {
  if (!measuring.load(std::memory_order_relaxed)) return;
  // The allocator's own block size is used both ways, so an allocation and its release cancel out
  // without storing a size. It may exceed the size requested.
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  if (!allocated) {
    live_bytes.fetch_sub(size, std::memory_order_relaxed);
    return;
  }
  const std::int64_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher one.
  // With now 150 and peak 100, a rival storing 170 stops it.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  note();
  // operator new must return a non-null pointer even for zero bytes, whereas malloc(0) may return
  // null.
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) {
    counted(p, true);
    return p;
  }
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note();
  const auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 163 / 64 *
  // 64 = 128.
  std::size_t rounded = (size + a - 1) / a * a;
  if (rounded == 0) rounded = a;
  if (void* p = std::aligned_alloc(a, rounded)) {
    counted(p, true);
    return p;
  }
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  note();
  // Must come before free, since the size is read from the block itself.
  counted(p, false);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return allocate(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return allocate(n); } catch (...) { return nullptr; }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try { return allocate_aligned(n, a); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try { return allocate_aligned(n, a); } catch (...) { return nullptr; }
}

// Every delete form can share release, because malloc and aligned_alloc blocks are both returned
// with free; size and alignment are not needed.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace vorn_test {

PeakBytesScope::PeakBytesScope() noexcept {
  // Counters are cleared before measuring starts. Releasing older blocks can take the live count
  // below zero, which is why it is signed.
  live_bytes.store(0, std::memory_order_relaxed);
  peak_bytes.store(0, std::memory_order_relaxed);
  measuring.store(true, std::memory_order_seq_cst);
}

PeakBytesScope::~PeakBytesScope() { measuring.store(false, std::memory_order_seq_cst); }

std::size_t PeakBytesScope::peak() const noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(0, peak_bytes.load(std::memory_order_relaxed)));
}

std::size_t realtime_allocations() noexcept { return violation_count.load(std::memory_order_relaxed); }

// start_ is declared before mark_, so the count is taken before the thread is marked.
NoAllocScope::NoAllocScope() noexcept : start_(realtime_allocations()) {}

std::size_t NoAllocScope::violations() const noexcept { return realtime_allocations() - start_; }

NoAllocScope::~NoAllocScope() {
  // mark_ is still set while this body runs, and building the failure message allocates; the pause
  // keeps the report from counting itself.
  vorn_base::realtime::Pause pause;
  const std::size_t n = violations();
  if (n != 0) ADD_FAILURE() << n << " heap allocation(s) or release(s) on a real-time thread";
}

}  // namespace vorn_test
