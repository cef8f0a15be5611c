// The host's wall timers: what each kind does when it comes due in the
// control tick (see `Host::pump`).
#pragma once

#include <cstdint>
#include <variant>

namespace vorn_native_audio::control {

namespace timer {
// The demo sequencer's tick.
struct Sequence {
  double interval = 0.0;  // seconds
  friend bool operator==(Sequence, Sequence) = default;
};
// The looper's tick.
struct LoopTick {
  double interval = 0.0;
  friend bool operator==(LoopTick, LoopTick) = default;
};
// The click controller's tick.
struct Metro {
  double interval = 0.025;
  friend bool operator==(Metro, Metro) = default;
};
// One voice's end, once.
struct Voice {
  std::uint32_t voice = 0;
  friend bool operator==(Voice, Voice) = default;
};
}  // namespace timer

using TimerKind = std::variant<timer::Sequence, timer::LoopTick, timer::Metro, timer::Voice>;

}  // namespace vorn_native_audio::control
