// The last check of a compile: every parameter of the voice evaluated
// strictly over a fixed grid of notes, sample rates and control settings, so
// that an instrument that compiles plays everywhere without non-finite or
// out-of-range settings.
#include <string>
#include <vector>

#include "base/src/decimal_text.h"
#include "base/src/denormals.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_instrument::compile {
namespace {

using vorn_base::format_decimal;

// One point of the grid. The label ends up in the error text, so it names what the case changes
// from the defaults.
struct ProbeCase {
  double rate = 48000.0;
  vorn_dsp::VoiceParams params;
  ControlValues controls;
  std::string label;
};

// 1 - 2^-52, two steps below 1: rand at the top of its range.
constexpr double top_random = 0.9999999999999998;

// Builds the grid in three parts: the defaults, then cases that each change one thing, then two
// corners that move everything together. The order matters to the user because probe reports the
// first failure: a fault that already shows at the defaults is reported as "defaults", not as some
// extreme setting.
std::vector<ProbeCase> probe_cases(const CompiledInstrument& ci) {
  ProbeCase base;
  base.controls = ci.default_controls();
  // The middle of the instrument's own velocity range, so limits of 0.2 and 1.0 give 0.6.
  base.params = {.note = 60.0,
                 .velocity = (ci.velocity_min + ci.velocity_max) / 2.0,
                 .onset = 0.0,
                 .release = 0.7,
                 .brightness = 1.0,
                 .level = 1.0,
                 .attack = 0.016};
  base.label = "defaults";

  std::vector<ProbeCase> cases;
  cases.reserve(29 + 2 * ci.macros.size() + ci.variations.size());
  cases.push_back(base);
  // Each case starts from a fresh copy of base, so changes do not pile up and a failing label
  // names the one field responsible.
  const auto with_field = [&](std::string_view name, double vorn_dsp::VoiceParams::* field,
                              std::initializer_list<double> values) {
    for (const double value : values) {
      ProbeCase c = base;
      c.params.*field = value;
      c.label = std::string(name) + "=" + format_decimal(value);
      cases.push_back(std::move(c));
    }
  };
  // 0 and 1 are tried even when the instrument's own limits are narrower. Limits that equal them
  // only repeat a case.
  with_field("velocity", &vorn_dsp::VoiceParams::velocity, {0.0, ci.velocity_min, ci.velocity_max, 1.0});
  with_field("key", &vorn_dsp::VoiceParams::note, {0.0, 21.0, 36.0, 84.0, 108.0, 127.0});
  with_field("b", &vorn_dsp::VoiceParams::brightness, {0.05, 2.0});
  for (const double rate : {44100.0, 96000.0, 192000.0}) {
    ProbeCase c = base;
    c.rate = rate;
    c.label = "sr=" + format_decimal(rate);
    cases.push_back(std::move(c));
  }
  with_field("attack", &vorn_dsp::VoiceParams::attack, {0.0, 2.0});
  with_field("release", &vorn_dsp::VoiceParams::release, {0.05, 10.0});
  // The second bound keeps the index inside the control array if the instrument lists more macros
  // than that array holds.
  for (std::size_t i = 0; i < ci.macros.size() && i < base.controls.macros.size(); ++i) {
    const MacroSpec& m = ci.macros[i];
    for (const double value : {m.min, m.max}) {
      ProbeCase c = base;
      c.controls.macros[i] = value;
      c.label = m.name + "=" + format_decimal(value);
      cases.push_back(std::move(c));
    }
  }
  for (const Variation& v : ci.variations) {
    ProbeCase c = base;
    // The variation is written into this case's own copy of the controls; base stays at the
    // defaults for the cases after it.
    const auto applied = ci.apply_variation(c.controls, v.name);
    VORN_INVARIANT(applied.has_value(), "an instrument's own variation applies");
    c.label = "variation " + v.name;
    cases.push_back(std::move(c));
  }
  // The corners catch expressions that fail only when several inputs are extreme at once. Both run
  // at 44100, the lowest rate of the grid, where half the sample rate, the ceiling for filter
  // frequencies, is smallest.
  for (const bool maximum : {false, true}) {
    ProbeCase c = base;
    for (std::size_t i = 0; i < ci.macros.size() && i < c.controls.macros.size(); ++i) {
      c.controls.macros[i] = maximum ? ci.macros[i].max : ci.macros[i].min;
    }
    c.rate = 44100.0;
    c.params.note = maximum ? 127.0 : 0.0;
    c.params.velocity = maximum ? 1.0 : 0.0;
    c.params.release = maximum ? 10.0 : 0.05;
    c.params.brightness = maximum ? 2.0 : 0.05;
    c.params.attack = maximum ? 2.0 : 0.0;
    c.label = maximum ? "all maximum" : "all minimum";
    cases.push_back(std::move(c));
  }
  return cases;
}

// The family plan's strict evaluation of one case; only the error matters.
std::expected<void, EvalError> evaluate(const CompiledInstrument& ci, const ProbeCase& c) {
  // The families return different profile types, so this generic step drops the profile and keeps
  // the error.
  const auto done = [](const auto& result) -> std::expected<void, EvalError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const auto& p = c.params;
  const ControlValues& k = c.controls;
  // The variant in ci.plan must hold the type that family() implies: std::get throws on a
  // mismatch. Three families share modal::Plan.
  switch (ci.family()) {
    case Kind::Modal:
    case Kind::Partials:
    case Kind::Bowed: return done(std::get<modal::Plan>(ci.plan).evaluate(ci, p, k, true, c.rate));
    case Kind::Piano: return done(std::get<sampled::Plan>(ci.plan).evaluate(ci, p, k, true, c.rate));
    case Kind::Organ:
      return done(std::get<tonewheel::Plan>(ci.plan).evaluate(ci, p, k, tonewheel::KeyState{true, std::nullopt},
                                                              true, c.rate));
    case Kind::Rhodes: return done(std::get<tine::Plan>(ci.plan).evaluate(ci, p, k, true, c.rate));
    case Kind::Ice: return done(std::get<strings::Plan>(ci.plan).evaluate(ci, p, k, true, c.rate));
    case Kind::ResonatorPiano: return done(std::get<resonator::Plan>(ci.plan).evaluate(ci, p, k, true, c.rate));
    case Kind::Percussion:
      return done(std::get<percussion::Plan>(ci.plan).evaluate(ci, p, k, true, c.rate, percussion::HitAdjustments{}));
  }
  // Reached only by a value outside the listed kinds, which counts as passing.
  return {};
}

// Clears this thread's random override however the probe ends.
struct OverrideGuard {
  // The destructor also covers the early returns inside probe's loops. Copying is deleted so that
  // no second guard can clear the override while the first is still needed.
  OverrideGuard() = default;
  OverrideGuard(const OverrideGuard&) = delete;
  OverrideGuard& operator=(const OverrideGuard&) = delete;
  ~OverrideGuard() { set_random_override(std::nullopt); }
};

}  // namespace

// Stops at the first failure and returns it as a definition error that carries the parameter's
// path and the case's label.
Result<void> CompiledInstrument::probe() const {
  const vorn_base::denormals::Scope flush;  // as the audio thread reads every value
  const std::vector<ProbeCase> cases = probe_cases(*this);
  const OverrideGuard guard;
  for (const ProbeCase& c : cases) {
    // Both ends of the random range are tried, 0 first, so an expression that fails whatever the
    // random value is reported without the rand suffix.
    for (const double random : {0.0, top_random}) {
      set_random_override(random);
      const auto outcome = evaluate(*this, c);
      if (outcome) continue;
      const EvalError& e = outcome.error();
      // This error is built from an engine error and not from a parameter index, so it must be
      // skipped before e.param is used to look up a path.
      if (e.kind == EvalError::Kind::Inputs) continue;
      // The comparison is exact because random is one of the two literals above. A failure at the
      // top value reads, for example, "defaults, rand=1".
      const std::string label = random == 0.0 ? c.label : c.label + ", rand=1";
      VORN_INVARIANT(e.param < params.size(), "a failing parameter lies within the table");
      const std::string& path = params[e.param].path;
      switch (e.kind) {
        case EvalError::Kind::Fault: {
          const std::string what = e.fault == expr::Fault::ClampBounds ? "clamp lower bound exceeds upper bound at "
                                                                        : "evaluates to NaN or infinity at ";
          return std::unexpected(DefinitionError::make(ErrorKind::NonFinite, path, what + label));
        }
        case EvalError::Kind::OutOfRange:
          return std::unexpected(DefinitionError::make(ErrorKind::Range, path,
                                                       "evaluates to " + format_decimal(e.value) + " at " + label +
                                                           ", outside " + params[e.param].range.describe()));
        case EvalError::Kind::Check:
          return std::unexpected(
              DefinitionError::make(ErrorKind::Range, path, std::string(e.message) + " (at " + label + ")"));
        // Already skipped above; listed so that the switch names each kind.
        case EvalError::Kind::Inputs: break;
      }
    }
  }
  return {};
}

}  // namespace vorn_instrument::compile
