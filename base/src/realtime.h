// Marks the threads that must never allocate, lock or do I/O: the audio
// callback and the renderer's workers set the mark while they run audio work.
// Test builds replace the allocation functions and fail any allocation made
// while the mark is set; in the program the mark costs one thread-local store.
#pragma once

// Marks an entry point of real-time work for clang's real-time sanitizer: a
// call to it is a real-time context in which any allocation, lock or blocking
// system call, in it or below it, stops the program. Written after the
// declarator (`void f() noexcept VORN_NONBLOCKING;`); empty under g++.
#if defined(__clang__)
#define VORN_NONBLOCKING [[clang::nonblocking]]
#else
#define VORN_NONBLOCKING
#endif

namespace vorn_base::realtime {

bool active() noexcept;
void set_active(bool on) noexcept;

// Sets the mark for a scope and restores the previous state after it.
class Scope {
 public:
  Scope() noexcept : previous_(active()) { set_active(true); }
  ~Scope() { set_active(previous_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool previous_;
};

// Lifts the mark for a scope (test assertions, or diagnostics that may allocate).
class Pause {
 public:
  Pause() noexcept : previous_(active()) { set_active(false); }
  ~Pause() { set_active(previous_); }
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

 private:
  bool previous_;
};

}  // namespace vorn_base::realtime
