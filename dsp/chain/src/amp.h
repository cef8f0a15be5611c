// The valve amp and cabinet block: a 2x oversampled preamp soft clipper with
// antiderivative anti-aliasing, level compensation, a passive three-knob tone
// stack, a sagging power stage and a six-section cabinet filter.
//
// Construction builds the kernel and the filters; `process`, `set`, `reset`
// and `restack` never allocate and run on the thread that owns the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"
#include "dsp/blocks/src/waveshaper.h"

namespace vorn_dsp::chain::amp {

inline constexpr std::uint32_t cabinet_combo = 0;
inline constexpr std::uint32_t cabinet_suitcase = 1;
inline constexpr std::uint32_t cabinet_bass = 2;
inline constexpr std::uint32_t cabinet_none = 3;

// The soft clipper of both stages and its antiderivative.
double soft(double x) noexcept;
double soft_integral(double x) noexcept;
// Central-difference slope of the clipper, arguments clamped to ±3.
double soft_slope(double x) noexcept;

// The six sections of a cabinet at a rate.
std::array<biquad::Coefficients, 6> cabinet_sections(std::uint32_t cabinet, double rate);
// Product of the six sections' magnitudes at `hz`.
double cabinet_gain(std::uint32_t cabinet, double rate, double hz);

class Amp {
 public:
  // values: the kind's rows in table order (at least six).
  Amp(std::span<const double> values, std::uint32_t cabinet, const vorn_base::ProcessSpec& spec);

  void set(std::size_t index, double value) noexcept;

  void restack() noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;

  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;
  std::uint32_t latency() const noexcept { return 128; }

  double makeup() const noexcept { return makeup_; }
  double stack_normaliser() const noexcept { return stack_normaliser_; }
  // Tone stack b0 … b3, a1 … a3 (a0 = 1).
  const std::array<double, 7>& stack() const noexcept { return stack_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::amp;
  static constexpr std::size_t drive_db = params::index(rows, "drive_db");
  static constexpr std::size_t bass = params::index(rows, "bass");
  static constexpr std::size_t mid = params::index(rows, "mid");
  static constexpr std::size_t treble = params::index(rows, "treble");
  static constexpr std::size_t sag = params::index(rows, "sag");
  static constexpr std::size_t output_db = params::index(rows, "output_db");

  // First-order antiderivative anti-aliasing state of one clipper.
  struct Adaa {
    double x = 0.0;
    double integral = 0.0;
    double step(double x) noexcept;
  };
  struct Blocker {
    double previous_in = 0.0;
    double previous_out = 0.0;
  };

  double static_makeup() const noexcept;
  void start_state() noexcept;

  waveshaper::Kernel2x kernel_;
  double rate_;
  util::Smooth drive_db_, bass_, mid_, treble_, sag_, output_db_;
  std::array<waveshaper::Shaper2x, 2> preamp_{};
  double blocker_coefficient_;
  std::array<Blocker, 2> blockers_{};
  std::array<double, 7> stack_{};
  std::array<std::array<double, 3>, 2> stack_state_{};
  double stack_normaliser_;
  // Left sections 0 … 5, then right.
  std::array<biquad::Biquad, 12> cabinet_{};
  double inverse_cabinet_gain_;
  double drive_gain_;
  double output_gain_;
  double sag_envelope_ = 0.0;
  double sag_attack_;
  double sag_release_;
  std::array<Adaa, 2> pre_adaa_{};
  std::array<Adaa, 2> power_adaa_{};
  double input_power_ = 0.0;
  double output_power_ = 0.0;
  double makeup_ = 1.0;
  double power_coefficient_;
  std::uint32_t countdown_ = 0;
  std::uint32_t cabinet_type_;
};

}  // namespace vorn_dsp::chain::amp
