/*
 * Turns the JSON of a voice's shared parts into plans, then evaluates two of those plans for each
 * note. The readers check shape, order and ranges, register expressions with the compiler and keep
 * the positions it returns, so a plan means nothing without the instrument compiled from the same
 * table. `scope` has to run before `modulated`, because a parameter names its modulator and is
 * resolved to a position in the list that `scope` built. `noise_source` combines the burst and
 * filter readers under a family's rules, and `level` hands its object form to `stages`. The
 * `evaluate` methods later look the positions up with the note's inputs and pass on the first
 * evaluation error.
 */
#include "instrument/src/compile/blocks.h"

#include <cmath>
#include <limits>

#include "base/src/number_text.h"
#include "instrument/src/compile/instrument.h"
#include "base/src/result.h"

// Reads one step of a compile; the first error returns at once.
namespace vorn_instrument::compile::blocks {
namespace {

using R = Range;
using Fail = std::unexpected<DefinitionError>;

// Registers a member that must be present and returns its position in the compiler's parameter
// table, not its value. The range goes along to the compiler with the expression.
Result<std::size_t> required(Compiler& c, const Obj& o, std::string_view key, Range range) {
  VORN_TRY(member, o.req(key));
  return c.param(member, note_inputs, range);
}

// Matches a list against a fixed sequence of type words and returns its elements, so a caller can
// index them by the positions in `order`. Two refusals are kept apart: a word outside `known` is
// reported with the `unknown` text, while a known word in the wrong place is reported with the
// whole expected order.
Result<std::vector<json::Owned>> in_order(Node list, json::Words order, json::Words known, std::string_view unknown,
                                          std::string_view what) {
  VORN_TRY(elements, list.array());
  const std::string order_text = std::string(what) + json::join(order);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const json::Owned& element = elements[i];
    VORN_TRY(object, element.node().map());
    VORN_TRY(type, object.req("type"));
    auto word = type.node().choice(known);
    if (!word) return Fail(unsupported_choice(std::move(word.error()), unknown));
    // The size test comes first so that a surplus element never indexes past `order`. With an
    // order of four, a fifth element of a known type is refused here, at that element.
    if (i >= order.size() || *word != order[i]) {
      return Fail(element.node().error(ErrorKind::Unsupported, order_text));
    }
  }
  // Every element present has matched by now, so a short list can only lack its tail. No single
  // element is at fault, and the error is placed on the list itself.
  if (elements.size() < order.size()) return Fail(list.error(ErrorKind::Unsupported, order_text));
  return elements;
}

}  // namespace

Result<std::vector<json::Owned>> sources_in_order(Node sources, json::Words order) {
  return in_order(sources, order, source_types, "no renderer family compiles this source type yet",
                  "this voice family's sources are, in order: ");
}

// Does for the chain what `sources_in_order` does for the sources, with the chain's own word list;
// a source word such as "fm" is therefore an unknown type here, not a misplaced one.
Result<std::vector<json::Owned>> chain_in_order(Node chain, json::Words order) {
  return in_order(chain, order, chain_types, "no renderer family compiles this chain block yet",
                  "this voice family's chain is, in order: ");
}

// A missing `ends` counts as "release". The other four words are read as valid choices first, so
// that they get the message naming the word instead of a plain choice error.
Result<void> release_end(const Obj& voice) {
  const auto ends = voice.get("ends");
  if (!ends) return {};
  VORN_TRY(word, ends->node().choice({"release", "max_length", "samples", "resonator", "percussion"}));
  if (word != "release") {
    std::string message = "'";
    message.append(word);
    message.append("' is not compiled for this voice family (it ends by release)");
    return Fail(ends->node().error(ErrorKind::Unsupported, std::move(message)));
  }
  return {};
}

// Builds the error without testing anything; the caller decides whether the scope is unwanted. It
// is placed at `scope.path`, which holds the default "$.instrument" until `scope` has read the
// member.
DefinitionError unused_scope(const ScopePlan& scope) {
  return DefinitionError::make(ErrorKind::Unsupported, scope.path,
                               "this voice family reads no instrument-scope modulators");
}

// Reads the instrument's modulators into parallel lists: `plan.names[i]` names the modulator in
// slot i. `names` holds the identifiers already in use, which a modulator may not repeat. Without
// an `instrument` member, or without `modulators` in it, the plan comes back with no names and a
// count of 0, which is not an error.
Result<ScopePlan> scope(const Obj& root, std::span<const expr::Name> names) {
  ScopePlan plan;
  const auto member = root.get("instrument");
  if (!member) return plan;
  VORN_TRY(instrument, member->node().object({"modulators"}));
  plan.path = instrument.path();
  const auto list_member = instrument.get("modulators");
  if (!list_member) return plan;
  const Node list = list_member->node();
  VORN_TRY(modulators, list.array());
  // Has to precede the loop, which writes one slot per element: with at most two elements, the
  // slot index stays at 0 or 1.
  if (modulators.size() > max_modulators) {
    return Fail(list.error(ErrorKind::TooManyControls, vorn_base::format_u64(modulators.size()) +
                                                           " modulators; an instrument scope holds at most " +
                                                           vorn_base::format_u64(max_modulators)));
  }
  for (const json::Owned& element : modulators) {
    VORN_TRY(modulator, element.node().object({"name", "lfos"}));
    VORN_TRY(name_member, modulator.req("name"));
    VORN_TRY(name, ident(name_member, "modulator name", 24));
    // Each loop stops once `taken` is set, so a later comparison can't overwrite an earlier hit.
    // The last loop looks at the modulators read so far, which makes the second of two equal names
    // the one that is refused.
    bool taken = expr::reserved(name);
    for (std::size_t i = 0; !taken && i < names.size(); ++i) taken = names[i].name == name;
    for (std::size_t i = 0; !taken && i < plan.names.size(); ++i) taken = plan.names[i] == name;
    if (taken) {
      return Fail(name_member.node().error(ErrorKind::Duplicate,
                                           "'" + name + "' is already a built-in, macro, value or modulator name"));
    }
    VORN_TRY(lfos_member, modulator.req("lfos"));
    VORN_TRY(lfos, lfos_member.node().array());
    // At least one LFO is needed, and the upper bound keeps the writes to `slot.terms` below
    // within `max_lfos`.
    if (lfos.empty() || lfos.size() > max_lfos) {
      return Fail(lfos_member.node().error(ErrorKind::Range,
                                           "a modulator sums 1 to " + vorn_base::format_u64(max_lfos) + " LFOs"));
    }
    // `count` still excludes this modulator, so it is the index of the next free slot.
    vorn_dsp::scope::Modulator& slot = plan.modulators.modulators[plan.modulators.count];
    for (std::size_t i = 0; i < lfos.size(); ++i) {
      VORN_TRY(lfo, lfos[i].node().object({"shape", "rate", "depth"}));
      // `shape` is optional and is checked without being stored, since sine is the one shape
      // accepted.
      if (const auto shape = lfo.get("shape")) {
        auto word = shape->node().choice({"sine"});
        if (!word) return Fail(unsupported_choice(std::move(word.error()), "instrument LFOs are sines"));
      }
      VORN_TRY(rate_member, lfo.req("rate"));
      VORN_TRY(rate, number_in(rate_member, 0.001, 40.0));
      VORN_TRY(depth_member, lfo.req("depth"));
      // Depth may be negative, which is why `swing` sums absolute values.
      VORN_TRY(depth, number_in(depth_member, -2400.0, 2400.0));
      slot.terms[i] = vorn_dsp::scope::Term{static_cast<float>(rate), static_cast<float>(depth)};
    }
    slot.term_count = static_cast<std::uint32_t>(lfos.size());
    // The name and the count are added together, after the slot is filled, so positions in `names`
    // and in the slots stay equal. The move comes last because the duplicate check and its message
    // still need `name`.
    plan.names.push_back(std::move(name));
    plan.modulators.count += 1;
  }
  return plan;
}

// Depths of -30 and 20 give a swing of 50, the bound reached if both LFOs peak in the same
// direction. A position at or past `count` yields 0, just like no modulator.
double ScopePlan::swing(std::optional<std::uint8_t> modulator) const noexcept {
  if (!modulator || *modulator >= modulators.count) return 0.0;
  const vorn_dsp::scope::Modulator& m = modulators.modulators[*modulator];
  double sum = 0.0;
  for (std::size_t i = 0; i < m.term_count && i < m.terms.size(); ++i) {
    sum += std::fabs(static_cast<double>(m.terms[i].depth));
  }
  return sum;
}

// Accepts a bare parameter or an object with `base` and an optional `mod`. Both forms without a
// modulator give the same plan, so callers need not know which one was written.
Result<ModulatedParam> modulated(Compiler& compiler, Node node, const ScopePlan& scope, Range range) {
  if (!vorn_base::json::is_object(node.value())) {
    VORN_TRY(base, compiler.param(node, note_inputs, range));
    return ModulatedParam{base, std::nullopt};
  }
  VORN_TRY(object, node.object({"base", "mod"}));
  VORN_TRY(base, required(compiler, object, "base", range));
  const auto mod = object.get("mod");
  if (!mod) return ModulatedParam{base, std::nullopt};
  VORN_TRY(name, mod->node().str());
  for (std::size_t i = 0; i < scope.names.size(); ++i) {
    // The cast to eight bits loses nothing, as `scope` admits at most `max_modulators` (2) names.
    // The position is also the slot index that `swing` takes.
    if (scope.names[i] == name) return ModulatedParam{base, static_cast<std::uint8_t>(i)};
  }
  const std::string declared = scope.names.empty() ? std::string("none") : json::join(scope.names);
  return Fail(mod->node().error(ErrorKind::UnknownIdentifier, "no instrument modulator named '" + std::string(name) +
                                                                  "' (declared: " + declared + ")"));
}

// Counterpart of `modulated` for parameters that can't follow a modulator: the object form is
// caught before the compiler sees it, so the author reads the caller's `refusal`.
Result<std::size_t> unmodulated(Compiler& compiler, Node node, Range range, std::string_view refusal) {
  if (vorn_base::json::is_object(node.value())) return Fail(node.error(ErrorKind::Unsupported, std::string(refusal)));
  return compiler.param(node, note_inputs, range);
}

Result<std::size_t> gain(Compiler& compiler, Node block) {
  VORN_TRY(object, block.object({"type", "value"}));
  return required(compiler, object, "value", R::fixed(0.0, 4.0));
}

// `range` bounds the single form alone; the staged form uses the fixed ranges in `stages`. Leaving
// `stage_count` at 0 is what marks the plan as a single level.
Result<LevelPlan> level(Compiler& compiler, Node node, Range range) {
  if (!vorn_base::json::is_object(node.value())) {
    VORN_TRY(single, compiler.param(node, note_inputs, range));
    LevelPlan plan;
    plan.from = single;
    return plan;
  }
  VORN_TRY(object, node.object({"from", "stages"}));
  return stages(compiler, object);
}

// Reads a start level and its stages from an object that the caller has already opened. Whether
// the ends increase can't be checked here, since they are expressions whose values depend on the
// note; `LevelPlan::evaluate` checks that.
Result<LevelPlan> stages(Compiler& compiler, const Obj& object) {
  constexpr Range level_range = R::fixed(0.000001, 4.0);
  constexpr Range seconds = R::fixed(0.0001, 60.0);
  LevelPlan plan;
  VORN_TRY(from, required(compiler, object, "from", level_range));
  plan.from = from;
  VORN_TRY(list_member, object.req("stages"));
  VORN_TRY(list, list_member.node().array());
  // An empty list is refused because a stage count of 0 would make the plan read as a single
  // level. The upper bound protects the fixed array in `LevelPlan`.
  if (list.empty() || list.size() > max_level_stages) {
    return Fail(list_member.node().error(
        ErrorKind::Range, "1 to " + vorn_base::format_u64(max_level_stages) + " stages are required"));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    VORN_TRY(stage, list[i].node().object({"to", "end", "over"}));
    VORN_TRY(to, required(compiler, stage, "to", level_range));
    VORN_TRY(end, required(compiler, stage, "end", seconds));
    LevelStage& out = plan.stages[i];
    out.to = to;
    out.end = end;
    // A missing `over` stays empty, and evaluation then uses the time between the previous end and
    // this one.
    if (const auto over = stage.get("over")) {
      VORN_TRY(param, compiler.param(*over, note_inputs, seconds));
      out.over = param;
    }
  }
  plan.stage_count = list.size();
  return plan;
}

// The curve and the oversampling factor are checked against what the family prepares and then
// dropped; only the drive varies, so its position is the whole result.
Result<std::size_t> shaper(Compiler& compiler, Node block, std::string_view curve) {
  VORN_TRY(object, block.object({"type", "curve", "oversample", "drive"}));
  VORN_TRY(curve_member, object.req("curve"));
  VORN_TRY(word, curve_member.node().choice({"rhodes", "tape", "pickup"}));
  if (word != curve) {
    return Fail(curve_member.node().error(ErrorKind::Unsupported,
                                          "this voice family prepares the '" + std::string(curve) + "' curve"));
  }
  if (const auto oversample = object.get("oversample")) {
    VORN_TRY(factor, oversample->node().integer(1, 8));
    // Integers from 1 to 8 are well formed, but any except 2 is refused as unsupported. Leaving
    // the member out is accepted.
    if (factor != 2) return Fail(oversample->node().error(ErrorKind::Unsupported, "only 2x oversampling is compiled"));
  }
  return required(compiler, object, "drive", R::fixed(0.0, 4.0));
}

// The kind decides which members are read: "highpass" and "lowpass" call their frequency `cutoff`,
// the others `frequency`, and kinds ending in "_shelf" also require `gain_db`. `kind` must already
// be validated, as no word is refused here.
Result<FilterPlan> filter_in(Compiler& compiler, Node block, std::string_view kind, Range frequency) {
  const bool shelf = kind.ends_with("_shelf");
  const std::string_view key = kind == "highpass" || kind == "lowpass" ? "cutoff" : "frequency";
  auto read = shelf ? block.object({"type", "frequency", "q", "gain_db"}) : block.object({"type", key, "q"});
  if (!read) return Fail(std::move(read.error()));
  const Obj& object = *read;
  FilterPlan plan;
  VORN_TRY(hz, required(compiler, object, key, frequency));
  plan.frequency = hz;
  // `q` may be left out and is then registered with the value 0.707.
  VORN_TRY(q, compiler.opt_param(object, "q", note_inputs, 0.707, R::fixed(0.0001, 40.0)));
  plan.q = q;
  if (shelf) {
    VORN_TRY(gain_db, required(compiler, object, "gain_db", R::fixed(-40.0, 40.0)));
    plan.gain_db = gain_db;
  } else {
    // Filters without a gain still get a table entry, a constant 0 dB. `FilterPlan::evaluate` can
    // then read three positions for every kind; a position left at its initial 0 would point at
    // some other parameter.
    plan.gain_db = compiler.constant(object.member_path("gain_db"), R::fixed(-40.0, 40.0), 0.0);
  }
  return plan;
}

namespace {

// A seed written as an integer within the signed 32-bit range.
Result<std::uint32_t> seed_of(Node node) {
  const auto read = vorn_base::json::as_i64(node.value());
  if (!read) return Fail(node.error(ErrorKind::Type, "expected an integer seed"));
  const std::int64_t seed = *read;
  if (seed < std::numeric_limits<std::int32_t>::min() || seed > std::numeric_limits<std::int32_t>::max()) {
    return Fail(node.error(ErrorKind::Range, vorn_base::format_i64(seed) + " is outside the 32-bit seed range"));
  }
  // The value goes through the signed type and keeps its 32-bit pattern, so a seed of -1 becomes
  // 4294967295.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(seed));
}

// Reads the burst as plain numbers, fixed at compile time, unlike the filter and level beside it,
// which are parameters. `origin` is the family's noise origin and must agree with the form of
// `random`.
Result<vorn_dsp::blocks::NoiseBurst> burst_of(Node node, std::string_view origin) {
  using vorn_dsp::blocks::Fade;
  using vorn_dsp::blocks::Random;
  vorn_dsp::blocks::NoiseBurst burst;
  VORN_TRY(object, node.object({"seconds", "round", "fade", "random"}));
  VORN_TRY(seconds_member, object.req("seconds"));
  VORN_TRY(seconds, number_in(seconds_member, 0.0001, 1.0));
  burst.seconds = seconds;
  if (const auto round = object.get("round")) {
    VORN_TRY(word, round->node().choice({"floor", "ceil"}));
    burst.ceil = word == "ceil";
  }
  VORN_TRY(fade_member, object.req("fade"));
  VORN_TRY(fade, fade_member.node().object({"power", "decay"}));
  const auto power = fade.get("power");
  const auto decay = fade.get("decay");
  // Equal presence means that both or neither were given, and each is refused: exactly one of the
  // two defines the fade.
  if (power.has_value() == decay.has_value()) {
    return Fail(fade_member.node().error(ErrorKind::Type, R"(expected { "power": number } or { "decay": seconds })"));
  }
  if (power) {
    VORN_TRY(p, number_in(*power, 0.0, 16.0));
    burst.fade = Fade::power(p);
  } else {
    VORN_TRY(tau, number_in(*decay, 0.00001, 10.0));
    burst.fade = Fade::decay(tau);
  }
  VORN_TRY(random_member, object.req("random"));
  const Node random = random_member.node();
  if (vorn_base::json::is_object(random.value())) {
    VORN_TRY(seeded, random.object({"seed"}));
    VORN_TRY(seed_member, seeded.req("seed"));
    VORN_TRY(seed, seed_of(seed_member));
    burst.random = Random::seeded(seed);
  } else if (vorn_base::json::as_str(random.value())) {
    VORN_TRY(word, random.choice({"host"}));
    (void)word;
    burst.random = Random::host();
  } else {
    return Fail(random.error(ErrorKind::Type, R"(expected "host" or { "seed": integer })"));
  }
  const bool host = burst.random.kind == Random::Kind::Host;
  // Both mismatches are checked separately, so that each message can show the form to write. Any
  // origin other than "host" calls for a seed.
  if (!host && origin == "host") {
    return Fail(random.error(ErrorKind::Unsupported, R"(this family's noise comes from the host: write "host")"));
  }
  if (host && origin != "host") {
    return Fail(random.error(ErrorKind::Unsupported, R"(this family's noise is seeded: write { "seed": integer })"));
  }
  return burst;
}

}  // namespace

// Reads one noise source under the family's `rules`. `release_start` says whether this source may
// choose its start; if not, `start` is refused even when it says "onset".
Result<NoisePlan> noise_source(Compiler& compiler, Node source, const NoiseRules& rules, bool release_start) {
  NoisePlan plan;
  VORN_TRY(object, source.object({"type", "enabled", "burst", "filter", "level", "start"}));
  if (const auto start = object.get("start")) {
    if (!release_start) {
      return Fail(start->node().error(ErrorKind::Unsupported,
                                      "only a tine voice's damper (its second noise source) starts at the release"));
    }
    VORN_TRY(word, start->node().choice({"onset", "release"}));
    plan.at_release = word == "release";
  }
  // Where the switch isn't allowed, `plan.enabled` stays empty, meaning the noise always plays.
  // Where it is allowed, the position is always set, with 1 as the default when the member is
  // missing.
  if (!rules.enabled_allowed) {
    if (const auto enabled = object.get("enabled")) {
      return Fail(enabled->node().error(ErrorKind::Unsupported,
                                        "this voice family always plays its noise source (set its level instead)"));
    }
  } else {
    VORN_TRY(enabled, compiler.opt_param(object, "enabled", note_inputs, 1.0, R::fixed(0.0, 1.0)));
    plan.enabled = enabled;
  }
  VORN_TRY(burst_member, object.req("burst"));
  VORN_TRY(burst, burst_of(burst_member, rules.origin));
  plan.burst = burst;
  VORN_TRY(filter_member, object.req("filter"));
  // The filter is opened twice: here loosely, just to learn its type, then in `filter_in` with the
  // member list that fits that type.
  VORN_TRY(filter, filter_member.node().map());
  VORN_TRY(type, filter.req("type"));
  auto kind = type.node().choice(rules.filter_kinds);
  if (!kind) return Fail(unsupported_choice(std::move(kind.error()), "this family's noise filter has a fixed kind"));
  VORN_TRY(filter_plan, filter_in(compiler, filter_member, *kind, rules.frequency));
  plan.filter = filter_plan;
  VORN_TRY(level_param, required(compiler, object, "level", R::fixed(0.0, 4.0)));
  plan.level = level_param;
  return plan;
}

// Evaluates frequency, q and gain in that order and returns the first error, so a caller never
// receives a partly filled set of values.
std::expected<FilterValues, EvalError> FilterPlan::evaluate(const CompiledInstrument& instrument,
                                                            const expr::Inputs& inputs, bool strict,
                                                            double rate) const noexcept {
  const auto hz = instrument.eval(frequency, inputs, strict, rate);
  if (!hz) return std::unexpected(hz.error());
  const auto q_value = instrument.eval(q, inputs, strict, rate);
  if (!q_value) return std::unexpected(q_value.error());
  const auto gain_value = instrument.eval(gain_db, inputs, strict, rate);
  if (!gain_value) return std::unexpected(gain_value.error());
  return FilterValues{*hz, *q_value, *gain_value};
}

// Turns the plan into concrete stages for one note. `strict` decides what happens to ends that
// don't increase: an error when set, a small correction otherwise.
std::expected<vorn_dsp::blocks::Stages, EvalError> LevelPlan::evaluate(const CompiledInstrument& instrument,
                                                                        const expr::Inputs& inputs, bool strict,
                                                                        double rate) const noexcept {
  vorn_dsp::blocks::Stages out;
  const auto start = instrument.eval(from, inputs, strict, rate);
  if (!start) return std::unexpected(start.error());
  out.from = static_cast<float>(*start);
  // A constant level becomes one stage whose target equals its start, so code that reads the
  // result needs no separate case. Its end and duration of 1 second don't change the level.
  if (is_single()) {
    out.count = 1;
    out.to[0] = out.from;
    out.end[0] = 1.0;
    out.over[0] = 1.0;
    return out;
  }
  double previous = 0.0;
  for (std::size_t i = 0; i < stage_count; ++i) {
    const LevelStage& stage = stages[i];
    const auto end_value = instrument.eval(stage.end, inputs, strict, rate);
    if (!end_value) return std::unexpected(end_value.error());
    double end = *end_value;
    // Written as a negated comparison so that a NaN end is caught too. With ends of 0.5 and 0.3,
    // strict evaluation fails at the second stage, while the lenient one moves it to 0.5001.
    if (!(end > previous)) {
      if (strict) return std::unexpected(EvalError::check(stage.end, "stage ends must increase (each after the one before)"));
      end = previous + 0.0001;
    }
    const auto to = instrument.eval(stage.to, inputs, strict, rate);
    if (!to) return std::unexpected(to.error());
    // The default duration fills the gap since the previous end, after any correction: ends of 0.1
    // and 0.6 give durations of 0.1 and 0.5 seconds.
    double over = end - previous;
    if (stage.over) {
      const auto given = instrument.eval(*stage.over, inputs, strict, rate);
      if (!given) return std::unexpected(given.error());
      over = *given;
    }
    out.end[i] = end;
    out.to[i] = static_cast<float>(*to);
    out.over[i] = over;
    // Stores the corrected end, not the one evaluated, so the following stage is compared with the
    // time really used and the ends keep increasing.
    previous = end;
  }
  out.count = stage_count;
  return out;
}

}  // namespace vorn_instrument::compile::blocks
