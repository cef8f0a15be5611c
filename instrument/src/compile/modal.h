// The modal family's planner: up to eleven sine or wave-table modes from any
// number of modal sources, one optional partials or bowed source, a knock and
// a drift, through one lowpass (optionally sweeping), an optional tremolo and
// pan, with an optional ladder first in the chain.
//
// `plan` runs where definitions compile and allocates; a Plan is immutable
// and holds only positions in the instrument's parameter table.
// Plan::evaluate runs for every note, also on the audio thread: it fills the
// engine's fixed-size InstrumentProfile and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/partials/partials.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::modal {

inline constexpr std::size_t max_modes = vorn_dsp::instrument::mode_count;
inline constexpr std::size_t max_body = 8;

enum class Waveform : std::uint8_t { Sine, SineTable, Sawtooth, Triangle, Square };
// The engine's waveform code: 255 the computed sine, 0 sine table, 1 square,
// 2 sawtooth, 3 triangle.
std::uint8_t waveform_code(Waveform waveform) noexcept;

// The parameters one note is evaluated against.
struct Note {
  const CompiledInstrument& instrument;
  std::span<const Param> params;  // the instrument's
  expr::Inputs& inputs;
  bool strict;
  double rate;

  std::expected<double, EvalError> operator()(std::size_t param) const noexcept {
    return eval_param(params, param, inputs, strict, rate);
  }
};

struct EnvelopePlan {
  std::size_t attack, decay, sustain, release;
};

struct StringPlan {
  bool bow = false;
  std::size_t position, width_or_attack, partials, level, stiffness, players, detune, stagger, onset;
  std::size_t loss_b1, loss_b3, release_b1, release_b3;
  std::size_t vibrato_rate, vibrato_depth, vibrato_delay;
  std::size_t noise_level, noise_hz, glide_cents, glide_time, fret_level, fret_hz;
  std::optional<std::size_t> pickup;
  std::vector<std::array<std::size_t, 3>> body;  // hz, q, gain

  std::expected<vorn_dsp::partials::Profile, EvalError> evaluate(const Note& note) const noexcept;
};

struct BowedPlan {
  std::size_t players, position, pressure, speed, attack, bite, settle, release;
  std::size_t vibrato_rate, vibrato_depth, vibrato_delay, detune, stagger, noise, brightness, loss, body, bow_change,
      level, width;
  std::uint8_t live = 0;  // bit 0 speed, 1 pressure, 2 position

  std::expected<vorn_dsp::bowed::Profile, EvalError> evaluate(const Note& note) const noexcept;
};

struct LadderPlan {
  EnvelopePlan filter_env, amp_env;
  std::size_t cutoff, env_octaves, resonance, drive, output, glide, mono;
  std::uint8_t live = 0;  // bit 0 cutoff, 1 env_octaves, 2 resonance, 3 drive, 4 output

  // The ladder's settings; `plays_mono` learns whether the note plays mono.
  std::expected<vorn_dsp::synth::Settings, EvalError> evaluate(const Note& note, bool& plays_mono) const noexcept;
};

struct DropAbove {
  double fraction = 0.5;
  bool drop_at_limit = false;  // "drop": a mode exactly at the limit is dropped
};

struct ModePlan {
  std::size_t ratio, level, attack, detune, phase, tube;
  std::optional<std::size_t> decay;
  bool at_release = false;
  Waveform waveform = Waveform::Sine;
  std::optional<DropAbove> drop_above;
};

struct SourceModes {
  std::size_t first = 0;
  std::size_t count = 0;
  bool reject = false;
};

struct Cost {
  std::uint32_t hundredths = 0;
  std::string text;
};

struct Plan {
  std::vector<ModePlan> modes;
  std::vector<SourceModes> sources;
  std::optional<std::array<std::size_t, 3>> knock;  // level, hz, decay
  std::optional<std::array<std::size_t, 2>> drift;  // cents, rate
  std::optional<StringPlan> partials;
  std::optional<BowedPlan> bowed;
  std::optional<LadderPlan> ladder;
  std::size_t cutoff = 0, q = 0;
  std::optional<std::array<std::size_t, 3>> sweep;    // from, to, duration
  std::optional<std::size_t> string_loss;
  std::optional<std::array<std::size_t, 3>> tremolo;  // rate, base, depth
  std::optional<std::size_t> pan;
  std::size_t envelope = 0;
  bool ends_at_max_length = false;
  bool parameter_start = false;

  std::expected<vorn_dsp::instrument::InstrumentProfile, EvalError> evaluate(const CompiledInstrument& instrument,
                                                                            const vorn_dsp::VoiceParams& params,
                                                                            const ControlValues& controls, bool strict,
                                                                            double rate) const noexcept;
  // The same into `out` (left partly written on an error); with a ladder,
  // `mono` (when given) learns whether the note plays mono.
  std::expected<void, EvalError> evaluate_into(vorn_dsp::instrument::InstrumentProfile& out,
                                               const CompiledInstrument& instrument,
                                               const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                                               bool strict, double rate, bool* mono = nullptr) const noexcept;
  Cost cost() const;
  bool has_live_fields() const noexcept {
    return (ladder && ladder->live) || (bowed && bowed->live);
  }
  bool reads_wave_bank() const noexcept;
};

Result<Plan> plan(Compiler& compiler, const Obj& voice);

// The `live` list of a bowed source or a ladder: bit i for allowed name i.
Result<std::uint8_t> live_mask(const Obj& object, json::Words allowed);

}  // namespace vorn_instrument::compile::modal
