/*
 * Takes small JSON voices through the modal compiler and checks each stage that follows: the cost
 * estimate, compile errors with their paths, evaluation for one note, the note's input values,
 * macros and variations, and the release mapping with its inverse. Most tests build an instrument
 * once and evaluate it repeatedly with a different note, sample rate or strictness. Strict
 * evaluation reports values that break a rule, while lenient evaluation repairs or limits many of
 * them so that the note still plays. The last test requires the play-time calls to allocate no
 * memory.
 */
#include "instrument/src/compile/modal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/helpers.h"
#include "instrument/tests/modal_fixture.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument;
using compile::CompiledInstrument;
using compile::Compiler;
using compile::EvalError;
using compile::Range;
using error::ErrorKind;
using test::doc;
using test::fails_with;
using test::root;

error::Result<CompiledInstrument> build(std::string_view voice, std::string_view release = "release",
                                        std::string_view inverse = "heard") {
  return test::modal_instrument(voice, release, inverse);
}

// The plan is a variant, and std::get throws if the instrument holds another kind, so a wrong
// fixture fails loudly.
const compile::modal::Plan& plan_of(const CompiledInstrument& ci) { return std::get<compile::modal::Plan>(ci.plan); }

using test::note;

// Sources and chain are pasted in as complete JSON arrays. The extra text lands straight after the
// envelope, so it must bring its own leading comma.
std::string voice(std::string_view sources, std::string_view chain = R"([{"type": "lowpass", "cutoff": 8000}])",
                  std::string_view extra = "") {
  return std::string(R"({"sources": )") + std::string(sources) + R"(, "chain": )" + std::string(chain) +
         R"(, "envelope": {"level": 0.5})" + std::string(extra) + "}";
}

// No decay is given, so this mode sustains. The cost and evaluation tests below rely on that.
const char* const one_sine = R"([{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}])";

TEST(ModalCost, PricesAndPriceList) {
  // The same text is expected for every case: it lists the price of one unit of each part and does
  // not break down the voice at hand.
  const std::string list =
      "sine oscillator 1.53, table oscillator 3.03, table voice 1.47, mode decay 0.79, lowpass 0.29, sweep 3.05, "
      "tremolo 0.46, pan 0.00, envelope 1.51";
  // This chain costs 0.29 for the lowpass, 3.05 for its sweep, 0.46 for the tremolo and 0.00 for
  // the pan, 3.80 together.
  const std::string chain =
      R"([{"type": "lowpass", "cutoff": 5000, "sweep": {"duration": 0.5}}, {"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2},
          {"type": "pan", "position": 0.1}])";
  struct Case {
    std::string voice;
    std::uint32_t cost;
  };
  // Costs are in hundredths. One sustaining sine is 1.53 + 0.29 + 1.51 = 3.33, and a null decay
  // adds nothing. Two decaying sines are 3.06 + 1.58 + 3.80 + 1.51 = 9.95. Making the second mode
  // a square swaps 1.53 for 3.03 and adds 1.47 for the table voice, which gives 12.92.
  const Case cases[] = {
      {voice(one_sine), 333},
      {voice(R"([{"type": "modal", "modes": [{"ratio": 1, "level": 1, "decay": 2}, {"ratio": 2, "level": 0.5, "decay": 1}]}])",
             chain),
       995},
      {voice(R"([{"type": "modal", "modes": [{"ratio": 1, "level": 1, "decay": 2}, {"ratio": 2, "level": 0.5, "decay": 1, "waveform": "square"}]}])",
             chain),
       1292},
      {voice(R"([{"type": "modal", "modes": [{"ratio": 1, "level": 1, "decay": null}]}])"), 333},
  };
  for (const auto& c : cases) {
    const auto ci = build(c.voice);
    ASSERT_TRUE(ci.has_value()) << ci.error().debug();
    const auto cost = plan_of(*ci).cost();
    EXPECT_EQ(cost.hundredths, c.cost) << c.voice;
    EXPECT_EQ(cost.text, list);
  }
}

TEST(ModalPlan, CompileErrors) {
  // Builds a JSON array of n modes with rising ratios, so modes(2) has ratios 1 and 2. The comma
  // goes before each entry but the first.
  const auto modes = [](int n, int start = 1) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::string(R"({"ratio": )") + std::to_string(start + i) + R"(, "level": 0.1})";
    return out + "]";
  };
  // Slots are counted over all sources: 6 + 5 fills the 11 exactly. With 6 + 6 the twelfth mode is
  // the last of the second source, so the error names modes[5] there but calls it mode 12.
  const std::string eleven = R"([{"type": "modal", "modes": )" + modes(6) + R"(}, {"type": "modal", "modes": )" + modes(5) + "}]";
  const std::string twelve = R"([{"type": "modal", "modes": )" + modes(6) + R"(}, {"type": "modal", "modes": )" + modes(6) + "}]";
  const std::string knock = R"("knock": {"level": 1, "hz": 2000, "decay": 0.1})";
  const std::string drift = R"("drift": {"cents": 3, "rate": 0.5})";
  // These source objects end in their closing brace, because some cases below cut off that last
  // character to append further fields.
  const std::string partials = R"({"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 16, "level": 1})";
  const std::string bowed = R"({"type": "bowed", "position": 0.1, "pressure": 0.5, "speed": 0.2, "level": 1})";
  const std::string lp = R"({"type": "lowpass", "cutoff": 8000})";
  const std::string tr = R"({"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2})";
  const std::string pan = R"({"type": "pan", "position": 0})";
  const std::string ladder = R"({"type": "ladder", "cutoff": 800, "filter_env": {"attack": 0, "decay": 1, "sustain": 0.5, "release": 1},
                                 "amp_env": {"attack": 0, "decay": 1, "sustain": 0.5, "release": 1}})";
  struct Case {
    std::string voice;
    test::Expected error;  // empty path: compiles
  };
  // The chain cases pin one order: ladder, lowpass, tremolo, pan, with the lowpass required. The
  // error points at the block that came too late or twice. A constant cutoff of 30000 compiles
  // without a sweep, since a higher sample rate can carry it, but with a sweep the limit is a
  // fixed 24000 and compiling fails.
  const Case cases[] = {
      {voice(eleven), {}},
      {voice(twelve), {ErrorKind::TooManyModes, "$.sources[1].modes[5]", "mode 12 exceeds the voice's 11 source slots (all sources together)"}},
      {voice(R"([{"type": "modal", "modes": []}])"), {ErrorKind::Range, "$.sources[0].modes", "a modal source needs at least one mode"}},
      {voice(R"([{"type": "modal", )" + knock + R"(, "modes": [{"ratio": 1, "level": 1}]}, {"type": "modal", )" + knock +
             R"(, "modes": [{"ratio": 2, "level": 1}]}])"),
       {ErrorKind::Unsupported, "$.sources[1].knock", "one knock for the voice (on one source)"}},
      {voice(R"([{"type": "modal", )" + drift + R"(, "modes": [{"ratio": 1, "level": 1}]}, {"type": "modal", )" + drift +
             R"(, "modes": [{"ratio": 2, "level": 1}]}])"),
       {ErrorKind::Unsupported, "$.sources[1].drift", "one drift for the voice (on one source)"}},
      {voice("[" + bowed + ", " + partials + "]"), {ErrorKind::Unsupported, "$.sources[1]", "one partials or bowed source per voice"}},
      {voice("[" + partials + ", " + bowed + "]"), {ErrorKind::Unsupported, "$.sources[1]", "one partials or bowed source per voice"}},
      {voice("[" + partials + ", " + partials + "]"), {ErrorKind::Unsupported, "$.sources[1]", "one partials source per voice"}},
      {voice(R"([{"type": "fm"}])"),
       {ErrorKind::Unsupported, "$.sources[0].type",
        "'fm' is not one of: modal, partials, bowed (a modal voice compiles modal, partials and bowed sources)"}},
      {voice(R"([{"type": "modal", "modes": [{"ratio": 1, "level": 1, "gain": 2}]}])"),
       {ErrorKind::UnknownField, "$.sources[0].modes[0].gain",
        "unknown field 'gain' (allowed: ratio, level, attack, decay, detune, phase, start, tube, waveform)"}},
      {voice(one_sine, "[" + lp + ", " + tr + ", " + pan + "]"), {}},
      {voice(one_sine, "[" + ladder + ", " + lp + "]"), {}},
      {voice(one_sine, "[" + lp + ", " + pan + ", " + tr + "]"),
       {ErrorKind::Unsupported, "$.chain[2]", "the voice has one tremolo, after the lowpass and before any pan"}},
      {voice(one_sine, "[" + pan + ", " + lp + "]"), {ErrorKind::Unsupported, "$.chain[1]", "the voice has one lowpass, before any tremolo and pan"}},
      {voice(one_sine, "[" + lp + ", " + ladder + "]"), {ErrorKind::Unsupported, "$.chain[1]", "the voice has one ladder, first in its chain"}},
      {voice(one_sine, "[" + lp + ", " + pan + ", " + pan + "]"), {ErrorKind::Unsupported, "$.chain[2]", "the voice has one pan"}},
      {voice(one_sine, "[]"), {ErrorKind::Unsupported, "$.chain", "a modal voice requires one lowpass in the chain"}},
      {voice(one_sine, "[" + tr + "]"), {ErrorKind::Unsupported, "$.chain[0]", "the voice has one tremolo, after the lowpass and before any pan"}},
      {voice(one_sine, R"([{"type": "reverb"}])"),
       {ErrorKind::Unsupported, "$.chain[0].type",
        "'reverb' is not one of: lowpass, tremolo, pan, ladder (a modal voice compiles lowpass, tremolo and pan)"}},
      {voice(one_sine, R"([{"type": "lowpass", "cutoff": 30000}])"), {}},
      {voice(one_sine, R"([{"type": "lowpass", "cutoff": 30000, "sweep": {"duration": 1}}])"),
       {ErrorKind::Range, "$.chain[0].cutoff", "30000 is outside 10..=24000"}},
      {voice(one_sine, "[" + lp + "]", R"(, "ends": "samples")"),
       {ErrorKind::Unsupported, "$.ends", "'samples' is not one of: release, max_length (a modal voice ends by release or max_length)"}},
      {voice("[" + partials.substr(0, partials.size() - 1) +
             R"(, "body": [{"hz": 100, "q": 1, "gain": 1}, {"hz": 100, "q": 1, "gain": 1}, {"hz": 100, "q": 1, "gain": 1},
                {"hz": 100, "q": 1, "gain": 1}, {"hz": 100, "q": 1, "gain": 1}, {"hz": 100, "q": 1, "gain": 1},
                {"hz": 100, "q": 1, "gain": 1}, {"hz": 100, "q": 1, "gain": 1}, {"hz": 100, "q": 1, "gain": 1}]})" "]"),
       {ErrorKind::Range, "$.sources[0].body", "at most 8 body resonances"}},
      {voice("[" + bowed.substr(0, bowed.size() - 1) + R"(, "live": ["speed", "tempo"]})" "]"),
       {ErrorKind::Type, "$.sources[0].live[1]", "'tempo' is not one of: speed, pressure, position"}},
      {voice(R"([{"type": "bowed", "position": 0.5, "pressure": 0.5, "speed": 0.2, "level": 1}])"),
       {ErrorKind::Range, "$.sources[0].position", "0.5 is outside 0.01..=0.45"}},
      {voice(one_sine, R"([{"type": "ladder", "cutoff": 800, "amp_env": {"attack": 0, "decay": 1, "sustain": 0.5, "release": 1}}, )" + lp + "]"),
       {ErrorKind::Missing, "$.chain[0].filter_env", "required field 'filter_env' is missing"}},
      {voice(one_sine, R"([{"type": "ladder", "cutoff": 800, "filter_env": {"attack": 0, "decay": 1, "sustain": 0.5, "release": 1, "hold": 1}}, )" + lp + "]"),
       {ErrorKind::UnknownField, "$.chain[0].filter_env.hold", "unknown field 'hold' (allowed: attack, decay, sustain, release)"}},
  };
  for (const auto& c : cases) {
    const auto got = build(c.voice);
    if (c.error.path.empty()) {
      // When a voice that should compile does not, its error is printed too, so the failure shows
      // which rule refused it.
      EXPECT_TRUE(got.has_value()) << c.voice << "\n" << (got ? "" : got.error().debug());
    } else {
      EXPECT_TRUE(fails_with(got, c.error)) << c.voice;
    }
  }
}

TEST(ModalEvaluate, ModeRules) {
  // Decay equal to the attack: repaired leniently, refused strictly.
  const auto decay = build(voice(R"([{"type": "modal", "modes": [{"ratio": 1, "level": 1, "attack": 0.2, "decay": "0.2 + v * 0"}]}])"));
  ASSERT_TRUE(decay.has_value());
  const auto controls = decay->default_controls();
  const auto lenient = plan_of(*decay).evaluate(*decay, note(60), controls, false, 48000);
  ASSERT_TRUE(lenient.has_value());
  // The repair puts the decay 0.001 after the attack, here 0.201, so the two are never equal.
  EXPECT_DOUBLE_EQ(lenient->modes[0].decay, 0.2 + 0.001);
  const auto strict = plan_of(*decay).evaluate(*decay, note(60), controls, true, 48000);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, EvalError::Kind::Check);
  EXPECT_EQ(strict.error().message, "mode decay must be longer than its attack");
  // The error carries a parameter index, and the instrument's list turns it back into the JSON
  // path.
  EXPECT_EQ(decay->params[strict.error().param].path, "$.sources[0].modes[0].decay");

  // A sustaining mode has an infinite decay.
  const auto sustain = build(voice(one_sine));
  // Infinity stands for a mode without a decay, and strict evaluation accepts it.
  EXPECT_TRUE(std::isinf(plan_of(*sustain).evaluate(*sustain, note(60), {}, true, 48000)->modes[0].decay));

  // Key 69 is 440 Hz: ratio 50 puts the mode at 22000 Hz, exactly fraction 0.5 of 44000.
  const auto drop = [](const char* at_limit, const char* if_empty) {
    // The first source holds the mode at the limit and the second one an ordinary mode, so the
    // voice has something left to play when the first is dropped. The detune is there to show that
    // it does not count: the mode is still kept when its undetuned frequency is exactly at the
    // limit.
    return build(voice(std::string(R"([{"type": "modal", "drop_above": {"fraction_of_sr": 0.5, "at_limit": ")") + at_limit +
                       R"("}, "if_empty": ")" + if_empty + R"(", "modes": [{"ratio": 50, "level": 1, "detune": 100}]},
                         {"type": "modal", "modes": [{"ratio": 1, "level": 1}]}])"));
  };
  const auto keep = drop("keep", "silent");
  // Bit 0 is the mode with ratio 50 and bit 1 the mode of the second source, so 0b10 means that
  // the first was dropped.
  EXPECT_EQ(plan_of(*keep).evaluate(*keep, note(69), {}, true, 44000)->mode_mask, 0b11u);
  const auto dropped = drop("drop", "silent");
  EXPECT_EQ(plan_of(*dropped).evaluate(*dropped, note(69), {}, true, 44000)->mode_mask, 0b10u);
  // Half of 43999 is 21999.5, below the mode's 22000 Hz, so it goes even where a mode exactly at
  // the limit would be kept.
  EXPECT_EQ(plan_of(*keep).evaluate(*keep, note(69), {}, true, 43999)->mode_mask, 0b10u);
  const auto reject = drop("drop", "reject");
  // The first source loses its only mode, and reject makes that an error for the whole note even
  // in lenient evaluation, although the second source could still sound.
  const auto refused = plan_of(*reject).evaluate(*reject, note(69), {}, false, 44000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EvalError::Kind::Inputs);
  EXPECT_EQ(refused.error().engine, vorn_dsp::Error::InvalidParameter);
  // One key lower is about 415.3 Hz, and 50 times that is about 20765 Hz, under the limit of
  // 22000, so the same voice plays.
  EXPECT_TRUE(plan_of(*reject).evaluate(*reject, note(68), {}, false, 44000).has_value());

  // max_length: the first mode must have the lowest ratio, in strict evaluation only.
  const auto max_length = build(voice(R"([{"type": "modal", "modes": [{"ratio": 2, "level": 1}, {"ratio": 1, "level": 1}]}])",
                                      R"([{"type": "lowpass", "cutoff": 8000}])", R"(, "ends": "max_length")"));
  const auto rule = plan_of(*max_length).evaluate(*max_length, note(60), {}, true, 48000);
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().kind, EvalError::Kind::Check);
  EXPECT_EQ(max_length->params[rule.error().param].path, "$.sources[0].modes[0].ratio");
  EXPECT_EQ(rule.error().message,
            "with ends: \"max_length\" the first mode must have the lowest ratio (the voice reports source end from it)");
  // The lenient result keeps the max_length flag although the order of the ratios breaks the rule.
  const auto played = plan_of(*max_length).evaluate(*max_length, note(60), {}, false, 48000);
  ASSERT_TRUE(played.has_value());
  EXPECT_TRUE(played->max_length);
}

TEST(ModalEvaluate, LowpassSweepAndRates) {
  const auto wide = build(voice(one_sine, R"([{"type": "lowpass", "cutoff": 30000}])"));
  // The ceiling is half the sample rate: 24000 at 48000, where 30000 is cut, and 48000 at 96000,
  // where it passes untouched.
  EXPECT_EQ(plan_of(*wide).evaluate(*wide, note(60), {}, false, 48000)->lowpass_cutoff, 24000.0);
  EXPECT_EQ(plan_of(*wide).evaluate(*wide, note(60), {}, false, 96000)->lowpass_cutoff, 30000.0);
  const auto strict = plan_of(*wide).evaluate(*wide, note(60), {}, true, 48000);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, EvalError::Kind::OutOfRange);
  // The error reports the value as written, before any limiting.
  EXPECT_EQ(strict.error().value, 30000.0);

  const auto sweep = build(voice(one_sine, R"([{"type": "lowpass", "cutoff": "1000.1 + v * 0", "q": 2, "sweep": {"duration": 0.5}}])"));
  const auto p = plan_of(*sweep).evaluate(*sweep, note(60), {}, true, 48000);
  ASSERT_TRUE(p.has_value() && p->cutoff_sweep.has_value());
  // The cutoff is rounded to float, because 1000.1 has no exact binary form and the steady cutoff
  // would otherwise differ slightly from the sweep's start. A sweep without a target ends where it
  // starts.
  EXPECT_EQ(p->lowpass_cutoff, static_cast<double>(1000.1f));
  EXPECT_EQ(p->cutoff_sweep->start, 1000.1f);
  EXPECT_EQ(p->cutoff_sweep->end, 1000.1f);
  EXPECT_EQ(p->cutoff_sweep->q_db, 2.0);
  EXPECT_EQ(p->cutoff_sweep->duration, 0.5);

  // Leniency does not extend to the sample rate: zero, negative, NaN and infinite rates are
  // refused before a note can use them.
  for (const double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto bad = plan_of(*wide).evaluate(*wide, note(60), {}, false, rate);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().engine, vorn_dsp::Error::InvalidSampleRate);
  }
  auto nan_note = note(60);
  nan_note.brightness = std::nan("");
  EXPECT_EQ(plan_of(*wide).evaluate(*wide, nan_note, {}, false, 48000).error().engine, vorn_dsp::Error::InvalidParameter);
  // A key this high is finite itself, but its frequency overflows, so the result has to be checked
  // as well as the input.
  EXPECT_EQ(plan_of(*wide).evaluate(*wide, note(1e300), {}, false, 48000).error().engine, vorn_dsp::Error::InvalidParameter);
}

TEST(ModalEvaluate, PartialsBowedAndLadder) {
  // Counts may come out fractional and are rounded to the nearest whole, with halves going up: 2.5
  // partials become 3, 3.5 players become 4, and 1.49 below becomes 1.
  const auto partials = build(voice(R"([{"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 2.5,
                                        "players": 3.5, "level": 1, "attack": 7}])"));
  ASSERT_TRUE(partials.has_value()) << partials.error().debug();
  const auto p = plan_of(*partials).evaluate(*partials, note(60), {}, true, 48000).value();
  ASSERT_TRUE(p.partials.has_value());
  EXPECT_EQ(p.partials->partials, 3u);
  EXPECT_EQ(p.partials->players, 4u);
  EXPECT_EQ(p.partials->excitation.value, 0.0f);  // the pluck's width, not the attack
  // From here on the values are the defaults for fields the voice leaves out.
  EXPECT_EQ(p.partials->noise_hz, 1000.0f);
  EXPECT_EQ(p.partials->fret_hz, 3000.0f);
  EXPECT_EQ(p.partials->loss.b1, 0.0f);
  EXPECT_EQ(p.partials->body_count, 0u);
  EXPECT_EQ(p.modes[0].release_mode, vorn_dsp::instrument::end_of_modes);  // no modes
  // A default was not written in the document, so its parameter has a plain word for a path
  // instead of one starting with a dollar sign.
  EXPECT_EQ(partials->params[plan_of(*partials).partials->noise_hz].path, "partials");

  const auto few = build(voice(R"([{"type": "partials", "excitation": "bow", "position": 0.2, "partials": 1.49, "level": 1}])"));
  EXPECT_EQ(plan_of(*few).evaluate(*few, note(60), {}, true, 48000)->partials->partials, 1u);

  // Written as a constant, 0.5 is refused when compiling. As an expression it gets through, and
  // then lenient evaluation limits it to 0.45 while strict evaluation fails.
  const auto bowed = build(voice(R"([{"type": "bowed", "position": "0.5 + v * 0", "pressure": 0.5, "speed": 0.2, "level": 1,
                                     "live": ["speed", "speed"]}])"));
  ASSERT_TRUE(bowed.has_value());
  // Live fields are bits in a mask, so naming speed twice still gives 1.
  EXPECT_EQ(plan_of(*bowed).bowed->live, 1);
  const auto b = plan_of(*bowed).evaluate(*bowed, note(60), {}, false, 48000).value().bowed.value();
  // The limit of 0.45 is applied here, and the values after it are defaults.
  EXPECT_EQ(b.position, 0.45f);
  EXPECT_EQ(b.attack, 0.05f);
  EXPECT_EQ(b.bite, 1.0f);
  EXPECT_EQ(b.release, 0.1f);
  EXPECT_EQ(b.brightness, 16.0f);
  EXPECT_EQ(b.loss, 0.02f);
  EXPECT_EQ(b.body, 1.0f);
  EXPECT_EQ(b.rate, 0.0f);
  EXPECT_EQ(plan_of(*bowed).evaluate(*bowed, note(60), {}, true, 48000).error().kind, EvalError::Kind::OutOfRange);

  // The mono setting is pasted in unquoted, so it arrives as a JSON number.
  const auto ladder = [](const char* mono) {
    return build(voice(one_sine, std::string(R"([{"type": "ladder", "cutoff": 800, "mono": )") + mono +
                                     R"(, "live": ["cutoff", "output"], "filter_env": {"attack": 0, "decay": 1, "sustain": 0.5, "release": 1},
                                     "amp_env": {"attack": 0.01, "decay": 1, "sustain": 0.5, "release": 1}}, {"type": "lowpass", "cutoff": 8000}])"));
  };
  // The switch needs a value above one half: 0.5 stays polyphonic and 0.51 is mono.
  const auto poly = ladder("0.5");
  EXPECT_EQ(poly->mono(note(60), {}, 48000), std::optional<bool>(false));
  // Cutoff is bit 0 and output is bit 4. The same mask comes back with the live values below,
  // where entry 0 holds the cutoff of 800.
  EXPECT_EQ(plan_of(*poly).ladder->live, 0b10001);
  const auto mono = ladder("0.51");
  EXPECT_EQ(mono->mono(note(60), {}, 48000), std::optional<bool>(true));
  const auto live = mono->live_values(note(60), {}, 48000);
  // Two layers to unwrap: the outer one fails on bad input such as a NaN key, and the inner one is
  // empty when the voice has no live fields.
  ASSERT_TRUE(live.has_value() && live->has_value());
  EXPECT_EQ((*live)->ladder.mask, 0b10001);
  EXPECT_EQ((*live)->ladder.values[0], 800.0f);
  EXPECT_FALSE(build(voice(one_sine))->live_values(note(60), {}, 48000).value().has_value());
  EXPECT_EQ(mono->live_values(note(std::nan("")), {}, 48000).error(), vorn_dsp::Error::InvalidParameter);
}

TEST(NoteEnv, InputsAndUniforms) {
  auto ci = build(voice(one_sine)).value();
  ci.velocity_min = 0.2;
  ci.velocity_max = 0.8;
  const compile::ControlValues controls{};
  // The note's velocity of 1.0 lies outside the instrument's range of 0.2 to 0.8, so input 0 comes
  // out as 0.8. Input 2 is the frequency passed in, unchanged.
  const auto a = ci.note_env(note(60, 1.0, 0.5), controls, 48000, 261.6);
  EXPECT_EQ(a[0], 0.8);
  EXPECT_EQ(a[2], 261.6);
  EXPECT_EQ(a[3], 0.5);
  // Input 3 follows the key: 0 at key 30, 0.5 at key 60 and 1 at key 90.
  EXPECT_EQ(ci.note_env(note(30), controls, 48000, 1)[3], 0.0);
  EXPECT_EQ(ci.note_env(note(90), controls, 48000, 1)[3], 1.0);
  // The hash is the fractional part of a scaled sine. Subtracting the floor keeps it from going
  // negative, so -0.25 would become 0.75. The comparison is exact, so the constants and the order
  // of operations must match the implementation to the last bit.
  const double x = std::sin(12.9898 * 60 + 547.6310000000001) * 43758.5453;
  EXPECT_EQ(a[8], x - std::floor(x));
  // Velocity, start, sample rate and frequency all differ here, so the hash must depend on the key
  // alone.
  EXPECT_EQ(a[8], ci.note_env(note(60, 0.1, 9.0), controls, 44100, 1)[8]);
  // The random inputs 11 to 13 depend on the start frame. At 48000 a start of 0.5 is frame 24000;
  // a tenth of a frame later still counts as 24000 and repeats the values even at another
  // velocity, while a whole frame later gives 24001 and new ones.
  const auto same = ci.note_env(note(60, 0.3, 0.5 + 0.1 / 48000), controls, 48000, 261.6);
  const auto later = ci.note_env(note(60, 1.0, 0.5 + 1.0 / 48000), controls, 48000, 261.6);
  for (int k = 11; k <= 13; ++k) {
    EXPECT_EQ(a[k], same[k]);
    EXPECT_NE(a[k], later[k]);
    EXPECT_GE(a[k], 0.0);
    EXPECT_LT(a[k], 1.0);
  }
  // A start whose frame is not finite counts as frame 0; a huge one saturates.
  const auto zero = ci.note_env(note(60, 1, 0.0), controls, 48000, 1);
  auto odd = note(60);
  odd.onset = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ci.note_env(odd, controls, 48000, 1)[11], zero[11]);
  odd.onset = std::nan("");
  EXPECT_EQ(ci.note_env(odd, controls, 48000, 1)[11], zero[11]);
  odd.onset = 1e300;
  // Converting a double too large for the integer type is undefined in C++, so the frame must be
  // limited first. The test asks only that the result stays in the range from 0 up to but not
  // including 1.
  const auto huge = ci.note_env(odd, controls, 48000, 1);
  EXPECT_GE(huge[11], 0.0);
  EXPECT_LT(huge[11], 1.0);
  // The override stays in force until it is cleared, so it has to be reset before the test ends or
  // later tests would see fixed random values.
  compile::set_random_override(0.25);
  EXPECT_EQ(ci.note_env(note(60), controls, 48000, 1)[12], 0.25);
  compile::set_random_override(std::nullopt);
  EXPECT_NE(ci.note_env(note(60), controls, 48000, 1)[12], 0.25);
}

TEST(Controls, MacrosAndVariations) {
  auto ci = build(voice(one_sine)).value();
  // The last three numbers of a macro are its minimum, maximum and default. The variation refers
  // to macros by position: it sets number 0, the tone, to 0.1.
  ci.macros = {{"tone", "Tone", {}, {}, 0.0, 1.0, 0.5}, {"air", "Air", {}, {}, -1.0, 1.0, 0.0}};
  ci.values = {{"depth", 3.0}};
  ci.variations = {{"dark", "Dark", {{0, 0.1}}, {}}};
  auto c = ci.default_controls();
  EXPECT_EQ(c.macros[0], 0.5);
  EXPECT_EQ(c.values[0], 3.0);
  // A value beyond the range is limited and the call still succeeds, so 7.0 is stored as 1.0. NaN
  // has no nearest limit and is refused.
  ASSERT_TRUE(ci.set_macro(c, "tone", 7.0).has_value());
  EXPECT_EQ(c.macros[0], 1.0);
  ASSERT_TRUE(ci.set_macro(c, "air", 0.5).has_value());
  EXPECT_EQ(ci.set_macro(c, "tone", std::nan("")).error().kind, compile::ControlError::Kind::NonFinite);
  EXPECT_EQ(ci.set_macro(c, "nope", 1).error(), (compile::ControlError{compile::ControlError::Kind::UnknownMacro, "nope"}));
  EXPECT_EQ(*ci.macro_value(c, "tone"), 1.0);
  // The air macro was moved to 0.5 above, so this shows that a variation starts from the defaults
  // and does not build on the current settings.
  ASSERT_TRUE(ci.apply_variation(c, "dark").has_value());
  EXPECT_EQ(c.macros[0], 0.1);
  EXPECT_EQ(c.macros[1], 0.0);  // reset to its default
  const auto before = c;
  // Lookup goes by the identifier dark, not by the label Dark. A failed call must leave the
  // controls exactly as they were.
  EXPECT_EQ(ci.apply_variation(c, "Dark").error().kind, compile::ControlError::Kind::UnknownVariation);
  EXPECT_EQ(c, before);
}

TEST(ReleaseInverse, Checks) {
  EXPECT_TRUE(build(voice(one_sine))->check_release_inverse().has_value());
  // The inverse is tested by a round trip: setting 0.05 is heard as 0.1, the inverse returns 0.1
  // as the setting, and that would be heard as 0.2 instead of 0.1.
  EXPECT_TRUE(fails_with(build(voice(one_sine), "release * 2", "heard")->check_release_inverse(),
                         {ErrorKind::Inverse, "$.controls.release.inverse",
                          "does not invert the release mapping: release 0.05 -> heard 0.1 -> setting 0.1 -> heard 0.2"}));
  // This inverse is correct, but 0.7 times 100 is 70 seconds, over the limit of 60, so the error
  // belongs to the release mapping.
  EXPECT_TRUE(fails_with(build(voice(one_sine), "release * 100", "heard / 100")->check_release_inverse(),
                         {ErrorKind::Range, "$.controls.release.seconds", "heard release 70 at release=0.7 is outside 0.001..=60"}));
  // At 0.05 the divisor is zero and the quotient infinite. This is reported as not finite, before
  // any talk of range or inverse.
  EXPECT_TRUE(fails_with(build(voice(one_sine), "release / (release - 0.05)", "heard")->check_release_inverse(),
                         {ErrorKind::NonFinite, "$.controls.release.seconds", "not finite at release=0.05"}));
}

TEST(Eval, RangesAtTheSampleRate) {
  const auto ci = build(voice(one_sine, R"([{"type": "lowpass", "cutoff": "30000 + v * 0"}])")).value();
  // The plan holds the parameter's index, so the range rule can be tested on eval alone, without
  // evaluating a whole voice. All inputs are zero here, and the expression gives 30000 whatever
  // they are.
  const auto cutoff = plan_of(ci).cutoff;
  const expr::Inputs in{};
  EXPECT_EQ(*ci.eval(cutoff, in, false, 48000), 24000.0);
  EXPECT_EQ(ci.eval(cutoff, in, true, 48000).error().value, 30000.0);
  EXPECT_EQ(*ci.eval(cutoff, in, true, 96000), 30000.0);
}

TEST(Play, EvaluationAllocatesNothing) {
  // The voice mixes constants with expressions over velocity, key hash, random value and sample
  // rate, and has one live field, so live_values has something to return. Building it and taking
  // the default controls happen outside the guarded block, because they are not play-time work.
  const auto ci = build(voice(R"~([{"type": "modal", "knock": {"level": 0.3, "hz": 2000, "decay": 0.05}, "drift": {"cents": 2, "rate": 0.5},
                                   "modes": [{"ratio": 1, "level": "lerp(0.4, 1, v)", "decay": 2}, {"ratio": "2 + key_hash * 0.01", "level": 0.5, "decay": 1}]},
                                  {"type": "bowed", "position": 0.1, "pressure": 0.5, "speed": "0.2 * v", "level": 1, "live": ["speed"]}])~",
                              R"~([{"type": "lowpass", "cutoff": "min(hz * 6, sr / 2)", "sweep": {"duration": 0.5, "to": "cutoff * 0.5"}},
                                  {"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2}, {"type": "pan", "position": "rand - 0.5"}])~"))
                      .value();
  const auto controls = ci.default_controls();
  // The outcomes are folded into one flag and checked after the guarded block, since a failing
  // test macro could allocate while building its message.
  bool ok = false;
  VORN_EXPECT_NO_ALLOC({
    const auto env = ci.note_env(note(60), controls, 48000, 261.6);
    const auto value = ci.eval(0, env, false, 48000);
    const auto profile = ci.profile(note(64), controls, 48000);
    const auto live = ci.live_values(note(64), controls, 48000);
    ok = value.has_value() && profile.has_value() && live.has_value() && live->has_value();
  });
  EXPECT_TRUE(ok);
}

}  // namespace
