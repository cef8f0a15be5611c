// The sampled family's planner: one samples source, a named bank on a grid
// of roots and velocity layers or a list of WAV zones, blended across
// layers, varied a little per strike, with a piano's mechanics, through an
// optional lowpass and low shelf. `plan` and the readers run at compile time
// and allocate; Plan::evaluate, file_layers and strike_hash run for every
// note, also on the audio thread, and allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/piano/piano.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::sampled {

struct Loop {
  double start = 0, end = 0, crossfade = 0;
};

struct SampleZone {
  std::string file;
  std::uint8_t root_key = 0;
  double cents = 0;
  std::pair<std::uint8_t, std::uint8_t> keys{0, 127};
  std::pair<std::uint8_t, std::uint8_t> velocities{1, 127};
  double gain_db = 0;
  std::optional<Loop> loop;
};

struct Set {
  std::string_view id;
  double lowest = 0, highest = 0;
  std::uint8_t step = 1;
  std::vector<std::uint8_t> velocities;
  double out_of = 1;
  double spacing = 1;
  bool blend = true;
  bool equal_power = false;
};

struct Zones {
  std::vector<SampleZone> zones;
  bool blend = true;
  bool equal_power = false;
};

struct LayerChoice {
  std::array<vorn_dsp::piano::Layer, 2> layers{};
  std::size_t count = 1;
  std::size_t representative = 0;  // file zones: the zone setting the ratio
};

Result<std::vector<SampleZone>> file_zones(Node zones);
Result<std::pair<std::uint8_t, std::uint8_t>> key_range(const Obj& object, std::string_view key, std::uint8_t least,
                                                        std::optional<std::pair<std::uint8_t, std::uint8_t>> fallback);
Result<Set> bank(const Obj& source);
std::optional<LayerChoice> file_layers(const std::vector<SampleZone>& zones, bool blend, bool equal_power, double key,
                                       double v) noexcept;

// The per-strike uniform in [0, 1) of one use (salt) of a note.
double strike_hash(std::uint64_t key_bits, std::uint64_t salt, double onset, double sample_rate) noexcept;

struct SampleBurst {
  std::size_t level = 0, hz = 0, q = 0, decay = 0;
};

struct SampleMechanics {
  std::optional<SampleBurst> hammer;
  std::optional<std::size_t> damper;
  std::optional<SampleBurst> damper_noise;
  std::optional<std::size_t> width;
  std::optional<std::size_t> pan;
  double align = 0;
};

struct SampleVariation {
  std::size_t cents = 0, gain_db = 0, offset = 0, tone = 0;
  double alternate = 0;
};

struct Cost {
  std::uint32_t hundredths = 0;
  std::string text;
};

struct Plan {
  std::variant<Set, Zones> recordings;
  std::size_t offset = 0;
  std::optional<SampleMechanics> mechanics;
  std::optional<SampleVariation> variation;
  std::size_t cutoff = 0, q = 0;
  bool has_lowpass = false;
  std::size_t shelf_frequency = 0, shelf_q = 0, shelf_gain_db = 0;
  bool has_low_shelf = false;
  std::size_t level = 0;

  std::expected<vorn_dsp::piano::SampledProfile, EvalError> evaluate(const CompiledInstrument& instrument,
                                                                      const vorn_dsp::VoiceParams& params,
                                                                      const ControlValues& controls, bool strict,
                                                                      double rate) const noexcept;
  Cost cost() const;
};

Result<SampleBurst> burst(Compiler& compiler, Node node);
Result<Plan> plan(Compiler& compiler, const Obj& voice);

}  // namespace vorn_instrument::compile::sampled
