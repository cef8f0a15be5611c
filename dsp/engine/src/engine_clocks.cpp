// The live path's once-per-frame advance of the engine's shared clocks. The
// block clocks make the same moves over a whole block through the same
// helpers (Wheels::advance, BusMotor::step, BusDrawbars::glide) and advance
// each scope on the same frames, so both paths agree bit for bit.
// Audio thread only; nothing here allocates.
#include <algorithm>

#include "base/src/invariant.h"
#include "dsp/engine/src/engine.h"

namespace vorn_dsp {
namespace {

constexpr std::uint64_t scope_block = scope::ring_frames;

std::uint64_t ceil_block(std::uint64_t frame) noexcept {
  return frame / scope_block + (frame % scope_block != 0 ? 1 : 0);
}

}  // namespace

std::uint32_t InstrumentEngine::scope_needs() const noexcept {
  const std::uint64_t block = clock_ / scope_block;
  std::uint32_t needs = 0;
  for (std::size_t i = 0; i < order_len_; ++i) {
    const ModalVoice& v = slots_[order_[i]].voice;
    if (v.ended()) continue;
    VORN_INVARIANT(v.bus < topology::buses, "a voice bus below 27");
    const std::uint32_t bit = std::uint32_t{1} << v.bus;
    if ((needs & bit) != 0) continue;
    if (v.tine) {
      needs |= bit;
      continue;
    }
    if (!v.strings || !v.strings->profile.detune_modulator) continue;
    if (block < v.onset_frame / scope_block) continue;
    for (std::size_t m = 0; m < 8; ++m) {
      const Mode& mode = v.modes[m];
      if (mode.sounding && ceil_block(mode.end_frame) > block) {
        needs |= bit;
        break;
      }
    }
  }
  return needs;
}

void InstrumentEngine::advance_voice_clocks() noexcept {
  if (wheels_ && wheels_used_) wheels_->advance();
  wheels_used_ = false;

  for (BusMotor& m : motors_) {
    if (m.active) m.step(rate_);
  }

  if (drawbars_) {
    const float c = drawbar_glide_factor(rate_);
    for (BusDrawbars& d : *drawbars_) {
      if (d.active) d.glide(c);
    }
  }

  if (!scopes_) return;
  if (std::ranges::none_of(*scopes_, [](const std::optional<BusScope>& s) { return s.has_value(); })) return;
  const std::uint32_t needs = scope_needs();
  for (std::size_t b = 0; b < topology::buses; ++b) {
    std::optional<BusScope>& s = (*scopes_)[b];
    if (!s || (needs >> b & 1u) == 0) continue;
    const waveform::WaveTable* table = nullptr;
    if (s->kind == strings_scope) {
      if (waves_) table = &waves_->table(waveform::Waveform::Sine);
    } else if (tine_) {
      table = &tine_->sine();
    }
    VORN_INVARIANT(table != nullptr, "the tables a bus scope reads are prepared");
    s->scope.next(clock_, *table);
  }
}

}  // namespace vorn_dsp
