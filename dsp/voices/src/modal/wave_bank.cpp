#include "dsp/voices/src/modal/wave_bank.h"

namespace vorn_dsp {

Result<WaveBank> WaveBank::create(double rate) {
  WaveBank bank;
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = waveform::WaveTable::create(static_cast<waveform::Waveform>(i), rate);
    if (!t) return std::unexpected(t.error());
    bank.tables_[i].emplace(std::move(*t));
  }
  return bank;
}

}  // namespace vorn_dsp
