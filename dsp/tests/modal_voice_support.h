// Small profiles and a headless render helper for the modal voice tests.
#pragma once

#include <vector>

#include "dsp/src/modal_voice.h"

namespace vorn_dsp::modal_test {

// One sine mode at the fundamental, no decay, 1 ms attack.
inline instrument::InstrumentProfile sine_profile() {
  instrument::InstrumentProfile p;
  p.modes[0].ratio = 1.0;
  p.modes[0].level = 1.0;
  // Bit 0 enables the one mode filled in above.
  p.mode_mask = 1;
  p.attack = 0.001;
  p.peak = 1.0;
  p.release = 0.1;
  p.lowpass_cutoff = 2000.0;
  p.lowpass_q = 0.0;
  return p;
}

// Starts from an idle voice and constructs the real one in place at the same rate. Construction
// reports a status instead of throwing, so a refusal is turned into an exception here.
inline ModalVoice build(const instrument::InstrumentProfile& profile, double note, double onset, double rate,
                        FamilyPart family = {}, double now = 0.0) {
  ModalVoice v = ModalVoice::idle(rate);
  const std::uint8_t status =
      ModalVoice::construct_into(v, VoiceParams::with(note, onset, 1.0), 0, profile, family, rate, now);
  if (status != status_success) throw std::runtime_error("construction refused");
  return v;
}

struct Rendered {
  std::vector<float> left, right;
};

// Covers frames `from` up to but not including `from + frames` and advances the voice itself. To
// continue a render, start the next call where the last one stopped: 0 with 64 frames, then 64.
inline Rendered render(ModalVoice& v, std::uint64_t from, std::uint64_t frames, const RenderContext& ctx) {
  Rendered out;
  out.left.reserve(frames);
  out.right.reserve(frames);
  for (std::uint64_t n = from; n < from + frames; ++n) {
    const Stereo s = v.sample(n, ctx);
    out.left.push_back(s.left);
    out.right.push_back(s.right);
  }
  return out;
}

}  // namespace vorn_dsp::modal_test
