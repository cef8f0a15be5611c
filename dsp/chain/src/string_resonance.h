// The string resonance block of effect chains: up to 48 sympathetic strings
// on consecutive (or every second) piano keys, each a tuned delay loop with a
// one-pole loss filter, excited by the mono input freed of its lowest
// frequencies and spread from left (lowest) to right (highest).
//
// The string list and the shared buffer are allocated in the constructor;
// set, process, reset and the queries run on the thread that owns the chain
// and never allocate. The block outputs the wet signal only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::string_resonance {

// The number of strings of keys low..high every `step` keys, or nothing when
// the range is not 1 to 48 strings on keys 21 to 108 every 1 or 2 keys.
std::optional<std::size_t> resonance_strings(std::uint8_t low, std::uint8_t high, std::uint8_t step) noexcept;

struct Resonator {
  std::size_t offset = 0;
  std::size_t mask = 0;
  std::size_t position = 0;
  double period = 0.0;
  double omega = 0.0;
  double cos_omega = 1.0;
  double sin_omega = 0.0;
  double decay_constant = 0.0;
  double loss_target = 0.0;
  double pan = 0.0;
  double loss_gain = 1.0;
  std::size_t whole = 0;
  float fraction = 0.0f;
  float gain = 0.0f;
  float excitation = 0.0f;
  float pole = 0.0f;
  float state = 0.0f;
  float left = 0.0f;
  float right = 0.0f;
};

class StringResonance {
 public:
  // values: the kind's rows in table order, "amount" in dB (mix is not read).
  StringResonance(std::span<const double> values, std::uint8_t low, std::uint8_t high, std::uint8_t step,
                  const vorn_base::ProcessSpec& spec);

  StringResonance(const StringResonance&) = delete;
  StringResonance& operator=(const StringResonance&) = delete;
  StringResonance(StringResonance&&) noexcept = default;
  StringResonance& operator=(StringResonance&&) noexcept = default;

  // A row's smoother target ("amount" in dB, kept as a linear gain); others ignored.
  void set(std::size_t param, double value) noexcept;
  void control() noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;

  const std::vector<Resonator>& resonators() const noexcept { return resonators_; }
  double norm() const noexcept { return norm_; }
  double amount() const noexcept { return amount_.current; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::string_resonance;
  static constexpr std::size_t amount_row = params::index(rows, "amount");
  static constexpr std::size_t decay = params::index(rows, "decay");
  static constexpr std::size_t damping = params::index(rows, "damping");
  static constexpr std::size_t spread = params::index(rows, "spread");

  std::vector<Resonator> resonators_;
  std::vector<float> buffer_;
  double rate_;
  util::Smooth amount_;
  util::Smooth decay_;
  util::Smooth damping_;
  util::Smooth spread_;
  double dc_pole_ = 0.0;
  double dc_input_ = 0.0;
  double dc_output_ = 0.0;
  double norm_ = 1.0;
  double first_period_ = 0.0;
  double damping_key_ = 0.0;
  double decay_key_ = 0.0;
  double spread_key_ = 0.0;
  std::uint32_t countdown_ = 0;
  bool fresh_ = true;
};

}  // namespace vorn_dsp::chain::string_resonance
