// The soundboard block of effect chains: sixteen band-pass resonators over
// 85 Hz to 3.4 kHz, excited by the mono input and panned alternately, plus
// six early reflections of a small room read from a short stereo history;
// the output is the input plus both.
//
// The history ring is allocated in the constructor; set, process, reset and
// the queries run on the thread that owns the chain and never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::soundboard {

struct Resonator {
  double left = 0.0;  // output gains
  double right = 0.0;
  double b0 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
  double x1 = 0.0;
  double x2 = 0.0;
  double y1 = 0.0;
  double y2 = 0.0;
  double frequency = 0.0;  // Hz, for inspection
};

struct Tap {
  std::size_t delay = 1;  // whole frames
  double fraction = 0.0;
};

class Soundboard {
 public:
  // values: the kind's rows in table order (mix is not read).
  Soundboard(std::span<const double> values, const vorn_base::ProcessSpec& spec);

  Soundboard(const Soundboard&) = delete;
  Soundboard& operator=(const Soundboard&) = delete;
  Soundboard(Soundboard&&) noexcept = default;
  Soundboard& operator=(Soundboard&&) noexcept = default;

  // A row's smoother target (levels in dB); others ignored.
  void set(std::size_t param, double value) noexcept;
  void coefficients() noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;

  const std::array<Resonator, 16>& resonators() const noexcept { return resonators_; }
  const std::array<Tap, 6>& taps() const noexcept { return taps_; }
  // Times coefficients() ran, for checking that settled values cost nothing.
  std::uint64_t derivations() const noexcept { return derivations_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::soundboard;
  static constexpr std::size_t Body = params::index(rows, "body");
  static constexpr std::size_t Size = params::index(rows, "size");
  static constexpr std::size_t Decay = params::index(rows, "decay");
  static constexpr std::size_t Tone = params::index(rows, "tone");
  static constexpr std::size_t Early = params::index(rows, "early");
  static constexpr std::size_t Room = params::index(rows, "room");
  static constexpr std::size_t Width = params::index(rows, "width");
  static constexpr std::size_t Count = rows.size();
  void control() noexcept;

  std::vector<float> history_;  // interleaved left, right
  std::size_t frames_ = 0;
  std::size_t write_ = 0;
  double rate_;
  std::array<util::Smooth, Count> smooth_{};
  std::array<Resonator, 16> resonators_{};
  std::array<Tap, 6> taps_{};
  double z_left_ = 0.0;
  double z_right_ = 0.0;
  double pole_ = 0.0;
  double early_db_ = 0.0;
  double early_ = 1.0;
  bool early_cached_ = false;
  std::uint32_t countdown_ = 0;
  std::uint64_t derivations_ = 0;
};

}  // namespace vorn_dsp::chain::soundboard
