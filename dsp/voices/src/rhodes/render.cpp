// Frame rendering of tine voices: the tine tables render the voice's tine
// state and sources; the voice ends its modes once the tine has rung out.
#include "base/src/invariant.h"
#include "dsp/voices/src/modal/modal_voice.h"

namespace vorn_dsp {

std::optional<vorn_base::Frame> ModalVoice::sample_tine(std::uint64_t n, double r, const rhodes::Tables& tables,
                                              rhodes::Delay& delay, const scope::Read* scope) noexcept {
  if (state == VoiceState::Ended) return std::nullopt;
  const double t = static_cast<double>(n) / r;
  if (t >= end_time) {
    state = VoiceState::Ended;
    return std::nullopt;
  }
  VORN_INVARIANT(tine, "tine render of a voice without a tine part");
  const float lvl = level.value_moving(n, r);
  const vorn_base::Frame out = tables.render(delay, tine->state, n, tine->sources, scope, lvl);
  if (tine->state.rung_out) {
    for (std::size_t i = 0; i < instrument::mode_count; ++i) {
      Mode& m = modes[i];
      if (m.end_frame > n) {
        m.end_frame = n;
        m.end_time = t;
        if (i < rhodes::source_count) tine->sources[i].stop_frame = n;
      }
    }
  }
  return out;
}

}  // namespace vorn_dsp
