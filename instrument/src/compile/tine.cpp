/*
 * Compiles a tine voice definition into a Plan and evaluates that Plan for one note. `plan` first
 * works out from the source types whether a tonebar and a damper are there, then compiles sources,
 * chain and output envelope in turn, keeping the indices that the Compiler returns. Plan::evaluate
 * turns the indices into a TineProfile and also tests the rules that need real numbers, such as a
 * delay time together with its modulator's swing. The optional parts of the Plan decide which
 * parameters are evaluated at all, and Plan::cost adds their prices to a fixed base.
 */
#include "instrument/src/compile/tine.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/voice_filters.h"
#include "base/src/result.h"

namespace vorn_instrument::compile::tine {
namespace {

using R = Range;
using Fail = std::unexpected<DefinitionError>;

constexpr Range ratio_range = R::fixed(0.000001, 64.0);
constexpr Range level_range = R::fixed(0.000001, 4.0);
constexpr Range filter_hz = R::fixed(0.0, 100000.0);
// Zero is allowed for each term on its own; evaluate requires the sum of the two to be above it.
constexpr Range end_range = R::fixed(0.0, 10.0);

constexpr std::string_view long_sources =
    "this voice family's sources are, in order: fm, oscillator (tone), oscillator (bell), optional oscillator "
    "(tonebar), noise (hammer), optional noise with \"start\": \"release\" (damper)";

// For members without a default: a missing key is returned as an error, and the expression may
// read only the note inputs.
Result<std::size_t> required(Compiler& c, const Obj& o, std::string_view key, Range range) {
  VORN_TRY(member, o.req(key));
  return c.param(member, note_inputs, range);
}

// A missing type becomes an empty view, which equals none of the names `plan` compares with. Such
// a list is then refused as a whole instead of failing here.
std::string_view type_of(const json::Owned& element) {
  return vorn_base::json::find_str(element.value(), "type").value_or(std::string_view{});
}

// The index end: one or two terms added to the onset.
Result<std::array<std::size_t, 2>> index_end(Compiler& c, Node end) {
  // A bare value is the one-term form. The second term becomes a constant 0, so evaluate can read
  // two indices without knowing which form was written.
  if (!vorn_base::json::is_array(end.value())) {
    VORN_TRY(first, c.param(end, note_inputs, end_range));
    return std::array<std::size_t, 2>{first, c.constant(std::string(end.path()), end_range, 0.0)};
  }
  VORN_TRY(terms, end.array());
  // Checked before the elements are touched, since an empty array has no terms[0] and a third term
  // would have no place in the result.
  if (terms.empty() || terms.size() > 2) {
    return Fail(end.error(ErrorKind::Range, "the index end is one or two terms added to the onset"));
  }
  VORN_TRY(first, c.param(terms[0], note_inputs, end_range));
  // Same padding as for a bare value: [0.3] and 0.3 both compile to the terms 0.3 and 0.
  if (terms.size() == 1) return std::array<std::size_t, 2>{first, c.constant(std::string(end.path()), end_range, 0.0)};
  VORN_TRY(second, c.param(terms[1], note_inputs, end_range));
  return std::array<std::size_t, 2>{first, second};
}

// Needs the hammer's burst, so the hammer has to be compiled first. The result carries only the
// filter and the level, because the burst is the hammer's own.
Result<Damper> damper_of(Compiler& c, const json::Owned& source, const vorn_dsp::blocks::NoiseBurst& hammer) {
  VORN_TRY(noise, blocks::noise_source(c, source, blocks::tine_noise, true));
  if (!noise.at_release) {
    return Fail(source.node().error(ErrorKind::Unsupported,
                                    "a tine voice's second noise source is its damper: write \"start\": \"release\""));
  }
  // The profile receives one burst, the hammer's. A damper with a different one would lose it
  // without notice, so the mismatch is an error.
  if (!(noise.burst == hammer)) {
    return Fail(source.node().error(ErrorKind::Unsupported, "the damper replays the hammer's burst: give it the same burst"));
  }
  return Damper{noise.filter, noise.level};
}

// "sweep" is on the list of accepted keys only so that it can be refused with a message of its
// own; filter_in then reads the same block for the actual filter.
Result<blocks::FilterPlan> lowpass_of(Compiler& c, Node block) {
  VORN_TRY(object, block.object({"type", "cutoff", "q", "sweep"}));
  if (const auto sweep = object.get("sweep")) {
    return Fail(sweep->node().error(ErrorKind::Unsupported, "the tine lowpass does not sweep"));
  }
  return blocks::filter_in(c, block, "lowpass", filter_hz);
}

}  // namespace

// Used for the tone, the bell and the tonebar. The waveform word is checked but not stored, as a
// single table is accepted and Oscillator has no field for it. The level may have stages.
Result<Oscillator> oscillator(Compiler& compiler, Node source) {
  VORN_TRY(object, source.object({"type", "waveform", "ratio", "level"}));
  if (const auto waveform = object.get("waveform")) {
    auto word = waveform->node().choice({"sine_table"});
    if (!word) return Fail(unsupported_choice(std::move(word.error()), "tine oscillators read the family's sine table"));
  }
  Oscillator out;
  VORN_TRY(ratio, compiler.opt_param(object, "ratio", note_inputs, 1.0, ratio_range));
  out.ratio = ratio;
  VORN_TRY(level_member, object.req("level"));
  VORN_TRY(level, blocks::level(compiler, level_member, level_range));
  out.level = level;
  return out;
}

// Handles two curves with different members: 'rhodes' takes a drive, while 'pickup' adds an
// offset, a reed and an output. The object accepts the keys of both, and the code below sorts out
// which ones belong.
Result<Shaper> shaper(Compiler& compiler, Node block) {
  VORN_TRY(object, block.object({"type", "curve", "oversample", "drive", "offset", "reed", "output"}));
  VORN_TRY(curve_member, object.req("curve"));
  VORN_TRY(curve, curve_member.node().choice({"rhodes", "tape", "pickup"}));
  // 'tape' is a curve the strings family uses. Listing it among the choices lets it fail with a
  // reason that fits this family rather than as an unknown word.
  if (curve == "tape") {
    return Fail(curve_member.node().error(ErrorKind::Unsupported, "a tine voice's shaper is the 'rhodes' curve or the 'pickup'"));
  }
  Shaper out;
  out.pickup = curve == "pickup";
  if (!out.pickup) {
    // Without this loop a 'rhodes' shaper could carry pickup members that have no effect; the
    // first one found is named in the error.
    for (const std::string_view key : {"offset", "reed", "output"}) {
      if (const auto member = object.get(key)) {
        return Fail(member->node().error(ErrorKind::Unsupported, "'" + std::string(key) + "' belongs to the 'pickup' curve"));
      }
    }
  }
  if (const auto oversample = object.get("oversample")) {
    VORN_TRY(factor, oversample->node().integer(1, 8));
    // Factors from 1 to 8 parse, but only 2 passes. Leaving the member out is accepted too and
    // changes nothing in the Shaper.
    if (factor != 2) return Fail(oversample->node().error(ErrorKind::Unsupported, "only 2x oversampling is compiled"));
  }
  VORN_TRY(drive, required(compiler, object, "drive", R::fixed(0.0, 4.0)));
  out.drive = drive;
  // For the other curve, offset and reed stay 0 without having been compiled, so evaluate must
  // look at `pickup` before it uses them as indices.
  if (out.pickup) {
    VORN_TRY(offset, required(compiler, object, "offset", R::fixed(0.15, 3.0)));
    VORN_TRY(reed, compiler.opt_param(object, "reed", note_inputs, 0.0, R::fixed(0.0, 1.0)));
    out.offset = offset;
    out.reed = reed;
    if (const auto output = object.get("output")) {
      VORN_TRY(word, output->node().choice({"flux", "emf"}));
      // When "output" is absent, `emf` stays false, which evaluate turns into the flux pickup.
      out.emf = word == "emf";
    }
  }
  return out;
}

// The position of a source depends on the optional ones before it, so the shape of the list is
// settled before anything in it is compiled. After that each element can be reached by a computed
// index.
Result<Plan> plan(Compiler& compiler, const Obj& voice, const blocks::ScopePlan& modulators) {
  Plan out;
  VORN_TRY(sources_member, voice.req("sources"));
  const Node sources_node = sources_member.node();
  VORN_TRY(sources, sources_node.array());
  const std::size_t n = sources.size();
  std::vector<std::string_view> types;
  types.reserve(n);
  for (const json::Owned& s : sources) types.push_back(type_of(s));
  // An oscillator in fourth place can only be the tonebar. It moves the sources after it by one,
  // and t is that shift.
  const std::size_t t = n > 3 && types[3] == "oscillator" ? 1 : 0;
  const std::size_t hammer_at = 3 + t;
  // The length test comes first and guards the indexing after it. Plain fm, oscillator,
  // oscillator, noise has n = 4 and t = 0, with the hammer at 3. With tonebar and damper n = 6 and
  // t = 1, the hammer is at 4 and the damper at 5. Four sources ending in an oscillator give t = 1
  // and need at least five, so they are refused.
  const bool accepted = (n == 4 + t || n == 5 + t) && types[0] == "fm" && types[1] == "oscillator" &&
                        types[2] == "oscillator" && types[hammer_at] == "noise" &&
                        (n == 4 + t || types[n - 1] == "noise");
  if (!accepted) {
    // A list of four is handed to sources_in_order for the sake of its error, which returns from
    // here. If it has no complaint, the general message below is used.
    if (n == 4) {
      VORN_TRY(checked, blocks::sources_in_order(sources_node, blocks::tine_sources));
      (void)checked;
    }
    return Fail(sources_node.error(ErrorKind::Unsupported, std::string(long_sources)));
  }

  // The fm pair.
  VORN_TRY(fm, sources[0].node().object({"type", "ratio", "level", "modulator"}));
  VORN_TRY(carrier_ratio, compiler.opt_param(fm, "ratio", note_inputs, 1.0, ratio_range));
  out.carrier_ratio = carrier_ratio;
  VORN_TRY(carrier_level_member, fm.req("level"));
  VORN_TRY(carrier_level, blocks::level(compiler, carrier_level_member, level_range));
  out.carrier_level = carrier_level;
  VORN_TRY(modulator_member, fm.req("modulator"));
  VORN_TRY(modulator, modulator_member.node().object({"ratio", "index"}));
  VORN_TRY(modulator_ratio, required(compiler, modulator, "ratio", ratio_range));
  out.modulator_ratio = modulator_ratio;
  VORN_TRY(index_member, modulator.req("index"));
  VORN_TRY(index, index_member.node().object({"from", "to", "end"}));
  // Both ends of the index stay above 0, and neither has a default.
  VORN_TRY(index_from, required(compiler, index, "from", R::fixed(0.000001, 1000000.0)));
  VORN_TRY(index_to, required(compiler, index, "to", R::fixed(0.000001, 1000000.0)));
  out.index_from = index_from;
  out.index_to = index_to;
  VORN_TRY(end_member, index.req("end"));
  // The two terms remain separate indices; they are first added together in evaluate.
  VORN_TRY(end, index_end(compiler, end_member));
  out.index_end = end;

  VORN_TRY(tone, oscillator(compiler, sources[1]));
  out.tone = tone;
  VORN_TRY(bell, oscillator(compiler, sources[2]));
  out.bell = bell;

  VORN_TRY(hammer, blocks::noise_source(compiler, sources[hammer_at], blocks::tine_noise, true));
  // The flag is tested here because noise_source can also report a source that starts at the
  // release, and that place belongs to the damper.
  if (hammer.at_release) {
    return Fail(sources[hammer_at].node().error(ErrorKind::Unsupported,
                                                "the hammer (the first noise source) starts at the onset; a damper follows it"));
  }
  out.hammer = hammer;
  if (t == 1) {
    VORN_TRY(tonebar, oscillator(compiler, sources[3]));
    out.tonebar = tonebar;
  }
  // One source more than the hammer needs means a damper, which is the last element. The hammer
  // must already be stored, since its burst is compared.
  if (n == 5 + t) {
    VORN_TRY(damper, damper_of(compiler, sources[n - 1], out.hammer.burst));
    out.damper = damper;
  }

  // The chain.
  VORN_TRY(chain_member, voice.req("chain"));
  // The fixed positions 0 to 7 below depend on this call having accepted the blocks in the
  // family's order.
  VORN_TRY(chain, blocks::chain_in_order(chain_member, blocks::tine_chain));
  VORN_TRY(shape, shaper(compiler, chain[0]));
  out.shaper = shape;
  VORN_TRY(highpass, blocks::filter_in(compiler, chain[1], "highpass", filter_hz));
  out.highpass = highpass;
  VORN_TRY(gain, blocks::gain(compiler, chain[2]));
  out.gain = gain;
  VORN_TRY(low_shelf, blocks::filter_in(compiler, chain[3], "low_shelf", filter_hz));
  out.low_shelf = low_shelf;
  VORN_TRY(high_shelf, blocks::filter_in(compiler, chain[4], "high_shelf", filter_hz));
  out.high_shelf = high_shelf;
  VORN_TRY(lowpass, lowpass_of(compiler, chain[5]));
  out.lowpass = lowpass;
  VORN_TRY(delay, chain[6].node().object({"type", "time", "mix"}));
  VORN_TRY(time_member, delay.req("time"));
  // This range bounds the base value alone. The modulator's swing comes on top, so evaluate tests
  // the sum; the pan position below works the same way.
  VORN_TRY(time, blocks::modulated(compiler, time_member, modulators, R::fixed(0.0, 0.05)));
  out.delay_time = time;
  VORN_TRY(mix, required(compiler, delay, "mix", R::fixed(0.0, 4.0)));
  out.delay_mix = mix;
  VORN_TRY(pan_block, chain[7].node().object({"type", "position"}));
  VORN_TRY(position_member, pan_block.req("position"));
  VORN_TRY(position, blocks::modulated(compiler, position_member, modulators, R::fixed(-1.0, 1.0)));
  out.pan = position;

  // The exponential output envelope.
  VORN_TRY(envelope_member, voice.req("envelope"));
  VORN_TRY(envelope, envelope_member.node().object({"curve", "level", "release_scale", "lift"}));
  // No default is compiled for this member or for the lift. An empty index tells evaluate to leave
  // the release unscaled or the lift at 0.
  if (const auto scale = envelope.get("release_scale")) {
    VORN_TRY(p, compiler.param(*scale, note_inputs, R::fixed(0.05, 20.0)));
    out.release_scale = p;
  }
  if (const auto lift = envelope.get("lift")) {
    VORN_TRY(p, compiler.param(*lift, note_inputs, R::fixed(0.0, 1.0)));
    out.lift = p;
  }
  VORN_TRY(curve_member, envelope.req("curve"));
  VORN_TRY(curve, curve_member.node().choice({"linear", "exponential"}));
  // "linear" is a known choice that is turned down here, so the author of a definition reads why
  // it does not suit this voice.
  if (curve == "linear") {
    return Fail(curve_member.node().error(ErrorKind::Unsupported, "the tine voice's output envelope is exponential"));
  }
  VORN_TRY(level_member, envelope.req("level"));
  // The level ends up as one plain index, with no modulator to store beside it.
  VORN_TRY(level, blocks::unmodulated(compiler, level_member, level_range, "the envelope level is not modulated"));
  out.envelope = level;

  if (auto ends = blocks::release_end(voice); !ends) return Fail(std::move(ends.error()));
  // Only a failure matters here. The Plan has no field for the value, unlike the strings family,
  // which stores it.
  VORN_TRY(admission, parameter_start(voice, false));
  (void)admission;
  out.modulators = modulators;
  return out;
}

// The values bound by a rule across several parameters are evaluated and tested first, then the
// rest, and most of the profile is written at the end. A failure at any point returns an error in
// place of the profile.
std::expected<vorn_dsp::rhodes::TineProfile, EvalError> Plan::evaluate(const CompiledInstrument& instrument,
                                                                       const vorn_dsp::VoiceParams& params,
                                                                       const ControlValues& controls, bool strict,
                                                                       double rate) const noexcept {
  using vorn_dsp::rhodes::FilterSpec;
  const auto hz = family_note_hz(params, rate);
  if (!hz) return std::unexpected(hz.error());
  const expr::Inputs inputs = instrument.note_env(params, controls, rate, *hz);
  const auto eval = [&](std::size_t param) { return instrument.eval(param, inputs, strict, rate); };
  // A broken rule fails a probe by name; a note that breaks it while playing is refused.
  const auto refuse = [strict](std::size_t param, std::string_view message) {
    return strict ? EvalError::check(param, message) : EvalError::inputs(vorn_dsp::Error::InvalidParameter);
  };
  vorn_dsp::rhodes::TineProfile p;

  VORN_TRY(end1, eval(index_end[0]));
  VORN_TRY(end2, eval(index_end[1]));
  // Each term may be 0 within its own range, so 0 + 0 gets past the compiler and is caught only
  // here. Writing the test as a negation also refuses a sum that is not a number.
  if (!(end1 + end2 > 0.0)) return std::unexpected(EvalError::check(index_end[0], "the index sweep must end after the onset"));
  VORN_TRY(time, eval(delay_time.base));
  // Narrowed before the test because the profile stores a float: the number compared is then the
  // one that will be played, with its rounding included.
  const float time32 = static_cast<float>(time);
  // A base that is within range can still fail: 0.045 s with a swing of 0.01 reaches 0.055.
  if (!(static_cast<double>(time32) + modulators.swing(delay_time.modulator) <= vorn_dsp::rhodes::max_delay_seconds)) {
    return std::unexpected(refuse(delay_time.base, "the delay time plus its modulator's depth must stay within 0.05 s"));
  }
  VORN_TRY(position, eval(pan.base));
  const float position32 = static_cast<float>(position);
  // The absolute value covers both sides with one test. A position of -0.8 with a swing of 0.3
  // would reach -1.1 and is refused.
  if (!(std::fabs(static_cast<double>(position32)) + modulators.swing(pan.modulator) <= 1.0)) {
    return std::unexpected(refuse(pan.base, "the pan position plus its modulator's depth must stay within -1..1"));
  }
  VORN_TRY(attack, eval(instrument.attack_seconds));
  if (!(attack > 0.0)) {
    return std::unexpected(refuse(instrument.attack_seconds, "an exponential envelope needs an attack above 0"));
  }
  VORN_TRY(release_heard, eval(instrument.release_seconds));
  double release = release_heard;
  if (release_scale) {
    VORN_TRY(scale, eval(*release_scale));
    // The scale applies to this voice's profile only; the instrument's own release parameter is
    // left as it was. A release of 0.5 with a scale of 2 is stored as 1.0.
    release *= scale;
  }
  // The pickup indices mean something only when this flag is set, so they must not be evaluated
  // outside this branch.
  if (shaper.pickup) {
    VORN_TRY(offset, eval(shaper.offset));
    VORN_TRY(reed, eval(shaper.reed));
    p.pickup_offset = static_cast<float>(offset);
    p.pickup_reed = static_cast<float>(reed);
    p.pickup = shaper.emf ? vorn_dsp::rhodes::Pickup::Emf : vorn_dsp::rhodes::Pickup::Flux;
  } else {
    p.pickup_offset = 0.0f;
    p.pickup_reed = 0.0f;
    p.pickup = vorn_dsp::rhodes::Pickup::None;
  }
  // Without a tonebar nothing is evaluated and the profile's member stays as it was constructed;
  // the damper below is treated alike.
  if (tonebar) {
    VORN_TRY(ratio, eval(tonebar->ratio));
    VORN_TRY(stages, tonebar->level.evaluate(instrument, inputs, strict, rate));
    p.tonebar = vorn_dsp::rhodes::ToneBar{stages, ratio};
  }
  if (damper) {
    VORN_TRY(filter, damper->filter.evaluate(instrument, inputs, strict, rate));
    VORN_TRY(level, eval(damper->level));
    p.damper = vorn_dsp::rhodes::Damper{FilterSpec{filter.frequency, filter.q, filter.gain_db}, static_cast<float>(level)};
  }
  VORN_TRY(level, eval(envelope));
  float lift32 = 0.0f;
  if (lift) {
    VORN_TRY(lifted, eval(*lift));
    // The clamp comes after the narrowing, so the stored float itself lies within 0 to 1.
    lift32 = std::clamp(static_cast<float>(lifted), 0.0f, 1.0f);
  }
  VORN_TRY(tone_ratio, eval(tone.ratio));
  VORN_TRY(carrier, eval(carrier_ratio));
  VORN_TRY(modulator, eval(modulator_ratio));
  VORN_TRY(bell_ratio, eval(bell.ratio));
  VORN_TRY(tone_stages, tone.level.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(carrier_stages, carrier_level.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(bell_stages, bell.level.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(from, eval(index_from));
  VORN_TRY(to, eval(index_to));
  VORN_TRY(hammer_filter, hammer.filter.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(hammer_level, eval(hammer.level));
  VORN_TRY(drive, eval(shaper.drive));
  VORN_TRY(hp, highpass.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(gain_value, eval(gain));
  VORN_TRY(ls, low_shelf.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(hs, high_shelf.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(lp, lowpass.evaluate(instrument, inputs, strict, rate));
  VORN_TRY(mix, eval(delay_mix));

  const auto spec = [](const blocks::FilterValues& f) { return FilterSpec{f.frequency, f.q, f.gain_db}; };
  p.hammer = hammer.burst;
  // An unmodulated delay or pan leaves the profile's own initial modulator value in place.
  if (delay_time.modulator) p.delay_modulator = *delay_time.modulator;
  if (pan.modulator) p.pan_modulator = *pan.modulator;
  p.attack = attack;
  p.release = release;
  // The order is carrier, modulator, tone, bell, and it has to match what the reader of the
  // profile expects. The tonebar keeps its ratio in its own struct.
  p.ratios = {carrier, modulator, tone_ratio, bell_ratio};
  p.tone_level = tone_stages;
  p.carrier_level = carrier_stages;
  p.bell_level = bell_stages;
  p.index_from = static_cast<float>(from);
  p.index_to = static_cast<float>(to);
  p.index_end = {end1, end2};
  p.hammer_bandpass = spec(hammer_filter);
  p.highpass = spec(hp);
  p.low_shelf = spec(ls);
  p.high_shelf = spec(hs);
  p.lowpass = spec(lp);
  p.modulators = modulators.modulators;
  p.level = static_cast<float>(level);
  p.hammer_level = static_cast<float>(hammer_level);
  p.drive = static_cast<float>(drive);
  p.gain = static_cast<float>(gain_value);
  // This is the float that passed the delay test, not a second conversion; the pan is stored in
  // the same way.
  p.delay_time = time32;
  p.delay_mix = static_cast<float>(mix);
  p.pan = position32;
  p.lift = lift32;
  return p;
}

// Starts from a fixed base in hundredths and adds the options in use. With three staged levels, a
// moving pan, a pickup, a staged tonebar and a damper the total is 2756 + 135 + 3 + 160 + 348 + 70
// = 3472, or 34.72.
Cost Plan::cost() const {
  std::uint32_t total = 2756;
  for (const blocks::LevelPlan* level : {&tone.level, &carrier_level, &bell.level}) {
    if (!level->is_single()) total += 45;
  }
  if (pan.modulator) total += 3;
  if (shaper.pickup) total += 160;
  // 348 is the table oscillator's 303 plus 45 for the stages.
  if (tonebar) total += tonebar->level.is_single() ? 303 : 348;
  if (damper) total += 70;
  // The text is a list of unit prices and is the same for every plan; the total alone reflects the
  // options.
  return Cost{total, "envelope " + price(151) + ", table oscillator " + price(303) + ", stages " + price(45) +
                         ", noise " + price(41) + ", biquad " + price(29) + ", 2x shaper " + price(697) + ", pan " +
                         price(0) + ", moving pan " + price(3) + ", tine graph " + price(510) + ", pickup " +
                         price(160) + ", damper " + price(70)};
}

}  // namespace vorn_instrument::compile::tine
