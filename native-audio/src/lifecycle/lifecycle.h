// The close and flush phases of the application, and the output-cut mark.
//
// One record is shared, by cloning the handle, between the desktop shell (which
// drives the close conversation), the session thread (which reads the phase
// every tick and reports flushing, closed or failed), the output worker (which
// refuses or cancels device changes that race a close) and the output guard
// (which reads the cut mark on every buffer).
//
// Threads: every operation is safe from any thread. `phase`, `cut_output`,
// `resume_output_after` and the `output_fault` word are lock-free single
// atomics, so the real-time output callback may use them; everything else
// takes the one mutex for its whole run, and only `frontend_timed_out` waits.
// `commit` hands its caller the held mutex so that no close can interleave
// with an output switch. Nothing allocates after the record is made.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/src/result.h"

namespace vorn_native_audio::lifecycle {

enum class Phase : std::uint8_t {
  Starting = 0,
  Ready = 1,
  Preparing = 2,
  Saving = 3,
  Decision = 4,
  Draining = 5,
  Flushing = 6,
  Closed = 7,
  Failed = 8,
};

// The phase's name in the close trace.
const char* name(Phase phase) noexcept;
inline bool closing(Phase phase) noexcept { return phase >= Phase::Draining; }
inline bool ended(Phase phase) noexcept { return phase >= Phase::Closed; }

// Ordered by strength: a merged request keeps the stronger.
enum class Intent : std::uint8_t { Window = 0, Quit = 1, Restart = 2 };
// The close trace's "quit" key.
inline bool quits(Intent intent) noexcept { return intent != Intent::Window; }

enum class CloseChoice : std::uint8_t { Retry, Discard, KeepOpen };

namespace requested {
struct Accepted {
  std::uint32_t request = 0;
  Intent intent = Intent::Window;
  bool operator==(const Accepted&) const = default;
};
struct Pending {
  Intent intent = Intent::Window;
  bool operator==(const Pending&) const = default;
};
struct Closing {
  Intent intent = Intent::Window;
  bool operator==(const Closing&) const = default;
};
}  // namespace requested
using Requested = std::variant<requested::Accepted, requested::Pending, requested::Closing>;

namespace decided {
struct Retry {
  std::uint32_t request = 0;
  bool operator==(const Retry&) const = default;
};
struct Discard {
  Intent intent = Intent::Window;
  bool operator==(const Discard&) const = default;
};
struct KeepOpen {
  bool operator==(const KeepOpen&) const = default;
};
}  // namespace decided
using Decided = std::variant<decided::Retry, decided::Discard, decided::KeepOpen>;

// Why the output guard muted the output.
enum class OutputFault : std::uint64_t { None = 0, LongDelay = 1, InvalidOutput = 2 };

inline constexpr const char* still_starting = "The native session is still starting.";
inline constexpr const char* closing_text = "The native session is closing.";
inline constexpr const char* change_cancelled = "This output change was cancelled. Your output is unchanged.";
inline constexpr const char* no_decision = "No close decision is pending.";

class Lifecycle {
 public:
  // A record in `Starting`, for the session thread that is still opening.
  static Lifecycle starting();
  // A record already `Ready`, for a writer's private lifecycle.
  static Lifecycle make();

  Phase phase() const noexcept;
  bool opened();
  Requested request_close(Intent intent);
  std::optional<std::uint32_t> close_request() const;
  bool frontend_acknowledged(std::uint32_t request);
  // Blocks until the page acknowledges, the request moves on, or the time-out
  // passes; true only when it passed with the request still unanswered.
  bool frontend_timed_out(std::uint32_t request, std::chrono::nanoseconds timeout);
  bool frontend_flushed(std::uint32_t request);
  bool save_failed(std::uint32_t request, Phase expected);
  vorn_base::Result<Decided> decide(CloseChoice choice);
  std::optional<Intent> allow(std::uint32_t request);
  void close();
  bool discard_unsaved();
  bool flushing();
  bool closed();
  void fail();
  Intent intent() const;
  bool discarded() const;

  // The generation an output change must still find at `commit`.
  vorn_base::Result<std::uint64_t> admit() const;
  // The held mutex: the caller switches the output, then drops the lock.
  vorn_base::Result<std::unique_lock<std::mutex>> commit(std::uint64_t generation);

  // Marks the output cut now; answers the mark before.
  std::uint64_t cut_output() noexcept;
  // Lifts a cut made before `now_ns`; a later cut stays. Answers the mark read.
  std::uint64_t resume_output_after(std::uint64_t now_ns) noexcept;
  // generation × 16 + phase, published on every change; read lock-free.
  std::uint64_t published() const noexcept { return shared_->published.load(std::memory_order_acquire); }
  static std::uint64_t generation_of(std::uint64_t published) noexcept { return published >> 4; }
  static Phase phase_of(std::uint64_t published) noexcept;
  std::uint64_t cut_at() const noexcept { return shared_->cut_at.load(std::memory_order_acquire); }
  std::uint64_t cuts() const noexcept { return shared_->cuts.load(std::memory_order_acquire); }
  std::atomic<std::uint64_t>& output_fault() noexcept { return shared_->output_fault; }
  const std::atomic<std::uint64_t>& output_fault() const noexcept { return shared_->output_fault; }

  // For tests: the request number, to reach the end of the numbers.
  void set_request_for_test(std::uint32_t request);

 private:
  struct State {
    std::uint64_t generation = 0;
    std::uint32_t request = 0;
    std::uint32_t acknowledged = 0;
    Phase phase = Phase::Starting;
    Intent intent = Intent::Window;
    bool discarded = false;
  };
  struct Shared {
    std::mutex mutex;
    State state;
    std::condition_variable changed;
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> cut_at{0};
    std::atomic<std::uint64_t> cuts{0};
    std::atomic<std::uint64_t> output_fault{0};
  };

  explicit Lifecycle(Phase phase);
  // Under the mutex.
  void move_to(Phase phase);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_native_audio::lifecycle
