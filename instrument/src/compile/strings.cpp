#include "instrument/src/compile/strings.h"

#include <limits>
#include <string_view>

#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/voice_filters.h"
#include "instrument/src/compile/steps.h"

#define EVAL(var, param)                                                  \
  const auto var##_eval = instrument.eval(param, inputs, strict, rate);   \
  if (!var##_eval) return std::unexpected(var##_eval.error());            \
  const double var = *var##_eval

namespace vorn_instrument::compile::strings {
namespace {

using R = Range;
using Fail = std::unexpected<DefinitionError>;

constexpr Range ratio_range = R::fixed(0.000001, 64.0);
constexpr Range detune_range = R::fixed(-2400.0, 2400.0);
constexpr Range filter_hz = R::fixed(0.0, 100000.0);
constexpr std::string_view same_modulator = "string voices detune every tone source by the same modulator (or none)";

Result<std::size_t> required(Compiler& c, const Obj& o, std::string_view key, Range range) {
  READ(member, o.req(key));
  return c.param(member, note_inputs, range);
}

// The tone sources' shared modulator: unset until the first string's detune.
struct ModulatorRule {
  std::optional<std::optional<std::uint8_t>> state;

  Result<void> follow(std::optional<std::uint8_t> modulator, std::string_view path) {
    if (!state) {
      state = modulator;
      return {};
    }
    if (*state != modulator) return Fail(DefinitionError::make(ErrorKind::Unsupported, std::string(path), std::string(same_modulator)));
    return {};
  }
};

constexpr std::uint8_t code_of(std::string_view word) noexcept {
  return word == "square" ? 1 : word == "sawtooth" ? 2 : word == "triangle" ? 3 : 0;
}

Result<OscillatorPlan> oscillator(Compiler& c, const Obj& object, const blocks::ScopePlan& scope, ModulatorRule& rule) {
  OscillatorPlan out;
  if (const auto waveform = object.get("waveform")) {
    auto word = waveform->node().choice({"sine_table", "sawtooth", "triangle", "square"});
    if (!word) return Fail(unsupported_choice(std::move(word.error()), "string oscillators read the prepared tables"));
    out.waveform = code_of(*word);
  }
  READ(ratio, c.opt_param(object, "ratio", note_inputs, 1.0, ratio_range));
  out.ratio = ratio;
  const std::string detune_path = object.member_path("detune");
  if (const auto detune = object.get("detune")) {
    READ(modulated, blocks::modulated(c, *detune, scope, detune_range));
    if (auto ok = rule.follow(modulated.modulator, detune_path); !ok) return Fail(std::move(ok.error()));
    out.detune = modulated.base;
  } else {
    out.detune = c.constant(detune_path, detune_range, 0.0);
    if (auto ok = rule.follow(std::nullopt, detune_path); !ok) return Fail(std::move(ok.error()));
  }
  if (auto level = object.req("level"); !level) return Fail(std::move(level.error()));
  return out;
}

}  // namespace

Result<Plan> plan(Compiler& compiler, const Obj& voice, const blocks::ScopePlan& modulators) {
  Plan out;
  READ(sources_member, voice.req("sources"));
  READ(sources, blocks::sources_in_order(sources_member, blocks::string_sources));
  ModulatorRule rule;
  for (std::size_t k = 0; k < 3; ++k) {
    READ(string, sources[k].node().object({"type", "ratio", "detune", "level", "saw"}));
    StringPlan& s = out.strings[k];
    READ(ratio, compiler.opt_param(string, "ratio", note_inputs, 1.0, ratio_range));
    s.ratio = ratio;
    READ(detune_member, string.req("detune"));
    READ(detune, blocks::modulated(compiler, detune_member, modulators, detune_range));
    if (auto ok = rule.follow(detune.modulator, detune_member.path()); !ok) return Fail(std::move(ok.error()));
    s.detune = detune.base;
    READ(level, required(compiler, string, "level", R::fixed(0.0, 4.0)));
    s.level = level;
    READ(saw, required(compiler, string, "saw", R::fixed(0.0, 4.0)));
    s.saw = saw;
  }
  READ(body_object, sources[3].node().object({"type", "waveform", "ratio", "detune", "level"}));
  READ(body, oscillator(compiler, body_object, modulators, rule));
  out.body = body;
  READ(partial_object, sources[4].node().object({"type", "waveform", "ratio", "detune", "level"}));
  READ(partial, oscillator(compiler, partial_object, modulators, rule));
  out.partial = partial;
  out.detune_modulator = rule.state ? *rule.state : std::nullopt;

  READ(body_level_member, body_object.req("level"));
  if (body_level_member.value().is_object()) {
    return Fail(body_level_member.node().error(ErrorKind::Unsupported,
                                               "the body oscillator has a constant level (the partial may move)"));
  }
  READ(body_level, compiler.param(body_level_member, note_inputs, R::fixed(0.0, 4.0)));
  out.body_level = body_level;
  READ(partial_level_member, partial_object.req("level"));
  READ(partial_level, blocks::level(compiler, partial_level_member, R::fixed(0.000001, 4.0)));
  out.partial_level = partial_level;
  READ(noise, blocks::noise_source(compiler, sources[5], blocks::string_noise, false));
  out.noise = noise;

  READ(chain_member, voice.req("chain"));
  READ(chain, blocks::chain_in_order(chain_member, blocks::string_chain));
  READ(lowpass, chain[0].node().object({"type", "cutoff", "q", "sweep"}));
  const auto sweep = lowpass.get("sweep");
  READ(cutoff, required(compiler, lowpass, "cutoff", sweep ? R::fixed(10.0, 24000.0) : R::hz10_to_nyquist()));
  out.cutoff = cutoff;
  READ(q, compiler.opt_param(lowpass, "q", note_inputs, 0.707, R::fixed(0.0001, 40.0)));
  out.q = q;
  if (sweep) {
    READ(moves, sweep->node().object({"from", "to", "duration"}));
    READ(from, compiler.opt_param_expr(moves, "from", note_inputs | cutoff_input, "cutoff"));
    READ(to, compiler.opt_param_expr(moves, "to", note_inputs | cutoff_input, "cutoff"));
    READ(duration, required(compiler, moves, "duration", R::fixed(0.001, 30.0)));
    out.sweep = std::array<std::size_t, 3>{from, to, duration};
  }
  READ(amp_object, chain[1].node().object({"type", "from", "stages"}));
  READ(amp, blocks::stages(compiler, amp_object));
  out.amp = amp;
  READ(drive, blocks::shaper(compiler, chain[2], "tape"));
  out.drive = drive;
  READ(gain, blocks::gain(compiler, chain[3]));
  out.gain = gain;
  READ(high_shelf, blocks::filter_in(compiler, chain[4], "high_shelf", filter_hz));
  out.high_shelf = high_shelf;
  READ(highpass, blocks::filter_in(compiler, chain[5], "highpass", filter_hz));
  out.highpass = highpass;
  READ(envelope, linear_envelope(compiler, voice));
  out.envelope = envelope;
  if (auto ends = blocks::release_end(voice); !ends) return Fail(std::move(ends.error()));
  READ(admission, parameter_start(voice, true));
  out.parameter_start = admission;
  out.modulators = modulators;
  return out;
}

std::expected<Profiles, EvalError> Plan::evaluate(const CompiledInstrument& instrument,
                                                  const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                                                  bool strict, double rate) const noexcept {
  using vorn_dsp::ice::FilterSpec;
  const auto hz = family_note_hz(params, rate);
  if (!hz) return std::unexpected(hz.error());
  expr::Inputs inputs = instrument.note_env(params, controls, rate, *hz);
  std::expected<Profiles, EvalError> result{std::in_place};
  modal::ModalProfile& m = result->first;
  vorn_dsp::ice::StringProfile& s = result->second;
  constexpr double forever = std::numeric_limits<double>::infinity();
  for (modal::ModeSlot& slot : m.modes) slot = modal::ModeSlot{1.0, 1.0, 0.0, forever, 0.0, 0.0, 0.0f, 0, 0};

  for (std::size_t k = 0; k < 3; ++k) {
    const StringPlan& plan = strings[k];
    EVAL(ratio, plan.ratio);
    EVAL(detune, plan.detune);
    EVAL(level, plan.level);
    EVAL(saw, plan.saw);
    m.modes[2 * k].ratio = m.modes[2 * k + 1].ratio = ratio;
    m.modes[2 * k].detune = m.modes[2 * k + 1].detune = detune;
    m.modes[2 * k].waveform = 3;
    m.modes[2 * k + 1].waveform = 2;
    s.strings[k] = vorn_dsp::ice::StringPair{static_cast<float>(level), static_cast<float>(saw)};
  }
  const auto tone = [&](const OscillatorPlan& plan, modal::ModeSlot& slot) -> std::expected<void, EvalError> {
    EVAL(ratio, plan.ratio);
    EVAL(detune, plan.detune);
    slot.ratio = ratio;
    slot.detune = detune;
    slot.waveform = plan.waveform;
    return {};
  };
  if (const auto done = tone(body, m.modes[6]); !done) return std::unexpected(done.error());
  if (const auto done = tone(partial, m.modes[7]); !done) return std::unexpected(done.error());
  EVAL(cutoff_hz, cutoff);
  EVAL(q_value, q);
  if (sweep) {
    inputs[10] = cutoff_hz;  // the sweep's ends may read the evaluated cutoff
    EVAL(from, (*sweep)[0]);
    EVAL(to, (*sweep)[1]);
    EVAL(duration, (*sweep)[2]);
    m.sweep = modal::ModalProfile::Sweep{duration, q_value, static_cast<float>(from), static_cast<float>(to)};
  }
  EVAL(attack, instrument.attack_seconds);
  EVAL(level, envelope);
  EVAL(release, instrument.release_seconds);
  EVAL(body_value, body_level);
  EVAL_INTO(partial_stages, partial_level.evaluate(instrument, inputs, strict, rate));
  EVAL_INTO(thump_filter, noise.filter.evaluate(instrument, inputs, strict, rate));
  EVAL(thump_level, noise.level);
  EVAL_INTO(amp_stages, amp.evaluate(instrument, inputs, strict, rate));
  EVAL(drive_value, drive);
  EVAL(gain_value, gain);
  EVAL_INTO(hs, high_shelf.evaluate(instrument, inputs, strict, rate));
  EVAL_INTO(hp, highpass.evaluate(instrument, inputs, strict, rate));

  // Slot 9 is silent (ratio 0); 10 and 11 are unused.
  for (std::size_t i = 8; i < m.modes.size(); ++i) {
    m.modes[i] = modal::ModeSlot{i == 8 ? 0.0 : 1.0, 1.0, 0.0, forever, 0.0, 0.0, 0.0f, 255, 0};
  }
  m.alive = 0x1ff;
  m.mode_count = m.modes.size();
  m.attack = attack;
  m.level = level;
  m.release = release;
  m.cutoff = cutoff_hz;
  m.q = q_value;
  m.string_loss = 0.0;
  m.ends_at_max_length = false;
  m.parameter_start = parameter_start;

  const auto spec = [](const blocks::FilterValues& f) { return FilterSpec{f.frequency, f.q, f.gain_db}; };
  s.thump = noise.burst;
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

Cost Plan::cost() const {
  std::uint32_t total = 3474;
  if (detune_modulator) total += 8 * 71;
  if (!partial_level.is_single()) total += 45;
  if (sweep) total += 305;
  return Cost{total, "envelope " + price(151) + ", table oscillator " + price(303) + ", modulated detune " + price(71) +
                         ", stages " + price(45) + ", noise " + price(41) + ", biquad " + price(29) + ", lowpass " +
                         price(29) + ", sweep " + price(305) + ", 2x shaper " + price(697) + ", string graph " +
                         price(0)};
}

}  // namespace vorn_instrument::compile::strings
