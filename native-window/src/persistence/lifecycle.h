// The application's close lifecycle as persistence reads it: a phase number
// (0–4 open, 5 and above closing: allowed or discarded, flushing, closed,
// failed) read without locking, and whether the user chose to close without
// saving, read under the lifecycle's lock. Cloning shares the state; a
// default one is private, open and not discarded.
//
// The smallest form the records need until the audio host's own lifecycle
// lands; the session hands its shared one to each record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vorn_native_window::persistence {

inline constexpr std::uint8_t first_closing_phase = 5;

class Lifecycle {
 public:
  Lifecycle() : state_(std::make_shared<State>()) {}

  std::uint8_t phase() const noexcept { return state_->phase.load(std::memory_order_acquire); }
  bool closing() const noexcept { return phase() >= first_closing_phase; }
  bool discarded() const {
    std::lock_guard lock(state_->mutex);
    return state_->discarded;
  }

  void set_phase(std::uint8_t phase) noexcept { state_->phase.store(phase, std::memory_order_release); }
  // The user closes without saving: the lifecycle is closing from then on.
  void discard() {
    std::lock_guard lock(state_->mutex);
    state_->discarded = true;
    if (phase() < first_closing_phase) set_phase(first_closing_phase);
  }

 private:
  struct State {
    std::atomic<std::uint8_t> phase{0};
    mutable std::mutex mutex;
    bool discarded = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorn_native_window::persistence
