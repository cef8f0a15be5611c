/*
 * Decides whether an instrument profile or a live update holds only numbers a voice can compute
 * with, and answers with a plain bool. The profile check tests the shared fields first, then the
 * optional parts that are present, then the modes in use, and returns false at the first bad
 * value. The live check walks the update's values by mask bit. Neither changes its input.
 */
#include "dsp/voices/src/profile_check.h"

#include <cmath>
#include <initializer_list>

namespace vorn_dsp::instrument {

namespace {

bool finite(std::initializer_list<double> values) noexcept {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool level(double v) noexcept { return std::isfinite(v) && std::fabs(v) <= max_voice_level; }

// Rounds to a finite single-precision value (the voice keeps many fields as float).
bool single(double v) noexcept { return std::isfinite(v) && std::fabs(v) < 0x1.ffffffp127; }

// A filter's Q in dB: 10^(q/20) must neither vanish nor reach the unit circle.
bool q_db(double v) noexcept { return std::fabs(v) <= max_q_db; }

bool playable(const synth::Settings& s) noexcept {
  return finite({s.cutoff, s.octaves, s.resonance, s.drive, s.filter_attack, s.filter_decay, s.filter_sustain,
                 s.filter_release, s.amp_attack, s.amp_decay, s.amp_sustain, s.amp_release, s.glide}) &&
         level(s.output);
}

}  // namespace

bool playable(const InstrumentProfile& p) noexcept {
  if (!finite({p.attack, p.release, p.lowpass_cutoff, p.darkening}) || !q_db(p.lowpass_q) || !level(p.peak)) {
    return false;
  }
  // Written as a negated <= so that NaN, which fails every ordered comparison, is refused as well.
  if (p.pan && !(std::fabs(*p.pan) <= 1.0f)) return false;
  // A frequency of 1e39 is finite as a double but would overflow a float, hence the narrower test.
  if (p.tremolo && (!single(p.tremolo->frequency) || !level(p.tremolo->center) || !level(p.tremolo->depth))) {
    return false;
  }
  if (p.cutoff_sweep && (!finite({p.cutoff_sweep->duration, p.cutoff_sweep->start, p.cutoff_sweep->end}) ||
                         !q_db(p.cutoff_sweep->q_db))) {
    return false;
  }
  if (p.drift && (!std::isfinite(p.drift->rate) || !(std::fabs(p.drift->depth) <= max_detune_cents))) return false;
  if (p.onset_noise && (!finite({p.onset_noise->band, p.onset_noise->decay}) || !level(p.onset_noise->level))) {
    return false;
  }
  if (p.ladder && !playable(*p.ladder)) return false;
  for (std::size_t i = 0; i < mode_count; ++i) {
    const ModeSpec& m = p.modes[i];
    // The end marker wins over the mask: later entries go unchecked even if their bits are set.
    if (m.release_mode == end_of_modes) break;
    if (((p.mode_mask >> i) & 1u) == 0) continue;
    // Decay stays out of finite() because +inf is allowed; NaN needs its own test, since NaN < 0.0
    // is false.
    if (!finite({m.ratio, m.attack, m.lfo_depth}) || !(std::fabs(m.start_phase) <= max_start_cycles) ||
        !(std::fabs(m.detune) <= max_detune_cents) || std::isnan(m.decay) || m.decay < 0.0 || !level(m.level)) {
      return false;
    }
    if (m.waveform > last_wave_table && m.waveform != computed_sine) return false;
  }
  return true;
}

}  // namespace vorn_dsp::instrument

namespace vorn_dsp::synth {

bool playable(const LiveUpdate& update) noexcept {
  for (std::size_t i = 0; i < update.values.size(); ++i) {
    // A value whose bit is clear may hold anything, even NaN.
    if (((update.mask >> i) & 1u) == 0) continue;
    const double v = update.values[i];
    if (!std::isfinite(v)) return false;
    // Slot 4 is the output level: -15 passes, 16 fails.
    if (i == 4 && std::fabs(v) > instrument::max_voice_level) return false;
  }
  return true;
}

}  // namespace vorn_dsp::synth
