// The sympathetic resonance of a piano's undamped strings.
//
// A bank of up to 528 decaying complex resonators, one per string of the lowest
// partials of every key of the resonator piano tables, excited together by the
// mono sum of the voices that play into it, damped by their dampers unless the
// pedal lifts them, and panned by key. Tuning allocates nothing (the arrays are
// sized at construction); `update` runs every 32 frames and `process` once per
// frame, or `process_block` once per run of frames between updates, on the
// rendering thread. An idle bank costs nothing per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/voices/src/resonator_piano/tables.h"

namespace vorn_dsp::open_strings {

struct Assignment {
  std::uint32_t track = 0;
  std::uint32_t bus = 0;
  friend constexpr bool operator==(const Assignment&, const Assignment&) = default;
};

class Bank {
 public:
  static constexpr std::size_t capacity = 528;

  explicit Bank(const vorn_base::ProcessSpec& spec) noexcept : rate_(static_cast<float>(spec.rate)) {}

  // Rebuilds the strings from the tables; returns the result of update().
  bool tune(const resonator_piano::Tables& tables) noexcept;
  // Silences the strings and forgets the assignment; the tuning stays.
  void clear() noexcept;
  // Recomputes the per-frame coefficients from the damping state; returns
  // whether the bank is silent.
  bool update() noexcept;
  // One stereo frame.
  std::pair<float, float> process() noexcept;
  // Consecutive frames with no update among them, `inputs[f]` standing for
  // `input` at frame f: `out[f]` is what `process` would give, and
  // `sounded[f]` whether the frame sounds at all (the bank busy or given an
  // input), as frame by frame. Leaves `input` at 0.
  void process_block(std::span<const float> inputs, std::span<vorn_base::Frame> out,
                     std::span<std::uint8_t> sounded) noexcept;

  std::optional<Assignment> assignment;
  std::array<std::uint8_t, 128> key_damped{};
  std::array<std::uint8_t, 128> voiced{};
  float level = 0.0f;
  float pedal = 0.0f;
  float baseline = 0.0f;
  float input = 0.0f;
  std::int32_t silent_updates = 0;
  bool busy = false;

  std::size_t count() const noexcept { return count_; }
  const resonator_piano::Tables* tables() const noexcept { return tables_; }
  float rate() const noexcept { return rate_; }
  float decay(std::size_t i) const noexcept { return decay_[i]; }
  float damping(std::size_t i) const noexcept { return damping_[i]; }
  float coefficient_a(std::size_t i) const noexcept { return a_[i]; }
  float coefficient_b(std::size_t i) const noexcept { return b_[i]; }
  std::uint8_t key(std::size_t i) const noexcept { return key_[i]; }
  std::pair<float, float> state(std::size_t i) const noexcept { return {re_[i], im_[i]}; }

 private:
  float rate_;
  std::size_t count_ = 0;
  const resonator_piano::Tables* tables_ = nullptr;
  alignas(32) std::array<float, capacity> re_{}, im_{}, a_{}, b_{}, cos_w_{}, sin_w_{};
  alignas(32) std::array<float, capacity> decay_{}, damping_{}, gain_{}, left_{}, right_{};
  std::array<std::uint8_t, capacity> key_{};
  // What the last update read, while nothing since has moved the strings.
  bool updated_ = false;
  bool updated_silent_ = false;
  std::uint32_t updated_pedal_ = 0;
  std::array<std::uint8_t, 128> updated_voiced_{};
  std::array<std::uint8_t, 128> updated_damped_{};
};

}  // namespace vorn_dsp::open_strings
