/*
 * Compiles a string voice definition into a Plan and later turns that Plan into numbers for one
 * note. `plan` reads the sources, then the chain, then the envelope; it hands each expression to
 * the Compiler and keeps the returned index, so the Plan holds positions of parameters rather than
 * values. One ModulatorRule travels through the five tone sources and makes them agree on a detune
 * modulator. Plan::evaluate looks the indices up through the instrument against one set of note
 * inputs and fills a pair of profiles, stopping at the first failure. Plan::cost depends on the
 * Plan alone, not on a note.
 */
#include "instrument/src/compile/strings.h"

#include <limits>
#include <string_view>

#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/voice_filters.h"
#include "base/src/result.h"

namespace vorn_instrument::compile::strings {
namespace {

using R = Range;
using Fail = std::unexpected<DefinitionError>;

// The lower bound sits above 0, which keeps a ratio of exactly 0 for the silent slot that evaluate
// writes itself.
constexpr Range ratio_range = R::fixed(0.000001, 64.0);
constexpr Range detune_range = R::fixed(-2400.0, 2400.0);
constexpr Range filter_hz = R::fixed(0.0, 100000.0);
constexpr std::string_view same_modulator = "string voices detune every tone source by the same modulator (or none)";

// Compiles a member that has no default: a missing key is an error here, whereas opt_param fills
// in a value. The expression may read the note inputs and nothing more.
Result<std::size_t> required(Compiler& c, const Obj& o, std::string_view key, Range range) {
  VORN_TRY(member, o.req(key));
  return c.param(member, note_inputs, range);
}

// The tone sources' shared modulator: unset until the first string's detune.
struct ModulatorRule {
  // The outer optional says whether a source has been seen, the inner one which modulator it used.
  // An empty inner value is therefore a settled choice of no modulator, not an open question.
  std::optional<std::optional<std::uint8_t>> state;

  // The first call fixes the choice and cannot fail; later calls must repeat it. With modulators
  // 2, 2 and then none, the third call fails and reports the path of the third detune.
  Result<void> follow(std::optional<std::uint8_t> modulator, std::string_view path) {
    if (!state) {
      // Assigning an empty modulator still engages the outer optional, so a first string without a
      // modulator binds the later sources to none as well.
      state = modulator;
      return {};
    }
    if (*state != modulator) return Fail(DefinitionError::make(ErrorKind::Unsupported, std::string(path), std::string(same_modulator)));
    return {};
  }
};

// "sine_table" has no branch of its own and falls through to 0. That is also OscillatorPlan's
// initial waveform, so leaving the member out selects the same table.
constexpr std::uint8_t code_of(std::string_view word) noexcept {
  return word == "square" ? 1 : word == "sawtooth" ? 2 : word == "triangle" ? 3 : 0;
}

// Shared by the body and the partial. It compiles ratio and detune but not the level, because the
// two sources accept different forms of level and `plan` compiles each in its own way.
Result<OscillatorPlan> oscillator(Compiler& c, const Obj& object, const blocks::ScopePlan& scope, ModulatorRule& rule) {
  OscillatorPlan out;
  if (const auto waveform = object.get("waveform")) {
    auto word = waveform->node().choice({"sine_table", "sawtooth", "triangle", "square"});
    if (!word) return Fail(unsupported_choice(std::move(word.error()), "string oscillators read the prepared tables"));
    out.waveform = code_of(*word);
  }
  VORN_TRY(ratio, c.opt_param(object, "ratio", note_inputs, 1.0, ratio_range));
  out.ratio = ratio;
  // Taken before the lookup because both branches need the path, also when the member is absent
  // and a constant is registered in its place.
  const std::string detune_path = object.member_path("detune");
  if (const auto detune = object.get("detune")) {
    VORN_TRY(modulated, blocks::modulated(c, *detune, scope, detune_range));
    if (auto ok = rule.follow(modulated.modulator, detune_path); !ok) return Fail(std::move(ok.error()));
    out.detune = modulated.base;
  } else {
    out.detune = c.constant(detune_path, detune_range, 0.0);
    // An absent detune counts as unmodulated. If the strings use a modulator, a body without a
    // detune is refused here instead of quietly standing still beside them.
    if (auto ok = rule.follow(std::nullopt, detune_path); !ok) return Fail(std::move(ok.error()));
  }
  // Only the presence of the level is checked, so a missing one is reported while this source is
  // being read.
  if (auto level = object.req("level"); !level) return Fail(std::move(level.error()));
  return out;
}

}  // namespace

// The strings must be read before the body and the partial, since the first string settles the
// modulator that the others are held to. The fixed positions used below rely on sources_in_order
// and chain_in_order having accepted the lists.
Result<Plan> plan(Compiler& compiler, const Obj& voice, const blocks::ScopePlan& modulators) {
  Plan out;
  VORN_TRY(sources_member, voice.req("sources"));
  VORN_TRY(sources, blocks::sources_in_order(sources_member, blocks::string_sources));
  ModulatorRule rule;
  for (std::size_t k = 0; k < 3; ++k) {
    VORN_TRY(string, sources[k].node().object({"type", "ratio", "detune", "level", "saw"}));
    StringPlan& s = out.strings[k];
    VORN_TRY(ratio, compiler.opt_param(string, "ratio", note_inputs, 1.0, ratio_range));
    s.ratio = ratio;
    VORN_TRY(detune_member, string.req("detune"));
    VORN_TRY(detune, blocks::modulated(compiler, detune_member, modulators, detune_range));
    if (auto ok = rule.follow(detune.modulator, detune_member.path()); !ok) return Fail(std::move(ok.error()));
    s.detune = detune.base;
    VORN_TRY(level, required(compiler, string, "level", R::fixed(0.0, 4.0)));
    s.level = level;
    VORN_TRY(saw, required(compiler, string, "saw", R::fixed(0.0, 4.0)));
    s.saw = saw;
  }
  VORN_TRY(body_object, sources[3].node().object({"type", "waveform", "ratio", "detune", "level"}));
  VORN_TRY(body, oscillator(compiler, body_object, modulators, rule));
  out.body = body;
  VORN_TRY(partial_object, sources[4].node().object({"type", "waveform", "ratio", "detune", "level"}));
  VORN_TRY(partial, oscillator(compiler, partial_object, modulators, rule));
  out.partial = partial;
  // The loop has called follow three times by now, so the outer optional is engaged and this
  // strips it, leaving the modulator or none.
  out.detune_modulator = rule.state ? *rule.state : std::nullopt;

  VORN_TRY(body_level_member, body_object.req("level"));
  // An object would describe a moving level, but the Plan holds a single index for the body.
  // Testing for it first gives an error that says so.
  if (vorn_base::json::is_object(body_level_member.value())) {
    return Fail(body_level_member.node().error(ErrorKind::Unsupported,
                                               "the body oscillator has a constant level (the partial may move)"));
  }
  VORN_TRY(body_level, compiler.param(body_level_member, note_inputs, R::fixed(0.0, 4.0)));
  out.body_level = body_level;
  VORN_TRY(partial_level_member, partial_object.req("level"));
  // Unlike the body's level this becomes a LevelPlan, which may have stages, and its range starts
  // above 0.
  VORN_TRY(partial_level, blocks::level(compiler, partial_level_member, R::fixed(0.000001, 4.0)));
  out.partial_level = partial_level;
  VORN_TRY(noise, blocks::noise_source(compiler, sources[5], blocks::string_noise, false));
  out.noise = noise;

  VORN_TRY(chain_member, voice.req("chain"));
  VORN_TRY(chain, blocks::chain_in_order(chain_member, blocks::string_chain));
  VORN_TRY(lowpass, chain[0].node().object({"type", "cutoff", "q", "sweep"}));
  // Looked up before the cutoff because it decides the cutoff's range: 10 to 24000 with a sweep,
  // otherwise from 10 Hz up to the Nyquist limit.
  const auto sweep = lowpass.get("sweep");
  VORN_TRY(cutoff, required(compiler, lowpass, "cutoff", sweep ? R::fixed(10.0, 24000.0) : R::hz10_to_nyquist()));
  out.cutoff = cutoff;
  VORN_TRY(q, compiler.opt_param(lowpass, "q", note_inputs, 0.707, R::fixed(0.0001, 40.0)));
  out.q = q;
  if (sweep) {
    VORN_TRY(moves, sweep->node().object({"from", "to", "duration"}));
    // Both ends may use the cutoff as an input and default to it. With a cutoff of 2000 and only
    // "to" given as 500, the sweep runs from 2000 to 500.
    VORN_TRY(from, compiler.opt_param_expr(moves, "from", note_inputs | cutoff_input, "cutoff"));
    VORN_TRY(to, compiler.opt_param_expr(moves, "to", note_inputs | cutoff_input, "cutoff"));
    VORN_TRY(duration, required(compiler, moves, "duration", R::fixed(0.001, 30.0)));
    out.sweep = std::array<std::size_t, 3>{from, to, duration};
  }
  VORN_TRY(amp_object, chain[1].node().object({"type", "from", "stages"}));
  VORN_TRY(amp, blocks::stages(compiler, amp_object));
  out.amp = amp;
  VORN_TRY(drive, blocks::shaper(compiler, chain[2], "tape"));
  out.drive = drive;
  VORN_TRY(gain, blocks::gain(compiler, chain[3]));
  out.gain = gain;
  VORN_TRY(high_shelf, blocks::filter_in(compiler, chain[4], "high_shelf", filter_hz));
  out.high_shelf = high_shelf;
  VORN_TRY(highpass, blocks::filter_in(compiler, chain[5], "highpass", filter_hz));
  out.highpass = highpass;
  VORN_TRY(envelope, linear_envelope(compiler, voice));
  out.envelope = envelope;
  // Called for its check alone: the Plan keeps nothing from it, but an error ends the planning.
  if (auto ends = blocks::release_end(voice); !ends) return Fail(std::move(ends.error()));
  VORN_TRY(admission, parameter_start(voice, true));
  out.parameter_start = admission;
  out.modulators = modulators;
  return out;
}

// The note frequency comes first because note_env needs it to build the inputs. A parameter that
// fails returns its error at once, so a half-filled profile never reaches the caller.
std::expected<Profiles, EvalError> Plan::evaluate(const CompiledInstrument& instrument,
                                                  const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                                                  bool strict, double rate) const noexcept {
  using vorn_dsp::ice::FilterSpec;
  const auto hz = family_note_hz(params, rate);
  if (!hz) return std::unexpected(hz.error());
  expr::Inputs inputs = instrument.note_env(params, controls, rate, *hz);
  const auto eval = [&](std::size_t param) { return instrument.eval(param, inputs, strict, rate); };
  // The pair is built inside the expected value, and `m` and `s` refer into it. Writing through
  // them fills the result in place, with no copy at the end.
  std::expected<Profiles, EvalError> result{std::in_place};
  vorn_dsp::instrument::InstrumentProfile& m = result->first;
  vorn_dsp::ice::StringProfile& s = result->second;
  constexpr double forever = std::numeric_limits<double>::infinity();
  // The steps below set only ratio, detune and waveform in the first eight slots, so the remaining
  // fields keep what is written here.
  for (vorn_dsp::instrument::ModeSpec& slot : m.modes) slot = vorn_dsp::instrument::ModeSpec{1.0, 1.0, 0.0, forever, 0.0, 0.0, 0.0f, 0, 0};

  for (std::size_t k = 0; k < 3; ++k) {
    const StringPlan& plan = strings[k];
    VORN_TRY(ratio, eval(plan.ratio));
    VORN_TRY(detune, eval(plan.detune));
    VORN_TRY(level, eval(plan.level));
    VORN_TRY(saw, eval(plan.saw));
    // String k takes slots 2k and 2k + 1, tuned alike: the third string (k = 2) fills 4 and 5,
    // which leaves 6 for the body and 7 for the partial.
    m.modes[2 * k].ratio = m.modes[2 * k + 1].ratio = ratio;
    m.modes[2 * k].detune = m.modes[2 * k + 1].detune = detune;
    // The numbers match code_of: 3 is the triangle and 2 the sawtooth. Their levels travel
    // separately, in the string profile.
    m.modes[2 * k].waveform = 3;
    m.modes[2 * k + 1].waveform = 2;
    s.strings[k] = vorn_dsp::ice::StringPair{static_cast<float>(level), static_cast<float>(saw)};
  }
  const auto tone = [&](const OscillatorPlan& plan, vorn_dsp::instrument::ModeSpec& slot) -> std::expected<void, EvalError> {
    VORN_TRY(ratio, eval(plan.ratio));
    VORN_TRY(detune, eval(plan.detune));
    slot.ratio = ratio;
    slot.detune = detune;
    slot.waveform = plan.waveform;
    return {};
  };
  if (const auto done = tone(body, m.modes[6]); !done) return std::unexpected(done.error());
  if (const auto done = tone(partial, m.modes[7]); !done) return std::unexpected(done.error());
  VORN_TRY(cutoff_hz, eval(cutoff));
  VORN_TRY(q_value, eval(q));
  if (sweep) {
    // This write must come after the cutoff is evaluated and before the ends are, and it is the
    // reason `inputs` is not const.
    inputs[10] = cutoff_hz;  // the sweep's ends may read the evaluated cutoff
    VORN_TRY(from, eval((*sweep)[0]));
    VORN_TRY(to, eval((*sweep)[1]));
    VORN_TRY(duration, eval((*sweep)[2]));
    m.cutoff_sweep = vorn_dsp::instrument::CutoffSweep{duration, q_value, static_cast<float>(from), static_cast<float>(to)};
  }
  VORN_TRY(attack, eval(instrument.attack_seconds));
  VORN_TRY(level, eval(envelope));
  VORN_TRY(release, eval(instrument.release_seconds));
  VORN_TRY(body_value, eval(body_level));
  VORN_TRY(partial_stages, partial_level.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(thump_filter, noise.filter.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(thump_level, eval(noise.level));
  VORN_TRY(amp_stages, amp.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(drive_value, eval(drive));
  VORN_TRY(gain_value, eval(gain));
  VORN_TRY(hs, high_shelf.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(hp, highpass.evaluate(instrument, inputs, strict, rate));

  // Slot 9 is silent (ratio 0); 10 and 11 are unused.
  for (std::size_t i = 8; i < m.modes.size(); ++i) {
    // The index counts from 0, so the ninth slot is i == 8.
    m.modes[i] = vorn_dsp::instrument::ModeSpec{i == 8 ? 0.0 : 1.0, 1.0, 0.0, forever, 0.0, 0.0, 0.0f, 255, 0};
  }
  // The nine low bits select slots 0 to 8, including the silent one; the slots after it stay out.
  m.mode_mask = 0x1ff;
  m.attack = attack;
  m.peak = level;
  m.release = release;
  // The strings hold until the key-up: only their release silences them.
  m.release_curve = true;
  m.lowpass_cutoff = cutoff_hz;
  m.lowpass_q = q_value;
  m.darkening = 0.0;
  m.max_length = false;
  m.profile_anchor = parameter_start;

  const auto spec = [](const blocks::FilterValues& f) { return FilterSpec{f.frequency, f.q, f.gain_db}; };
  s.thump = noise.burst;
  // Without a modulator the profile keeps its own initial value.
  if (detune_modulator) s.detune_modulator = *detune_modulator;
  s.partial_level = partial_stages;
  s.thump_lowpass = spec(thump_filter);
  s.amp = amp_stages;
  s.high_shelf = spec(hs);
  s.highpass = spec(hp);
  s.modulators = modulators.modulators;
  s.body_level = static_cast<float>(body_value);
  s.thump_level = static_cast<float>(thump_level);
  s.drive = static_cast<float>(drive_value);
  s.gain = static_cast<float>(gain_value);
  return result;
}

// The total is in hundredths and grows with the options in use. With a modulator, a staged partial
// and a sweep it is 3474 + 568 + 45 + 305 = 4392, or 43.92. The text lists the same unit prices
// for every plan, whichever options it uses.
Cost Plan::cost() const {
  std::uint32_t total = 3474;
  // Eight detuned slots: two for each of the three strings, one for the body and one for the
  // partial.
  if (detune_modulator) total += 8 * 71;
  if (!partial_level.is_single()) total += 45;
  if (sweep) total += 305;
  return Cost{total, "envelope " + price(151) + ", table oscillator " + price(303) + ", modulated detune " + price(71) +
                         ", stages " + price(45) + ", noise " + price(41) + ", biquad " + price(29) + ", lowpass " +
                         price(29) + ", sweep " + price(305) + ", 2x shaper " + price(697) + ", string graph " +
                         price(0)};
}

}  // namespace vorn_instrument::compile::strings
