// Which arrangement load may still open: loads are named by their caller
// and numbered by generation; only the newest admitted one is current, and
// the last 128 cancelled names can never be admitted again, so a load
// cancelled before it was reserved is refused when it arrives.
//
// Threads: shared by the handle and `vorn-control` behind the handle's
// mutex; the record itself is not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace vorn_native_window::loop_load {

inline constexpr std::size_t cancelled_kept = 128;
inline constexpr std::size_t identity_limit = 64;
inline constexpr std::string_view invalid_identity = "Invalid native load request identity.";
inline constexpr std::string_view already_submitted = "This arrangement load was cancelled or already submitted.";
inline constexpr std::string_view identity_exhausted = "Native load identity exhausted.";
inline constexpr std::string_view not_current = "This arrangement load was cancelled, superseded or closed.";

struct Current {
  std::uint64_t generation = 0;
  std::string identity;
};

class Control {
 public:
  vorn_base::Result<std::uint64_t> admit(std::string_view identity);
  // True when it cleared the current load.
  bool cancel(std::optional<std::string_view> identity);
  bool is_current(std::uint64_t generation) const noexcept { return current_ && current_->generation == generation; }
  const std::optional<Current>& current() const noexcept { return current_; }
  const std::deque<std::string>& cancelled() const noexcept { return cancelled_; }
  std::uint64_t last_generation() const noexcept { return last_generation_; }
  void set_last_generation_for_test(std::uint64_t generation) noexcept { last_generation_ = generation; }

 private:
  bool was_cancelled(std::string_view identity) const;

  std::deque<std::string> cancelled_;
  std::optional<Current> current_;
  std::uint64_t last_generation_ = 0;
};

// 1 to 64 ASCII letters, digits or '-'.
bool valid_identity(std::string_view identity) noexcept;

}  // namespace vorn_native_window::loop_load
