// The control thread's side of arrangement loads: at most one load waits for
// its piano samples at a time, without holding up the tick, and opens only
// while it is still the current load, the music is as its caller captured it
// and its preparation took less than the limit. Every load it takes ends
// with one answer to its requester, or with its reply closing when the
// preparation's bookkeeping fails.
//
// Control thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/src/result.h"
#include "native-audio/src/control/host.h"
#include "native-window/src/loop_load/control.h"
#include "native-window/src/loop_load/request.h"

namespace vorn_native_window::loop_load {

inline constexpr std::string_view cancelled_or_superseded = "This arrangement load was cancelled or superseded.";
inline constexpr std::string_view superseded = "This arrangement load was superseded.";
inline constexpr std::string_view preparation_timed_out =
    "Preparing this arrangement timed out. Your previous arrangement is unchanged.";

class Loader {
 public:
  explicit Loader(std::chrono::nanoseconds limit = std::chrono::seconds(30)) noexcept : limit_(limit) {}

  // An error is the control loop's; the request's outcome is its answer.
  vorn_base::Result<> begin(vorn_native_audio::control::Host& host, Request request, bool current, double now);
  // The caller holds the control's lock.
  vorn_base::Result<> poll(vorn_native_audio::control::Host& host, const Control& control, double now);
  vorn_base::Result<> cancel(vorn_native_audio::control::Host& host, std::string_view message);

  bool preparing() const noexcept { return pending_.has_value(); }

 private:
  struct Pending {
    Request request;
    std::uint64_t preparation = 0;
    double started = 0.0;
  };

  std::chrono::nanoseconds limit_;
  std::optional<Pending> pending_;
};

}  // namespace vorn_native_window::loop_load
