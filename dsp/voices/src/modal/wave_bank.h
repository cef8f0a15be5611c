// The four wave tables oscillator voices read, built at one rate.
#pragma once

#include <array>
#include <optional>

#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/waveform.h"

namespace vorn_dsp {

class WaveBank {
 public:
  // Sine, Square, Saw, Triangle, in that order; the first table's error.
  static Result<WaveBank> create(double rate);

  const waveform::WaveTable& table(waveform::Waveform w) const noexcept {
    return *tables_[static_cast<std::size_t>(w)];
  }

 private:
  std::array<std::optional<waveform::WaveTable>, 4> tables_;
};

}  // namespace vorn_dsp
