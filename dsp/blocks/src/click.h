// The metronome click: 64 voice slots of 60 ms synthetic ticks rendered on
// the audio thread against the engine frame clock.
//
// The click route (click_route.h) is the only caller; it owns one engine and
// uses it from the audio thread alone. Creating the engine is the only step
// that may allocate (the route keeps it on the heap); starting, cancelling and
// rendering never allocate.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/src/process_spec.h"

namespace vorn_dsp::click {

enum class Error : std::uint8_t {
  InvalidRate,
  InvalidTime,
  DuplicateId,
  Capacity,
  UnknownId,
  UnequalChannels,
  MissedRenderDeadline,
  FutureCallFrame,
  OwnedClockChange,
};

std::string_view name(Error e) noexcept;

inline constexpr std::size_t voice_count = 64;
inline constexpr double click_seconds = 0.06;

enum class State : std::uint8_t { Ended = 0, Cancelled = 1, Sounding = 2 };
enum class SlotUse : std::uint8_t { Occupied = 0, Sounded = 1, Free = 2 };

// One voice slot.
struct Click {
  std::uint64_t start_frame = 0;  // ceil(start × rate)
  std::uint64_t end_frame = 0;    // end of the 60 ms, quantised to 1/1024 frame first
  std::uint64_t start_exact = 0;  // the start quantised to 1/1024 frame, then ceil
  std::uint64_t fractional = 0;   // 1 when start × rate lies above start_exact
  std::uint64_t first_frame = 0;  // first sounding frame, once prefix_ready
  bool prefix_ready = false;
  std::uint32_t id = 0;
  bool accent = false;
  State state = State::Ended;
  std::uint64_t ended_at = 0;
  std::uint32_t ended_id = 0;
  SlotUse slot = SlotUse::Free;

  // Fixes the silent prefix of a click whose command was issued (call frame
  // c) before the current block.
  void prepare_silent_prefix(std::uint64_t call_frame, std::uint64_t clock) noexcept;
  // The click's sample at engine frame n; marks the end when n reaches it.
  float sample(std::uint64_t n, double rate) noexcept;
  void end(State how, std::uint64_t at) noexcept;
};

class ClickEngine {
 public:
  static std::expected<ClickEngine, Error> create(const vorn_base::ProcessSpec& spec, std::uint64_t clock) noexcept;

  // A start prepared ahead: refused with MissedRenderDeadline when its start
  // frame has already been rendered.
  std::expected<void, Error> start_prepared(std::uint32_t id, bool accent, std::uint64_t call_frame,
                                            double time) noexcept;
  // A start on the original call: a late click sounds from the current block.
  std::expected<void, Error> start_from_original_call(std::uint32_t id, bool accent, std::uint64_t call_frame,
                                                      double time) noexcept;
  // Ends the sounding click of `id` at the current frame.
  std::expected<void, Error> cancel(std::uint32_t id) noexcept;

  // Renders the clicks (mono, written to both buffers) and advances the clock.
  std::expected<void, Error> process(std::span<float> left, std::span<float> right) noexcept;

  double rate() const noexcept { return rate_; }
  std::uint64_t clock() const noexcept { return clock_; }
  void set_clock(std::uint64_t clock) noexcept { clock_ = clock; }
  std::array<Click, voice_count>& slots() noexcept { return slots_; }
  const std::array<Click, voice_count>& slots() const noexcept { return slots_; }

 private:
  ClickEngine(const vorn_base::ProcessSpec& spec, std::uint64_t clock) noexcept : rate_(spec.rate), clock_(clock) {}
  std::expected<void, Error> start(std::uint32_t id, bool accent, std::uint64_t call_frame, double time,
                                   bool prepared) noexcept;

  std::array<Click, voice_count> slots_{};
  double rate_;
  std::uint64_t clock_;
};

}  // namespace vorn_dsp::click
