// The live path's once-per-frame advance of the engine's shared clocks. The
// block clocks make the same moves over a whole block through the same
// helpers (Wheels::advance, BusMotor::step, BusDrawbars::glide) and advance
// each scope on the same frames, so both paths agree bit for bit.
// Audio thread only; nothing here allocates.
#include <algorithm>
#include <bit>

#include "base/src/denormals.h"
#include "base/src/invariant.h"
#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/cache.h"

namespace vorn_dsp {
namespace {

// A quiet frame hands nothing on.
class NoSink final : public FrameSink {
 public:
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override {
    VORN_INVARIANT(false, "a quiet frame hands nothing on");
  }
};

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

void InstrumentEngine::advance_voice_clocks(std::uint32_t motors, std::uint32_t drawbars) noexcept {
  if (wheels_ && wheels_used_) wheels_->advance();
  wheels_used_ = false;
  for (std::uint32_t m = motors; m != 0; m &= m - 1) motors_[static_cast<std::size_t>(std::countr_zero(m))].step(rate_);
  for (std::uint32_t d = drawbars; d != 0; d &= d - 1)
    (*drawbars_)[static_cast<std::size_t>(std::countr_zero(d))].glide(drawbar_glide_);
  VORN_INVARIANT(scope_needs() == 0, "a quiet engine moves no scope");
}

bool InstrumentEngine::quiet() const noexcept {
  if (order_len_ != 0) return false;
  if (destinations_) {
    if (destinations_->destinations().size() > routes_) return false;  // the frame path refuses it
    for (const organ::Destination& d : destinations_->destinations())
      if (d.active) return false;
  }
  // A bank becomes busy only through its input, which only voices feed.
  return std::ranges::none_of(open_strings_, [](const open_strings::Bank& b) {
    return b.assignment && (b.busy || b.input != 0.0f);
  });
}

void InstrumentEngine::advance_quiet(std::size_t frames) noexcept {
  VORN_INVARIANT(quiet(), "a quiet block on a quiet engine");
  const vorn_base::denormals::Scope flush;
  // What moves cannot change inside the block: commands come between blocks.
  std::uint32_t motors = 0;
  std::uint32_t drawbars = 0;
  for (std::size_t b = 0; b < topology::buses; ++b) {
    if (motors_[b].active) motors |= std::uint32_t{1} << b;
    if (drawbars_ && (*drawbars_)[b].active) drawbars |= std::uint32_t{1} << b;
  }
  // As render_own_block_ahead leaves the live block with no voice to render.
  live_block_->block_length = 0;
  NoSink none;
  const bool refreshes = resonator_ || !open_strings_.empty();
  // Without a resonator voice that has not ended, a refresh frame has no
  // follower to absorb and no string to voice: only the banks update.
  const bool followers = std::ranges::any_of(
      slots_, [](const Slot& s) { return s.occupied && s.voice.resonator && !s.voice.ended(); });
  for (std::size_t f = 0; f < frames;) {
    // Once the first frame has landed the dampers and advanced the wheels,
    // a frame with nothing gliding, no strike due and no refresh only moves
    // the clock: such frames go at once.
    const bool still = motors == 0 && drawbars == 0 && !(wheels_ && wheels_used_) && damper_len_ == 0 &&
                       (!percussion_ || next_strike_ > clock_) &&
                       std::ranges::none_of(open_strings_, [](const open_strings::Bank& b) {
                         return b.input != 0.0f || (b.assignment && b.busy);
                       });
    if (f > 0 && still) {
      std::uint64_t k = frames - f;
      if (refreshes) k = std::min<std::uint64_t>(k, (refresh_period - clock_ % refresh_period) % refresh_period);
      if (percussion_) k = std::min(k, next_strike_ - clock_);
      if (k > 0) {
        clock_ += k;
        f += static_cast<std::size_t>(k);
        continue;
      }
      if (!followers) {
        if (!open_strings_.empty()) refresh_open_strings(nullptr, 0, false);
        ++clock_;
        ++f;
        continue;
      }
    }
    advance_voice_clocks(motors, drawbars);
    strike_percussion_at(clock_);
    finish_frame(nullptr, 0, none);
    ++f;
  }
}

void InstrumentEngine::advance_voice_clocks() noexcept {
  if (wheels_ && wheels_used_) wheels_->advance();
  wheels_used_ = false;

  for (BusMotor& m : motors_) {
    if (m.active) m.step(rate_);
  }

  if (drawbars_) {
    for (BusDrawbars& d : *drawbars_) {
      if (d.active) d.glide(drawbar_glide_);
    }
  }

  if (!scopes_ || scope_buses_ == 0) return;
  for (std::uint32_t due = scope_needs() & scope_buses_; due != 0; due &= due - 1) {
    const auto b = static_cast<std::size_t>(std::countr_zero(due));
    std::optional<BusScope>& s = (*scopes_)[b];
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
