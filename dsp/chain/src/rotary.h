// The rotary speaker block ("rotary"): a treble horn and a bass drum, each
// turning at a speed that glides between slow and fast, heard through two
// virtual microphones with Doppler, amplitude and brightness modulation and a
// horn reflection. Construction allocates the two short lines; nothing
// allocates afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::rotary {

class Rotary {
 public:
  Rotary(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void control() noexcept;
  void process(float& left, float& right) noexcept;
  void idle() noexcept;
  void idle(std::size_t frames) noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;

  bool fast() const noexcept { return fast_; }
  double horn_speed() const noexcept { return rotor_[0].speed; }
  double drum_speed() const noexcept { return rotor_[1].speed; }
  double horn_phase() const noexcept { return rotor_[0].phase; }
  double drum_phase() const noexcept { return rotor_[1].phase; }
  const util::DelayLine& horn_line() const noexcept { return horn_line_; }

 private:
  // Smoothed values in the order they advance, and the row of the kind's
  // parameter table each one follows ("horn_db" as a linear gain).
  enum Smoothed : std::size_t { speed, horn_slow, horn_fast, drum_slow, drum_fast, doppler, width, horn_gain, reflection, smoothed };
  static constexpr const auto& rows = params::rotary;
  static constexpr std::array<std::size_t, smoothed> row_of{
      params::index(rows, "speed"),     params::index(rows, "horn_slow"), params::index(rows, "horn_fast"),
      params::index(rows, "drum_slow"), params::index(rows, "drum_fast"), params::index(rows, "doppler"),
      params::index(rows, "width"),     params::index(rows, "horn_db"),   params::index(rows, "reflection"),
  };
  // The rise and fall times act at once: horn rise, horn fall, drum rise, drum fall.
  static constexpr std::size_t first_time = params::index(rows, "horn_rise");
  static_assert(params::index(rows, "horn_fall") == first_time + 1 && params::index(rows, "drum_rise") == first_time + 2 &&
                params::index(rows, "drum_fall") == first_time + 3);
  struct Rotor {
    double phase = 0.0;
    double speed = 0.0;
  };
  struct OnePole {
    double c = 0.0;
    double y = 0.0;
  };

  void recompute_slews() noexcept;
  void horn_normalise() noexcept;
  void directions() noexcept;
  void turn() noexcept;  // control countdown, rotor slew and phase
  void fresh_poles() noexcept;

  double rate_;
  util::Smooth smooth_[smoothed];
  double times_[4];  // horn rise, horn fall, drum rise, drum fall
  double slews_[4];
  bool fast_ = false;
  Rotor rotor_[2];  // horn, drum
  double horn_norm_ = 1.0;
  double drum_norm_ = 1.0;
  double horn_dir_[2][2];  // left, right: (sin, cos) weights
  double drum_dir_[2][2];
  biquad::Biquad lp_[2];
  biquad::Biquad hp_[2];
  biquad::Biquad top_;
  util::DelayLine horn_line_;
  util::DelayLine drum_line_;
  OnePole direct_[2];
  OnePole reflect_[2];
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::rotary
