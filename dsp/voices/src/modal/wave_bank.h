// The four wave tables oscillator voices read, built at one rate.
//
// The tables depend only on the rate and are read-only once built, so banks
// at one rate share them: a process builds them once per rate rather than
// once per engine. The tables of the last few rates stay built while no bank
// holds them. Creation is preparation (it may allocate and lock) and is safe
// from several threads at once.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/waveform.h"

namespace vorn_dsp {

class WaveBank {
 public:
  // Sine, Square, Saw, Triangle, in that order; the first table's error.
  static Result<WaveBank> create(const vorn_base::ProcessSpec& spec);

  const waveform::WaveTable& table(waveform::Waveform w) const noexcept {
    return *(*tables_)[static_cast<std::size_t>(w)];
  }

  using Tables = std::array<std::optional<waveform::WaveTable>, 4>;

 private:
  std::shared_ptr<const Tables> tables_;
};

}  // namespace vorn_dsp
