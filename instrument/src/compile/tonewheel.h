// The tonewheel organ family's planner: up to nine drawbars, an optional
// decaying percussion tone and an optional noise key click, through one
// lowpass, with per-note key-contact timing. `plan` runs at compile time and
// allocates; Plan::evaluate and Plan::contacts run for every note, also on
// the audio thread, and allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/organ/organ.h"
#include "dsp/voices/src/organ/organ_cabinet.h"
#include "instrument/src/compile/blocks.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/organ_cabinet.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::tonewheel {

inline constexpr std::size_t max_bars = 9;
inline constexpr std::size_t max_sources = vorn_dsp::organ::contact_count;

// Table waveforms as the engine's wave bank numbers them; none plays a computed sine.
using Waveform = std::optional<std::uint8_t>;

struct Bar {
  std::size_t ratio = 0, level = 0, phase = 0;
};

enum class LimitRule : std::uint8_t { FoldBack, Clamp };

struct Limit {
  std::size_t hz = 0;
  LimitRule rule = LimitRule::FoldBack;
};

struct Press {
  double below = 0, spread = 0, ramp = 0;
};

struct ContactModel {
  double spread = 0.003;
  double bounce_after = 0.0004;
  double bounce = 0.0002;
  double release = 0.002;
  double ramp = 0.00008;
  double vary = 0.0;
  std::optional<Press> press;
};

enum class When : std::uint8_t { Always, FirstKey, Shared };

struct Percussion {
  std::size_t ratio = 0, level = 0, decay = 0, stop = 0, enabled = 0;
  std::optional<Limit> limit;
  Waveform waveform = 0;
  When when = When::Always;
};

// Who else holds a key on the note's destination.
struct KeyState {
  bool first_key = true;
  std::optional<double> shared_since;  // the sounding percussion's start, seconds
};

struct Cost {
  std::uint32_t hundredths = 0;
  std::string text;
};

struct Plan {
  std::optional<ContactModel> contact_model;
  std::optional<blocks::NoisePlan> click;
  std::array<Bar, max_bars> bars{};
  std::size_t bar_count = 0;
  std::optional<Limit> limit;
  std::optional<double> leakage;
  std::optional<Percussion> percussion;
  Waveform waveform = 0;
  std::size_t cutoff = 0, q = 0;
  std::size_t level = 0;
  bool admission = false;
  std::optional<vorn_dsp::organ_cabinet::Profile> cabinet;

  // The organ voice's profile for one note, built in `out`.
  std::expected<void, EvalError> evaluate_into(vorn_dsp::instrument::InstrumentProfile& out,
                                               const CompiledInstrument& instrument,
                                               const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                                               const KeyState& keys, bool strict, double rate) const noexcept;
  std::expected<vorn_dsp::instrument::InstrumentProfile, EvalError> evaluate(
      const CompiledInstrument& instrument, const vorn_dsp::VoiceParams& params, const ControlValues& controls,
      const KeyState& keys, bool strict, double rate) const noexcept;
  // The note's key-contact timing; none without a contact model.
  std::optional<vorn_dsp::organ::Contacts> contacts(const vorn_dsp::VoiceParams& params, double rate) const noexcept;
  Cost cost() const;
  bool uses_table() const noexcept;
  void set_cabinet(const std::optional<vorn_dsp::organ_cabinet::Profile>& profile) { cabinet = profile; }
};

// The seed of a note's contacts: its start frame (saturating; 0 when not
// finite) mixed with the key's bit pattern.
std::uint64_t contact_seed(double key, double start, double rate) noexcept;

Result<Plan> plan(Compiler& compiler, const Obj& voice);

}  // namespace vorn_instrument::compile::tonewheel
