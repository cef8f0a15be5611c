// What the output side reads and writes of the application lifecycle: the
// published phase word, the output-cut mark and the guard's fault word.
//
// This is the least of the lifecycle that the device glue needs; the full
// close conversation lives with the session. Everything here but the phase
// changes is a single atomic, so the real-time callback never locks; phase
// changes take the mutex and rewrite `published` under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/src/result.h"

namespace vorn_native_audio::device::lifecycle_seam {

enum class Phase : std::uint8_t { Starting, Ready, Preparing, Saving, Decision, Draining, Flushing, Closed, Failed };

class Lifecycle {
 public:
  static Lifecycle starting();
  static Lifecycle make_default();

  // Lock-free: the low four bits of `published`; above 8 reads as `Failed`.
  Phase phase() const noexcept;
  // generation × 16 + phase.
  std::uint64_t published() const noexcept { return shared_->published.load(std::memory_order_acquire); }
  static std::uint64_t generation_of(std::uint64_t published) noexcept { return published >> 4; }
  static Phase phase_of(std::uint64_t published) noexcept;

  // The current generation in `Ready`, else why not.
  vorn_base::Result<std::uint64_t> admit() const;
  // `Starting` or `Decision` to `Ready`.
  bool opened();
  // Any phase up to `Decision` to `Draining`.
  void close();

  // Lock-free output cut: raises `cut_at` to now (never lowers it) and counts it.
  std::uint64_t cut_output() noexcept;
  // Clears a cut made before `t`; a later cut survives.
  std::uint64_t resume_output_after(std::uint64_t t) noexcept;

  std::atomic<std::uint64_t>& cut_at() const noexcept { return shared_->cut_at; }
  std::atomic<std::uint64_t>& cuts() const noexcept { return shared_->cuts; }
  std::atomic<std::uint64_t>& output_fault() const noexcept { return shared_->output_fault; }

 private:
  struct Shared {
    std::mutex mutex;
    std::uint64_t generation = 0;  // under the mutex
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> cut_at{0};
    std::atomic<std::uint64_t> cuts{0};
    std::atomic<std::uint64_t> output_fault{0};
  };
  explicit Lifecycle(Phase phase);
  void move_to(Phase phase);  // under the mutex

  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_native_audio::device::lifecycle_seam

namespace vorn_native_audio::device {
using Lifecycle = lifecycle_seam::Lifecycle;
using Phase = lifecycle_seam::Phase;
}  // namespace vorn_native_audio::device
