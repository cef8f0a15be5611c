// Frame rendering of the oscillator families: sine and wave-table modes with
// the voice-level shaping around them.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/seed.h"
#include "dsp/voices/src/modal/modal_voice.h"

namespace vorn_dsp {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr std::uint64_t block = 128;

// Frequencies are held within ±Nyquist. Construction refuses rates outside
// 8 kHz..384 kHz, so reversed bounds mean a caller passed a different rate.
float nyquist_clamp(float f, double rate) noexcept {
  const float hi = static_cast<float>(0.5 * rate);
  VORN_INVARIANT(hi > 0.0f, "render rate must be positive");
  return std::clamp(f, -hi, hi);
}

float draw(std::uint32_t& x) noexcept {
  x = vorn_base::xorshift32(x);
  return static_cast<float>(x) * 2.3283064365386963e-10f * 2.0f - 1.0f;
}

double frac_toward_zero(double x) noexcept { return x - std::trunc(x); }

double non_negative_frac(double x) noexcept {
  double p = frac_toward_zero(x);
  if (p < 0.0) p += 1.0;
  if (p >= 1.0) p = 0.0;
  return p;
}

std::optional<double> anchor_of(const ModalVoice& v) noexcept {
  if (v.phase_anchor) return v.phase_anchor;
  if (v.profile_anchor) return v.built_at;
  return std::nullopt;
}

float amplitude(const Mode& m, double age) noexcept {
  const double x = m.release_mode ? age - m.released_at : age;
  if (!(x >= 0.0)) return 0.0f;
  if (std::isinf(m.decay)) return m.level;
  if (m.hold) return *m.hold;
  if (m.level == 0.0f) return 0.0f;
  if (m.attack > 0.0 && x < m.attack) {
    return static_cast<float>(static_cast<double>(m.level) * std::clamp(x / m.attack, 0.0, 1.0));
  }
  constexpr double eps = static_cast<double>(1e-5f);
  if (x >= m.decay) return static_cast<float>(std::copysign(eps, static_cast<double>(m.level)));
  const double l = static_cast<double>(m.level);
  return static_cast<float>(l * std::pow(eps / std::fabs(l), (x - m.attack) / (m.decay - m.attack)));
}

}  // namespace

vorn_base::Frame ModalVoice::sample(std::uint64_t frame, const RenderContext& ctx) noexcept {
  if (state == 3) return {};
  const double r = ctx.rate;
  const float lvl = level.value_moving(frame, r);
  if (frame < onset_frame) return {};
  const double t = static_cast<double>(frame) / r;
  if (t >= end_time) {
    state = 3;
    return {};
  }
  if (!first_frame) first_frame = frame;
  const double age = t - onset;
  const double d = onset_fraction > 0.0 ? 1.0 - onset_fraction : -onset_fraction;
  const std::optional<double> anchor = anchor_of(*this);
  const double first_block_time = static_cast<double>(*first_frame / block * block) / r;
  const bool anchor_applies = anchor && *anchor >= first_block_time;
  const bool starting_only = frame < *first_frame + (onset_fraction > 0.0 ? 1u : 0u);

  if (drift && !starting_only) {
    DriftState& dr = *drift;
    if (dr.countdown == 0) {
      dr.advance();
      for (std::size_t i = 0; i < instrument::mode_count; ++i) {
        dr.step[i] = (dr.p2[i] * dr.g - dr.current[i]) / 64.0f;
      }
      dr.countdown = 63;
    } else {
      --dr.countdown;
    }
    for (std::size_t i = 0; i < instrument::mode_count; ++i) dr.current[i] += dr.step[i];
  }
  if (glide_coefficient > 0.0f && !starting_only) glide_cents += (glide_target - glide_cents) * glide_coefficient;

  const float r32 = static_cast<float>(1.0 / r);
  const bool refresh = frame % block == 0 || !flags_ready;
  const std::uint64_t block_start = frame / block * block;
  const double block_time = static_cast<double>(block_start) / r;
  const double block_end_time = static_cast<double>(block_start + block) / r;
  double sum = 0.0;

  std::array<float, ice::source_count> string_outputs{};
  // The modes a family part takes over, found once rather than per mode: a
  // string voice's eight sources (which its detune modulates), its thump and
  // the nine outputs it mixes; an organ voice's key click. `none` is no mode.
  constexpr std::size_t none = instrument::mode_count;
  const std::size_t string_sources = strings ? thump_mode : 0;
  const std::size_t thump = strings ? thump_mode : none;
  const std::size_t mixed = strings ? ice::source_count : 0;
  const std::size_t click_mode =
      organ && organ->profile.click ? static_cast<std::size_t>(organ->profile.click->source) : none;
  VORN_INVARIANT(!strings || ctx.strings != nullptr, "string voice rendered without its strings bank");
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    Mode& m = modes[i];
    if (!m.active || !m.sounding) continue;
    if (i == thump) {
      if (starting_only) continue;
      m.ended = frame >= m.end_frame;
      // The thump's speed is read once per control block.
      if (!m.cents_valid || frame % block == 0) {
        m.cents_last = m.pitch.value_k(block_start, r);
        m.cents_valid = true;
      }
      string_outputs[i] = strings->noise(ctx.strings_burst, frame, !m.ended, onset_fraction, m.cents_last);
      continue;
    }
    if (i == click_mode) {
      if (starting_only) continue;
      VORN_INVARIANT(!ctx.click_burst.empty(), "organ click rendered without the click burst");
      m.ended = m.ended || frame >= m.end_frame;
      if (!m.cents_valid || frame % block == 0) {
        m.cents_last = m.pitch.value_k(block_start, r);
        m.cents_valid = true;
      }
      sum += static_cast<double>(
          organ->click(ctx.click_burst, frame, !m.ended, onset_fraction, m.cents_last));
      continue;
    }
    if (refresh) {
      const bool anchored_here = anchor && *anchor >= block_time;
      m.anchored = anchored_here;
      m.modulated = (m.pitch.touched && block_end_time >= m.pitch.start) || anchored_here || i < string_sources;
      if (!flags_ready) m.modulated_frozen = m.modulated;
    }
    std::uint64_t pitch_frame = frame;
    if (m.modulated_frozen && frame / block == *first_frame / block) pitch_frame -= *first_frame % block;
    float cents = m.pitch.value_moving(pitch_frame, r) + glide_cents;
    if (drift) cents += drift->current[i];
    if (i < string_sources && strings->profile.detune_modulator && ctx.scope != nullptr) {
      cents += ctx.scope->at(*strings->profile.detune_modulator, pitch_frame);
    }
    if (!m.cents_valid || !(cents == m.cents_last) || m.modulated != m.cents_modulated) {
      const float x = m.modulated ? cents * (1.0f / 1200.0f) : cents / 1200.0f;
      m.cents_ratio = std::exp2(x);
      m.cents_last = cents;
      m.cents_modulated = m.modulated;
      m.cents_valid = true;
    }
    const float ratio = m.cents_ratio;
    const float f = nyquist_clamp(ratio * m.frequency, r);
    const bool table = m.waveform != instrument::computed_sine;
    const waveform::WaveTable* wt = nullptr;
    if (table) {
      VORN_INVARIANT(m.waveform <= 3 && ctx.wave_tables[m.waveform] != nullptr, "table mode without its wave table");
      wt = ctx.wave_tables[m.waveform];
    }
    if (!m.phase_ready) {
      const bool z = m.modulated || anchor_applies;
      if (table) {
        const double n = static_cast<double>(wt->size());
        const double start = (z ? 0.0 : static_cast<double>(f) * d * static_cast<double>(wt->size_over_rate())) +
                             m.start_phase * n;
        double p = std::fmod(start, n);
        if (p < 0.0) p += n;
        if (p >= n) p = 0.0;
        waveform::Oscillator osc;
        osc.phase = p;
        m.oscillator = osc;
        m.phase = p / n;
      } else {
        m.phase = non_negative_frac((z ? 0.0 : static_cast<double>(f) * d / r) + m.start_phase);
      }
      m.phase_ready = true;
    }
    if (starting_only) continue;

    m.ended = frame >= m.end_frame;
    float out;
    if (table) {
      VORN_INVARIANT(m.oscillator.has_value(), "table mode without oscillator state");
      const bool free_running = m.modulated && !m.anchored;
      const float inc = wt->size_over_rate() * (free_running ? m.frequency * ratio : f);
      out = m.oscillator->next_with_increment(*wt, frame, m.modulated || m.anchored, f, inc);
      m.phase = m.oscillator->phase / static_cast<double>(wt->size());
    } else {
      out = static_cast<float>(std::sin(two_pi * m.phase));
    }
    if (m.key >= 0 && ctx.wheels != nullptr && ctx.wheel_leaks != nullptr) {
      VORN_INVARIANT(m.key <= 90, "tonewheel key beyond 90");
      const auto k = static_cast<std::size_t>(m.key);
      out = ctx.wheels[k] + wheel_leak * ctx.wheel_leaks[k];
    }
    if (m.ended) continue;
    float s = out * amplitude(m, age);
    if (m.lfo_depth > 0.0f) s *= 1.0f - ctx.motor * m.lfo_depth;
    if (organ) {
      const bool percussion_mode = organ->profile.percussion && organ->profile.percussion->source == i;
      if (i < organ::drawbar_count && ctx.drawbars != nullptr && !percussion_mode) s *= (*ctx.drawbars)[i];
      if (organ->contacts) {
        s *= organ->contacts->gate(i, static_cast<float>(age), static_cast<float>(t - released_time));
      }
    }
    if (i < mixed) {
      string_outputs[i] = s;
    } else {
      sum += static_cast<double>(s);
    }
    if (!table) {
      const float inc = (m.modulated && !m.anchored) ? m.frequency * r32 * ratio : f * r32;
      m.phase = frac_toward_zero(m.phase + static_cast<double>(inc));
    }
  }

  if (tremolo && !tremolo->phase_ready) {
    tremolo->phase =
        anchor_applies ? 0.0 : non_negative_frac(static_cast<double>(tremolo->frequency) * d / r);
    tremolo->phase_ready = true;
  }
  if (starting_only) return {};
  if (strings) sum = static_cast<double>(strings->mix(string_outputs, age));
  flags_ready = true;

  if (cutoff_sweep && cutoff_sweep->kind != SweepKind::None) {
    CutoffSweepState& cs = *cutoff_sweep;
    float cutoff = cs.fixed;
    if (cs.kind == SweepKind::Sweep) {
      cutoff = age < cs.duration
                   ? static_cast<float>(static_cast<double>(cs.start) *
                                        std::pow(static_cast<double>(cs.end) / static_cast<double>(cs.start),
                                                 std::clamp(age / cs.duration, 0.0, 1.0)))
                   : cs.end;
    }
    if (!(cutoff == cs.last_cutoff)) {
      if (!(cs.q_db == lowpass.q_db)) {
        lowpass.q_db = cs.q_db;
        lowpass.q = std::pow(10.0, cs.q_db / 20.0);
      }
      lowpass.design(cutoff, r);
      cs.last_cutoff = cutoff;
    }
  }

  if (onset_noise && onset_noise->level >= 1e-7f) {
    OnsetNoiseState& n = *onset_noise;
    const float u = draw(n.state);
    n.p1 += (u - n.p1) * n.k1;
    n.p2 += (n.p1 - n.p2) * n.k2;
    sum += static_cast<double>((n.p1 - n.p2) * n.level);
    n.level *= n.decay;
  }

  if (ctx.partials != nullptr && partials_voice) {
    partials::Bank& bank = *ctx.partials;
    if (std::isfinite(released_time) && !bank.released) {
      bank.released = true;
      bank.release_time = released_time;
    }
    bank.bend = static_cast<float>(bend);
    if (!bank.idle()) sum += static_cast<double>(bank.sample(t));
  }
  float side = 0.0f;
  if (ctx.bowed != nullptr && bowed_voice) {
    bowed::Section& section = *ctx.bowed;
    if (std::isfinite(released_time) && !section.released) {
      section.released = true;
      section.release_time = released_time;
    }
    section.bend = static_cast<float>(bend);
    const auto [mid, s] = section.sample(t);
    sum += static_cast<double>(mid);
    side = s;
  }

  double x = sum;
  if (ladder) {
    const std::optional<double> since =
        std::isfinite(released_time) ? std::optional<double>(t - released_time) : std::nullopt;
    x = static_cast<double>(ladder->process(x, age, since, r));
  }
  x = lowpass.process(x);

  if (darkening) {
    Darkening& dk = *darkening;
    if (dk.counter == 0) {
      const double fc = std::min(std::numbers::sqrt2 / (two_pi * std::sqrt(std::max(age, 1e-4) * dk.k)), 0.45 * r);
      const float fc32 = static_cast<float>(fc);
      for (Lowpass& section : dk.sections) {
        constexpr double q_db = -6.0206;
        if (!(section.q_db == q_db)) {
          section.q_db = q_db;
          section.q = std::pow(10.0, q_db / 20.0);
        }
        section.design(fc32, r);
      }
      dk.counter = 31;
    } else {
      --dk.counter;
    }
    x = dk.sections[1].process(dk.sections[0].process(x));
  }

  float y = static_cast<float>(x);
  if (strings) y = strings->process(*ctx.strings, y, age);
  if (tremolo) {
    TremoloState& tr = *tremolo;
    y *= tr.center + tr.depth * static_cast<float>(std::sin(two_pi * tr.phase));
    tr.phase = frac_toward_zero(tr.phase + static_cast<double>(tr.frequency * r32));
  }

  const float e = envelope_sample(t);
  return {(y * pan_left + side) * e * lvl, (y * pan_right - side) * e * lvl};
}

}  // namespace vorn_dsp
