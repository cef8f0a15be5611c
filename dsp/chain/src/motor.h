// The motor block ("motor"): a raised-cosine amplitude modulation that dips
// the band below a crossover by `depth` and the band above by only `upper`
// of it; the rate glides with inertia. In per-bar mode the block passes the
// sound through and only publishes its phase, rate and depth for the voices.
// No allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::motor {

// The per-bar motor state the organ voices follow.
struct BarMotor {
  double phase = 0.0;  // turns, 0 <= phase < 1
  double rate = 0.0;   // Hz
  double depth = 0.0;  // 0..1
};

class Motor {
 public:
  Motor(std::span<const double> values, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void idle() noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;
  std::optional<BarMotor> bar_motor() const noexcept;

  void coefficients() noexcept;
  double phase() const noexcept { return phase_; }
  bool per_bar() const noexcept { return per_bar_; }
  double rate_value() const noexcept { return smooth_[rate].current; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::motor;
  static constexpr std::size_t rate = params::index(rows, "rate");
  static constexpr std::size_t depth = params::index(rows, "depth");
  static constexpr std::size_t crossover = params::index(rows, "crossover");
  static constexpr std::size_t upper = params::index(rows, "upper");
  static constexpr std::size_t spread = params::index(rows, "spread");
  static constexpr std::size_t per_bar_row = params::index(rows, "per_bar");
  // The rows before "per_bar" glide; the switch acts at once.
  static constexpr std::size_t count = per_bar_row;
  struct State {
    double ic1 = 0.0;
    double ic2 = 0.0;
  };

  void tick() noexcept;  // countdown, smoothers and phase of one normal-mode frame
  double low(State& s, double x) const noexcept;

  double sample_rate_;
  util::Smooth smooth_[count];
  double published_rate_;
  double published_depth_;
  double phase_ = 0.0;
  util::SvfCoefficients svf_{};
  State state_[2];
  std::uint32_t countdown_ = 0;
  bool per_bar_;
};

}  // namespace vorn_dsp::chain::motor
