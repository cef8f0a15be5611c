// The noise floor: seeded hiss, mains hum, rumble and crackle added to the
// signal, faded by a gate that follows the input.
//
// Construction measures the rumble level (allocation-free but not cheap: half a
// second of frames); `process`, `control`, `set` never allocate and run on the
// thread that owns the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::noise {

// Four uniforms of `g` summed and scaled to unit variance.
double normal(util::Pcg32& g) noexcept;

class NoiseFloor {
 public:
  // values: the kind's rows in table order (at least nine).
  NoiseFloor(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec);

  void set(std::size_t index, double value) noexcept;

  void control() noexcept;
  void derive() noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept {}
  // Lets the noise follow the (silent) input and die away by the gate.
  void release_sources() noexcept { smooth_[follow].target = 1.0; }

  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;
  std::uint32_t latency() const noexcept { return 0; }

  double gate() const noexcept { return gate_; }

 private:
  struct DbCache {
    double key = -1e300;
    double gain = 0.0;
    double of(double db) noexcept;
  };
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::noise_floor;
  static constexpr std::size_t hiss_db = params::index(rows, "hiss_db");
  static constexpr std::size_t hiss_tone = params::index(rows, "hiss_tone");
  static constexpr std::size_t hum_db = params::index(rows, "hum_db");
  static constexpr std::size_t hum_hz = params::index(rows, "hum_hz");
  static constexpr std::size_t hum_harmonics = params::index(rows, "hum_harmonics");
  static constexpr std::size_t crackle = params::index(rows, "crackle");
  static constexpr std::size_t crackle_db = params::index(rows, "crackle_db");
  static constexpr std::size_t rumble_db = params::index(rows, "rumble_db");
  static constexpr std::size_t follow = params::index(rows, "follow");
  static constexpr std::size_t param_count = rows.size();

  DbCache hiss_cache_, hum_cache_, rumble_cache_, crackle_cache_;
  double hiss_pole_ = 0.0;
  std::array<double, 2> hiss_state_{};
  double rumble_pole_ = 0.0;
  double rumble_a_ = 0.0;
  double rumble_b_ = 0.0;
  double crackle_pole_ = 0.0;
  std::array<double, 2> crackle_state_{};
  util::Pcg32 hiss_left_, hiss_right_;
  double highpass_pole_ = 0.0;
  double rumble_c_ = 0.0;
  std::array<double, 2> crackle_pan_{};
  double rate_;
  std::array<util::Smooth, param_count> smooth_;
  double hiss_norm_ = 1.0;
  double hum_phase_ = 0.0;
  std::array<double, 7> harmonics_{};
  double hum_norm_ = 1.0;
  util::Pcg32 rumble_gen_;
  double rumble_norm_ = 1.0;
  util::Pcg32 crackle_gen_;
  double crackle_value_ = 0.0;
  double crackle_decay_ = 0.0;
  double gate_ = 0.0;
  std::uint64_t hold_;
  std::uint64_t quiet_frames_;
  double gate_attack_;
  double gate_release_;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::noise
