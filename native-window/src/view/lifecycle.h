// The application's close and flush phases as the desktop reads and drives
// them, in records of its own. The session's handle holds one `Lifecycle`
// door; its copies share the one lifecycle record every thread of the
// application uses, which stays behind the door: only native-window's own
// code reaches it, for the host's side of a close.
//
// Threads: every operation is safe from any thread, as the shared record's;
// `phase` and `cut_output` never lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/src/result.h"

namespace vorn_native_audio::lifecycle {
class Lifecycle;
}

namespace vorn_native_window::view::lifecycle {

// Numbered as the page's health reads them.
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

class Lifecycle {
 public:
  // A record in `Starting`, for a session that is still opening.
  static Lifecycle starting();
  // A record already `Ready`.
  static Lifecycle make();
  // The door to a record the host side already shares.
  explicit Lifecycle(const vorn_native_audio::lifecycle::Lifecycle& shared);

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
  // Marks the output cut now; answers the mark before.
  std::uint64_t cut_output() noexcept;
  // Lifts a cut made before `now_ns`; a later cut stays. Answers the mark read.
  std::uint64_t resume_output_after(std::uint64_t now_ns) noexcept;
  std::uint64_t cuts() const noexcept;

  // For tests: the request number, to reach the end of the numbers.
  void set_request_for_test(std::uint32_t request);

  // The shared record, for native-window's side of the host.
  vorn_native_audio::lifecycle::Lifecycle& shared() const noexcept { return *shared_; }

 private:
  std::shared_ptr<vorn_native_audio::lifecycle::Lifecycle> shared_;
};

}  // namespace vorn_native_window::view::lifecycle
