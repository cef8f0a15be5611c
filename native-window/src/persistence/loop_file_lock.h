// The one process-wide lock around current-loop.json: the loop writer's
// commit and set-aside, and the song list's and the history's reads, moves
// and removals of it take it, and hold it only around file work, never while
// waiting for the session. A holder that ended by an exception does not
// block later ones; they get the lock marked as having had such a holder.
#pragma once

#include <mutex>

namespace vorn_native_window::persistence {

class LoopFileGuard {
 public:
  LoopFileGuard();
  ~LoopFileGuard();
  LoopFileGuard(const LoopFileGuard&) = delete;
  LoopFileGuard& operator=(const LoopFileGuard&) = delete;

  // An earlier holder was unwinding an exception when it let go.
  bool abandoned() const noexcept { return abandoned_; }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
  bool abandoned_;
};

[[nodiscard]] inline LoopFileGuard loop_file_lock() { return LoopFileGuard(); }

}  // namespace vorn_native_window::persistence
