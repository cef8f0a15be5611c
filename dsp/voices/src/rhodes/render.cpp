// Frame rendering of tine voices: the tine tables render the voice's tine
// state and sources; the voice ends its modes once the tine has rung out.
#include <algorithm>
#include <array>

#include "base/src/invariant.h"
#include "dsp/voices/src/modal/modal_voice.h"

namespace vorn_dsp {
namespace {

// Whether the voice renders frame n, ending it at its end time.
bool tine_sounds(ModalVoice& v, std::uint64_t n, double r) noexcept {
  if (v.state == VoiceState::Ended) return false;
  if (static_cast<double>(n) / r >= v.end_time) {
    v.state = VoiceState::Ended;
    return false;
  }
  VORN_INVARIANT(v.tine, "tine render of a voice without a tine part");
  return true;
}

// After frame n: a tine that has rung out ends the voice's modes.
void tine_rung_out(ModalVoice& v, std::uint64_t n, double r) noexcept {
  if (!v.tine->state.rung_out) return;
  const double t = static_cast<double>(n) / r;
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    Mode& m = v.modes[i];
    if (m.end_frame > n) {
      m.end_frame = n;
      m.end_time = t;
      if (i < rhodes::source_count) v.tine->sources[i].stop_frame = n;
    }
  }
}

}  // namespace

std::optional<vorn_base::Frame> ModalVoice::sample_tine(std::uint64_t n, double r, const rhodes::Tables& tables,
                                              rhodes::Delay& delay, const scope::Read* scope) noexcept {
  if (!tine_sounds(*this, n, r)) return std::nullopt;
  const float lvl = level.value_moving(n, r);
  const vorn_base::Frame out = tables.render(delay, tine->state, n, tine->sources, scope, lvl);
  tine_rung_out(*this, n, r);
  return out;
}

std::size_t ModalVoice::sample_tine_run(std::uint64_t first, double r, const rhodes::Tables& tables,
                                        rhodes::Delay& delay, const scope::Read* scope,
                                        std::span<vorn_base::Frame> out) noexcept {
  class Hooks final : public rhodes::RunHooks {
   public:
    Hooks(ModalVoice& v, double r) noexcept : v_(v), r_(r) {}
    void rung_out(std::uint64_t n) noexcept override { tine_rung_out(v_, n, r_); }

   private:
    ModalVoice& v_;
    double r_;
  };
  if (state == VoiceState::Ended) return 0;
  VORN_INVARIANT(tine, "tine render of a voice without a tine part");
  // sample_tine's test ahead of time: only its own end of the voice changes
  // the state, and nothing the frames do moves the end time or the level.
  // Frame times rise with the frame, so where the last frame sounds, all do.
  std::size_t sounding = 0;
  if (!out.empty() && !(static_cast<double>(first + out.size() - 1) / r >= end_time))
    sounding = out.size();
  else
    while (sounding < out.size() && !(static_cast<double>(first + sounding) / r >= end_time)) ++sounding;
  Hooks hooks(*this, r);
  std::array<float, rhodes::Tables::run> levels;
  for (std::size_t done = 0; done < sounding;) {
    const std::size_t n = std::min(sounding - done, rhodes::Tables::run);
    for (std::size_t i = 0; i < n; ++i) levels[i] = level.value_moving(first + done + i, r);
    tables.render_run(delay, tine->state, first + done, tine->sources, scope, std::span(levels).first(n), hooks,
                      out.subspan(done, n));
    done += n;
  }
  return sounding;
}

}  // namespace vorn_dsp
