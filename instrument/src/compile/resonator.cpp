/*
 * Compiles a resonator piano voice into a Plan of parameter indices and turns that plan into
 * engine settings for each note. The static parameter table supplies names, ranges and defaults
 * both to the lookups and to plan, which reads its first seven rows by position. plan checks the
 * definition, prepares the piano tables and stores indices, not values. Plan::evaluate later
 * resolves those indices against a note's inputs and fills a ResonatorProfile, stopping at the
 * first error, so it needs the same instrument whose compile made the plan.
 */
#include "instrument/src/compile/resonator.h"

#include <algorithm>
#include <cmath>

#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/voice_filters.h"
#include "instrument/src/piano_tables/tables.h"
#include "base/src/result.h"

namespace vorn_instrument::compile::resonator {
namespace {

using std::array;

// The lowest velocity evaluate passes to the hammer. Velocity 0 becomes 0.58, 0.5 becomes 0.58 +
// 0.42 * 0.5 = 0.79, and 1 stays 1.
constexpr double strike_floor = 0.58;

// The order of the first seven rows is a contract with plan, which pairs row i with entry i of its
// list of targets and dereferences both range and default. Those rows must therefore have both;
// the filter rows after them may leave either empty, because plan never indexes that far.
constexpr Parameter parameters[] = {
    {array<double, 2>{-2, 2}, 0.0, "source", "hardness", "octaves of velocity",
     "the hammer's voicing: the brightness and contact of a strike 2^h as hard, not its loudness; -2 soft felt, 0 the "
     "fitted hammer, 2 hard"},
    {array<double, 2>{0.005, 60}, 0.15, "source", "damper", "seconds",
     "the plain damper's T60 at the key up, for keys whose tables carry no felt (the bundled grand's all do)"},
    {array<double, 2>{0, 1}, 0.0, "source", "lift", "",
     "how far the dampers lift off the strings at the key up (the sustain pedal's travel): 1 rings on"},
    {array<double, 2>{0, 1}, 0.0, "source", "felt", "",
     "a felt strip between hammer and strings: the knock softer, longer and quieter; 0 none"},
    {array<double, 2>{0, 500}, 0.0, "source", "centre", "Hz",
     "modes under this frequency imaged in the middle, in phase, fading to the fitted stereo image an octave up; 0 "
     "the fitted image"},
    {array<double, 2>{0, 1}, 0.0, "source", "sympathy", "",
     "the open strings' coupling through the bridge: undamped strings ring with what is played; 0 none"},
    {array<double, 2>{0, 4}, 1.0, "source", "gain", "", "a level on the voice, with the envelope's"},
    {std::nullopt, std::nullopt, "lowpass", "cutoff", "Hz", "an optional voice lowpass (no sweep), before any low_shelf"},
    {array<double, 2>{0.0001, 40}, 0.707, "lowpass", "q", "", "its resonance"},
    {std::nullopt, std::nullopt, "low_shelf", "frequency", "Hz", "an optional voice low shelf, after the lowpass"},
    {array<double, 2>{0.0001, 40}, 0.707, "low_shelf", "q", "", "its slope"},
    {array<double, 2>{-40, 40}, std::nullopt, "low_shelf", "gain_db", "dB", "its gain"},
};

constexpr std::string_view block_kinds[] = {"lowpass", "tremolo", "pan",    "low_shelf", "highpass", "high_shelf",
                                            "shaper",  "gain",    "delay",  "amp",       "ladder"};
// The words that pass the choice check in plan. A known rule such as "release" then gets the
// message below, which says what to write, while any other word gets the error of the check
// itself.
constexpr std::string_view end_rules[] = {"release", "max_length", "samples", "resonator", "percussion"};
constexpr std::string_view ends_message =
    "a resonator piano voice ends when its modes have died; write \"ends\": \"resonator\"";

}  // namespace

// The span points at constant data with static lifetime, so callers may keep it.
std::span<const Parameter> parameter_table() noexcept { return parameters; }

// Both strings must match because names repeat between blocks: "q" belongs to the lowpass and to
// the low shelf. Returns null when no row matches; otherwise the pointer stays valid for the whole
// run.
const Parameter* parameter(std::string_view block, std::string_view name) noexcept {
  for (const Parameter& p : parameters) {
    if (p.block == block && p.name == name) return &p;
  }
  return nullptr;
}

// Each VORN_TRY returns the first error it meets, so the order of the steps decides which of
// several mistakes the user sees.
Result<Plan> plan(Compiler& c, const Obj& voice) {
  Plan out;
  VORN_TRY(only, only_source(voice, "a resonator piano voice plays one resonator_piano source"));
  VORN_TRY(source, only.node().object(
                   {"type", "tables", "hardness", "damper", "lift", "felt", "centre", "sympathy", "gain"}));
  VORN_TRY(tables_member, source.req("tables"));
  VORN_TRY(tables_id, tables_member.node().str());
  if (tables_id != piano_tables::grand_id) {
    return std::unexpected(tables_member.node().error(
        ErrorKind::Unsupported,
        "unknown piano tables '" + std::string(tables_id) + "' (tables: " + std::string(piano_tables::grand_id) + ")"));
  }
  // Done here so that a failure to load becomes a compile error at the tables member, before any
  // note is played.
  if (const auto loaded = piano_tables::prepare(tables_id); !loaded) {
    return std::unexpected(tables_member.node().error(ErrorKind::Unsupported, loaded.error()));
  }
  // The plan holds only a view, so it is pointed at the constant and not at the definition's text,
  // which need not live as long as the plan.
  out.tables = piano_tables::grand_id;
  // Must stay in the order of the first seven table rows. Swapping two entries would still compile
  // but would feed one control's value to another.
  std::size_t* const into[] = {&out.hardness, &out.damper, &out.lift, &out.felt,
                               &out.centre,   &out.sympathy, &out.gain};
  for (std::size_t i = 0; i < std::size(into); ++i) {
    const Parameter& p = parameters[i];
    VORN_TRY(index, c.opt_param(source, p.name, note_inputs, *p.default_value, Range::fixed((*p.range)[0], (*p.range)[1])));
    *into[i] = index;
  }
  VORN_TRY(filters, filter_chain(c, voice,
                             FilterChainWords{block_kinds, "a resonator piano voice compiles lowpass and low_shelf",
                                              "a resonator piano's lowpass does not sweep",
                                              "a resonator piano voice compiles lowpass and low_shelf"}));
  out.lowpass = filters.lowpass;
  out.low_shelf = filters.low_shelf;
  VORN_TRY(level, linear_envelope(c, voice));
  out.level = level;
  // There is no default: a voice without the member is refused, with the same advice as one with
  // another rule.
  const auto ends = voice.get("ends");
  if (!ends) return std::unexpected(DefinitionError::make(ErrorKind::Missing, voice.member_path("ends"), std::string(ends_message)));
  VORN_TRY(rule, ends->node().choice(end_rules));
  if (rule != "resonator") return std::unexpected(ends->node().error(ErrorKind::Unsupported, std::string(ends_message)));
  // Called for its check alone; the value is not used.
  VORN_TRY(start, parameter_start(voice, false));
  (void)start;
  return out;
}

// Strict evaluation, as the probe uses it, adds the attack check below. The optional filters are
// copied only when the plan has them, so an absent one stays empty in the profile.
std::expected<vorn_dsp::resonator_voice::ResonatorProfile, EvalError> Plan::evaluate(
    const CompiledInstrument& instrument, const vorn_dsp::VoiceParams& params, const ControlValues& controls,
    bool strict, double rate) const noexcept {
  const auto hz = family_note_hz(params, rate);
  if (!hz) return std::unexpected(hz.error());
  const expr::Inputs inputs = instrument.note_env(params, controls, rate, *hz);
  const auto eval = [&](std::size_t param) { return instrument.eval(param, inputs, strict, rate); };
  vorn_dsp::resonator_voice::ResonatorProfile p;

  VORN_TRY(attack, eval(instrument.attack_seconds));
  // Written as a negation so that NaN fails as well. Outside strict mode an attack of 0 is let
  // through and raised to 1e-6 further down.
  if (strict && !(attack > 0.0)) {
    return std::unexpected(EvalError::check(instrument.attack_seconds, "a resonator piano voice needs an attack above 0"));
  }
  // Read before any clamping, so that a negative release refuses the note and is not quietly moved
  // into range. The ranged evaluation that follows is kept for its error; its value is dropped.
  const auto release = instrument.eval_unclamped(instrument.release_seconds, inputs);
  if (!release) return std::unexpected(release.error());
  if (*release < 0.0) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  VORN_TRY(release_in_range, eval(instrument.release_seconds));
  (void)release_in_range;  // the voice rings until its modes die: release is fixed
  if (lowpass) {
    VORN_TRY(cutoff, eval((*lowpass)[0]));
    VORN_TRY(q, eval((*lowpass)[1]));
    p.lowpass = vorn_dsp::resonator_voice::Lowpass{cutoff, q};
  }
  if (low_shelf) {
    VORN_TRY(frequency, eval((*low_shelf)[0]));
    VORN_TRY(q, eval((*low_shelf)[1]));
    VORN_TRY(gain_db, eval((*low_shelf)[2]));
    p.low_shelf = vorn_dsp::resonator_voice::LowShelf{frequency, q, gain_db};
  }
  VORN_TRY(envelope_level, eval(level));
  VORN_TRY(gain_value, eval(gain));
  VORN_TRY(damper_value, eval(damper));
  VORN_TRY(lift_value, eval(lift));
  VORN_TRY(hardness_value, eval(hardness));
  VORN_TRY(felt_value, eval(felt));
  VORN_TRY(centre_value, eval(centre));
  VORN_TRY(sympathy_value, eval(sympathy));
  p.attack = std::max(attack, 1e-6);
  // The two levels multiply: an envelope level of 0.5 with a gain of 2 gives 1.
  p.level = envelope_level * gain_value;
  p.release = 20.0;
  // The tables' hammer speaks from a whisper at 0.3 to full at 1 (a range of 54 LU): a player's
  // whole range strikes within it, so velocity 0 is the softest note, not a
  // floor shared with every soft key.
  p.velocity = strike_floor + (1.0 - strike_floor) * std::clamp(inputs[0], 0.0, 1.0);
  p.damper = damper_value;
  p.lift = lift_value;
  p.hardness = hardness_value;
  p.felt = felt_value;
  p.centre = centre_value;
  p.sympathy = sympathy_value;
  return p;
}

// The total counts only the filters the plan has: 3270 + 151 = 3421 hundredths with none, 3423
// with both. The text lists unit prices and so reads the same for each plan.
Cost Plan::cost() const {
  std::uint32_t total = 3270 + 151;
  if (lowpass) total += 1;
  if (low_shelf) total += 1;
  return Cost{total, "resonator piano " + price(3270) + ", stereo filter " + price(1) + ", envelope " + price(151)};
}

}  // namespace vorn_instrument::compile::resonator
