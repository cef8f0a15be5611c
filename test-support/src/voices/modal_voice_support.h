// Small profiles and a headless render helper for the modal voice tests.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "dsp/voices/src/modal/modal_voice.h"

namespace vorn_dsp::modal_test {

// One sine mode at the fundamental, no decay, 1 ms attack.
inline instrument::InstrumentProfile sine_profile() {
  instrument::InstrumentProfile p;
  p.modes[0].ratio = 1.0;
  p.modes[0].level = 1.0;
  p.mode_mask = 1;
  p.attack = 0.001;
  p.peak = 1.0;
  p.release = 0.1;
  p.lowpass_cutoff = 2000.0;
  p.lowpass_q = 0.0;
  return p;
}

// Every wave table at one rate and a render context reading them; the
// context points into the tables, so the whole stays where it was made.
struct AllTables {
  std::array<std::optional<waveform::WaveTable>, 4> bank;
  RenderContext ctx;

  explicit AllTables(double rate) {
    ctx.rate = rate;
    for (std::size_t w = 0; w < bank.size(); ++w) {
      bank[w] =
          std::move(*waveform::WaveTable::create(static_cast<waveform::Waveform>(w), vorn_base::ProcessSpec{rate}));
      ctx.wave_tables[w] = &*bank[w];
    }
  }
  AllTables(const AllTables&) = delete;
  AllTables& operator=(const AllTables&) = delete;
};

// The pool entries of one test voice's tine, strings or organ state; the
// voice points into them, so they must outlive it.
struct Parts {
  std::optional<TinePart> tine;
  std::optional<ice::State> strings;
  std::optional<organ::State> organ;

  PartEntries entries() noexcept { return {&tine, &strings, &organ}; }
};

inline ModalVoice build(Parts& parts, const instrument::InstrumentProfile& profile, double note, double onset,
                        double rate, FamilyPart family = {}, double now = 0.0) {
  ModalVoice v = ModalVoice::idle(vorn_base::ProcessSpec{rate});
  const std::uint8_t status = ModalVoice::construct_into(v, VoiceParams::with(note, onset, 1.0), 0, profile, family,
                                                         vorn_base::ProcessSpec{rate}, now, parts.entries());
  if (status != status_success) throw std::runtime_error("construction refused");
  return v;
}

// A voice of a family that keeps no state in a pool.
inline ModalVoice build(const instrument::InstrumentProfile& profile, double note, double onset, double rate,
                        FamilyPart family = {}, double now = 0.0) {
  Parts none;
  ModalVoice v = build(none, profile, note, onset, rate, family, now);
  if (v.tine || v.strings || v.organ) throw std::runtime_error("this family keeps its state in a pool");
  return v;
}

struct Rendered {
  std::vector<float> left, right;
};

inline Rendered render(ModalVoice& v, std::uint64_t from, std::uint64_t frames, const RenderContext& ctx) {
  Rendered out;
  out.left.reserve(frames);
  out.right.reserve(frames);
  for (std::uint64_t n = from; n < from + frames; ++n) {
    const vorn_base::Frame s = v.sample(n, ctx);
    out.left.push_back(s.left);
    out.right.push_back(s.right);
  }
  return out;
}

}  // namespace vorn_dsp::modal_test
