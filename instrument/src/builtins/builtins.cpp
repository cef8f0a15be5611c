/*
 * Compiles the bundled definitions into arrays that share one index, the built-in number, and
 * answers per-note questions from them. The organ's registrations are derived from its defaults
 * once all definitions have compiled, and its voice kind and cabinet are checked at that point so
 * that later queries can rely on them. Queries only read this state: they pick an instrument and
 * its controls by number, then let the compiled plan evaluate the note. The last function stands
 * apart and merges per-note overrides with an instrument's defaults.
 */
#include "instrument/src/builtins/builtins.h"

#include <cmath>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/organ_cabinet.h"

namespace vorn_instrument::builtins {

namespace {

using compile::CompiledInstrument;
using compile::Kind;

// The position is the registration code and the index into organ_registrations, so the order must
// stay. Code 0 is also the fallback.
constexpr std::array<std::string_view, 4> registrations = {"original", "jazz", "gospel", "mellow"};

// The noise burst of a plan that has one, whatever its noise's origin.
std::optional<vorn_dsp::blocks::NoiseBurst> burst_of(const CompiledInstrument& ci) noexcept {
  // Each std::get relies on family() naming the alternative the plan holds. A mismatch would throw
  // inside a noexcept function and end the program.
  switch (ci.family()) {
    case Kind::Rhodes: return std::get<compile::tine::Plan>(ci.plan).hammer.burst;
    case Kind::Ice: return std::get<compile::strings::Plan>(ci.plan).noise.burst;
    case Kind::Organ: {
      const auto& organ = std::get<compile::tonewheel::Plan>(ci.plan);
      if (organ.click) return organ.click->burst;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The plan chooses the rounding: a product of 240.5 frames gives 241 with ceil and 240 without. A
// plan with no burst counts as zero.
std::uint64_t burst_length(const CompiledInstrument& ci, double rate) noexcept {
  const auto burst = burst_of(ci);
  if (!burst) return 0;
  const double product = burst->seconds * rate;
  return vorn_base::to_u64(burst->ceil ? std::ceil(product) : std::floor(product));
}

}  // namespace

error::Result<Builtins> Builtins::compile() {
  Builtins out;
  // The loop index ties ids, instruments and defaults together. A definition that fails to compile
  // ends the loop with its error, while a missing text is treated as a broken build.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto text = bundled(ids[i]);
    VORN_INVARIANT(text.has_value(), "bundled built-in");
    auto compiled = compile::compile(*text);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    out.instruments[i] = std::move(*compiled);
    out.defaults[i] = out.instruments[i].default_controls();
  }
  const CompiledInstrument& organ_instrument = out.instruments[organ];
  VORN_INVARIANT(organ_instrument.family() == Kind::Organ, "the Organ definition has a tonewheel voice");
  for (std::size_t r = 0; r < registrations.size(); ++r) {
    // Each registration starts from a fresh copy of the defaults, so settings of one variation
    // cannot leak into the next.
    compile::ControlValues controls = out.defaults[organ];
    const auto applied = organ_instrument.apply_variation(controls, registrations[r]);
    VORN_INVARIANT(applied.has_value(), "the Organ definition has every registration");
    out.organ_registrations[r] = controls;
  }
  // Checked once here because cabinet() dereferences it whenever a speed or chorus text is not
  // recognised.
  VORN_INVARIANT(std::get<compile::tonewheel::Plan>(organ_instrument.plan).cabinet.has_value(),
                 "the Organ definition has a cabinet");
  return out;
}

const vorn_dsp::organ_cabinet::Profile& Builtins::cabinet() const noexcept {
  const auto& plan = std::get<compile::tonewheel::Plan>(instruments[organ].plan);
  VORN_INVARIANT(plan.cabinet.has_value(), "the Organ definition has a cabinet");
  return *plan.cabinet;
}

std::uint32_t Builtins::organ_speed(std::string_view text) const noexcept {
  if (const auto code = compile::tonewheel::rotary_speed(text)) return *code;
  return cabinet().default_speed;
}

std::uint32_t Builtins::organ_chorus(std::string_view text) const noexcept {
  if (text == "off") return 0;
  if (text == "warm") return 1;
  if (text == "wide") return 2;
  return cabinet().default_chorus;
}

// The search starts at 1 because "original" and unknown text both end at 0: "gospel" gives 2, and
// an empty text gives 0.
std::uint8_t organ_registration(std::string_view text) noexcept {
  for (std::size_t r = 1; r < registrations.size(); ++r) {
    if (text == registrations[r]) return static_cast<std::uint8_t>(r);
  }
  return 0;
}

std::expected<vorn_dsp::piano::SampledProfile, vorn_dsp::Error> Builtins::sample_plan(
    std::size_t number, const vorn_dsp::VoiceParams& note, double rate) const noexcept {
  // The range test must come first, since the family test indexes the array. A built-in of another
  // kind is refused, because the std::get below needs a sampled plan.
  if (number >= instruments.size() || instruments[number].family() != Kind::Piano) {
    return std::unexpected(vorn_dsp::Error::InvalidParameter);
  }
  const CompiledInstrument& ci = instruments[number];
  const auto plan = std::get<compile::sampled::Plan>(ci.plan).evaluate(ci, note, defaults[number], false, rate);
  if (!plan) return std::unexpected(plan.error().engine_error());
  return *plan;
}

std::array<vorn_dsp::mixer::BusProfile, 9> Builtins::bus_profiles() const noexcept {
  std::array<vorn_dsp::mixer::BusProfile, 9> out{};
  for (std::size_t i = 0; i < instruments.size(); ++i) out[i] = instruments[i].bus;
  return out;
}

std::uint64_t Builtins::noise_frames(double rate) const noexcept {
  std::uint64_t total = 0;
  for (const CompiledInstrument& ci : instruments) {
    const std::uint64_t frames = burst_length(ci, rate);
    // The sum saturates instead of wrapping. The test subtracts from the maximum, so it cannot
    // overflow itself.
    total = frames > UINT64_MAX - total ? UINT64_MAX : total + frames;
  }
  return total;
}

std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> Builtins::envelope(
    std::size_t number, const vorn_dsp::VoiceParams& note, std::uint8_t registration, bool first_key,
    double rate) const noexcept {
  if (number >= instruments.size()) return std::unexpected(vorn_dsp::Error::InvalidParameter);
  // An out-of-range registration falls back to code 0, so 7 plays as "original". Other instruments
  // ignore the argument and use their defaults.
  const compile::ControlValues& controls =
      number == organ ? organ_registrations[registration < organ_registrations.size() ? registration : 0]
                      : defaults[number];
  return instruments[number].voice_envelope(note, controls, rate, first_key);
}

std::uint64_t Builtins::burst_frames(std::size_t number, double rate) const noexcept {
  return number < instruments.size() ? burst_length(instruments[number], rate) : 0;
}

}  // namespace vorn_instrument::builtins

namespace vorn_instrument::sound {

// Each of the three fields is chosen on its own, so a note can override release and keep the
// default attack. An override counts when it is present, even at 0.0. Defaults are converted on
// the way: an attack of 250 ms becomes 0.25 seconds, and a brightness of 4250 becomes the factor
// 0.5.
vorn_dsp::VoiceParams voice_params(const std::optional<compile::ControlDefaults>& defaults,
                                   const vorn_dsp::VoiceParams& base, const Overrides& overrides) noexcept {
  vorn_dsp::VoiceParams out = base;
  if (overrides.attack) {
    out.attack = *overrides.attack;
  } else if (defaults) {
    out.attack = defaults->attack_ms / 1000.0;
  }
  if (overrides.release) {
    out.release = *overrides.release;
  } else if (defaults) {
    out.release = defaults->release_ms / 1000.0;
  }
  if (overrides.brightness) {
    out.brightness = *overrides.brightness;
  } else if (defaults) {
    out.brightness = defaults->brightness / 8500.0;
  }
  return out;
}

}  // namespace vorn_instrument::sound
