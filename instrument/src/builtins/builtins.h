// The nine built-in instruments, compiled once per process, and the records
// the renderer and the host read to prepare and start their voices.
//
// `Builtins::compile` runs on a host thread and allocates; the result is
// immutable and may be read from any thread. `envelope` and `sample_plan` run
// on the audio thread too: they evaluate fixed-size records and allocate
// nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/organ/organ_cabinet.h"
#include "dsp/mixer/src/parts.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/piano/piano.h"
#include "instrument/src/builtins/start_path.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/error.h"

namespace vorn_instrument::builtins {

class Builtins {
 public:
  // The first error of a built-in that fails to compile.
  static error::Result<Builtins> compile();

  std::array<compile::CompiledInstrument, 9> instruments;
  // Every macro and value at its default.
  std::array<compile::ControlValues, 9> defaults;
  // The organ's variations "original", "jazz", "gospel", "mellow".
  std::array<compile::ControlValues, 4> organ_registrations;

  // Cabinet codes: 0 "slow", 1 "fast", 2 "still"; another text gives the
  // organ's default speed.
  std::uint32_t organ_speed(std::string_view text) const noexcept;
  // 0 "off", 1 "warm", 2 "wide"; another text gives the organ's default.
  std::uint32_t organ_chorus(std::string_view text) const noexcept;

  // The samples a note of a sampled built-in needs, with its default controls.
  std::expected<vorn_dsp::piano::SampledProfile, vorn_dsp::Error> sample_plan(std::size_t number,
                                                                              const vorn_dsp::VoiceParams& note,
                                                                              double rate) const noexcept;
  std::array<vorn_dsp::mixer::BusProfile, 9> bus_profiles() const noexcept;
  // How many host noise values all built-ins together take at this rate.
  std::uint64_t noise_frames(double rate) const noexcept;
  // The voice envelope of a note; the organ uses the registration's controls.
  std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> envelope(
      std::size_t number, const vorn_dsp::VoiceParams& note, std::uint8_t registration, bool first_key,
      double rate) const noexcept;

  // How many of the shared host noise values built-in `number` takes at this
  // rate, in number order after those before it.
  std::uint64_t burst_frames(std::size_t number, double rate) const noexcept;

 private:
  const vorn_dsp::organ_cabinet::Profile& cabinet() const noexcept;
};

}  // namespace vorn_instrument::builtins

namespace vorn_instrument::sound {

// Per-note overrides of the standard controls, in seconds and as a factor.
struct Overrides {
  std::optional<double> attack, release, brightness;
};

// The voice parameters a note starts with: the base, with attack, release
// and brightness taken from the override, else the instrument's standard
// defaults, else the base.
vorn_dsp::VoiceParams voice_params(const std::optional<compile::ControlDefaults>& defaults,
                                   const vorn_dsp::VoiceParams& base, const Overrides& overrides) noexcept;

}  // namespace vorn_instrument::sound
