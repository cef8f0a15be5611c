// The lookahead true-peak limiter of effect chains and of the mixer's output.
//
// Built away from the audio thread (every ring is sized from the lookahead
// there); `process`, `control`, `set`, `reset` run on the thread that owns the
// chain and never allocate. The audio leaves delayed by `latency()` frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::limiter {

// Sliding-window minimum of the gain targets: a monotonic queue in two rings.
struct MinWindow {
  std::vector<double> values;
  std::vector<std::uint64_t> stamps;
  std::size_t head = 0;
  std::size_t len = 0;
  std::uint64_t window = 1;
};

// The three 32-tap interpolators for the fractions 0.25, 0.5 and 0.75.
using Kernels = std::array<std::array<float, 32>, 3>;
Kernels kernels();

class Limiter {
 public:
  // The lookahead of a chain's limiter.
  static constexpr double chain_lookahead = 0.0015;

  // values: the kind's rows in table order, "push_db" optional.
  Limiter(std::span<const double> values, const vorn_base::ProcessSpec& spec,
          double lookahead_seconds = chain_lookahead);
  static Limiter with_lookahead(std::span<const double> values, const vorn_base::ProcessSpec& spec,
                                double lookahead_seconds) {
    return Limiter(values, spec, lookahead_seconds);
  }

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;
  Limiter(Limiter&&) noexcept = default;
  Limiter& operator=(Limiter&&) noexcept = default;

  // Parameter write by row; others ignored.
  void set(std::size_t index, double value) noexcept;

  void control() noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;

  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept;
  std::uint64_t lookahead_frames() const noexcept { return lookahead_; }

  // The averaged gain applied to the audio leaving the delay.
  double smoothed() const noexcept { return smoothed_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::limiter;
  static constexpr std::size_t ceiling_db = params::index(rows, "ceiling_db");
  static constexpr std::size_t release = params::index(rows, "release");
  static constexpr std::size_t push_db = params::index(rows, "push_db");

  void derive() noexcept;

  MinWindow minimum_;
  std::vector<double> average_;
  std::vector<vorn_base::Frame> delay_;
  double rate_ = 48000.0;
  util::Smooth ceiling_db_;
  util::Smooth release_;
  util::Smooth push_db_;
  double ceiling_ = 1.0;
  double release_coefficient_ = 0.0;
  Kernels kernels_{};
  // Every sample is written twice so that a window of 32 is always contiguous.
  alignas(32) std::array<float, 64> history_left_{};
  alignas(32) std::array<float, 64> history_right_{};
  std::size_t history_pos_ = 0;
  double gain_ = 1.0;
  std::size_t average_pos_ = 0;
  double average_sum_ = 0.0;
  std::size_t delay_pos_ = 0;
  std::uint64_t frame_ = 0;
  double smoothed_ = 1.0;
  float push_ = 1.0f;
  std::uint32_t countdown_ = 0;
  std::uint64_t lookahead_ = 1;
};

}  // namespace vorn_dsp::chain::limiter
