// Frame rendering of tine voices: the tine tables render the voice's tine
// state and sources; the voice ends its modes once the tine has rung out.
#include <algorithm>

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
  // Each frame's steps around the tine's: sample_tine's, in its order.
  class Hooks final : public rhodes::RunHooks {
   public:
    Hooks(ModalVoice& v, double r) noexcept : v_(v), r_(r) {}
    std::optional<float> before(std::uint64_t n) noexcept override {
      if (!tine_sounds(v_, n, r_)) return std::nullopt;
      return v_.level.value_moving(n, r_);
    }
    void after(std::uint64_t n) noexcept override { tine_rung_out(v_, n, r_); }

   private:
    ModalVoice& v_;
    double r_;
  };
  if (state == VoiceState::Ended || out.empty()) return 0;
  VORN_INVARIANT(tine, "tine render of a voice without a tine part");
  Hooks hooks(*this, r);
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = tables.render_run(delay, tine->state, first + done, tine->sources, scope, hooks,
                                            out.subspan(done, std::min(out.size() - done, rhodes::Tables::run)));
    done += n;
    if (n < rhodes::Tables::run) break;
  }
  return done;
}

}  // namespace vorn_dsp
