/*
 * Checks how a resonator piano voice goes from JSON text to playable numbers. Small helpers
 * assemble the voice text and compile it with the resonator planner, and the tests then inspect
 * either the refusal or the resulting plan. A compiled plan is evaluated for one note, a set of
 * controls and a sample rate, with a flag that chooses between clamping bad values and reporting
 * them. Every evaluation needs the compiled instrument as well as its plan, so the tests keep that
 * instrument alive throughout.
 */
#include "instrument/src/compile/resonator.h"

#include <gtest/gtest.h>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/family_build.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument;
using compile::EvalError;
using error::ErrorKind;
using test::fails_with;
using test::note;

// Both source_extra and tail are spliced in after an existing field, so a non-empty value must
// begin with its own comma. Passing an empty tail drops the "ends" field, which is how the
// missing-field refusal is reached.
std::string voice(std::string_view source_extra = "", std::string_view chain = "[]",
                  std::string_view tail = R"(, "ends": "resonator")") {
  return std::string(R"({"sources": [{"type": "resonator_piano", "tables": "vorn-grand")") + std::string(source_extra) +
         R"(}], "chain": )" + std::string(chain) + R"(, "envelope": {"level": 0.5})" + std::string(tail) + "}";
}

// The attack is an expression in text form, so a test can pass "0" to get an instrument that
// compiles but has no usable attack.
error::Result<compile::CompiledInstrument> build(std::string_view v, std::string_view attack = "attack") {
  return test::build_with(compile::resonator::plan, v, attack);
}

// The returned reference points into ci and must not outlive it. std::get throws if the instrument
// holds another family's plan.
const compile::resonator::Plan& plan_of(const compile::CompiledInstrument& ci) {
  return std::get<compile::resonator::Plan>(ci.plan);
}

TEST(ResonatorPlan, CostsAndPriceList) {
  const std::string lp = R"({"type": "lowpass", "cutoff": 8000})", shelf = R"({"type": "low_shelf", "frequency": 200, "gain_db": 3})";
  // Costs are in hundredths: 32.70 + 1.51 gives 3421 with an empty chain, and each stereo filter
  // adds 1, so lowpass plus low_shelf comes to 3423.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"[]", 3421}, {"[" + lp + "]", 3422}, {"[" + lp + ", " + shelf + "]", 3423}};
  for (const auto& [chain, cost] : cases) {
    const auto ci = build(voice("", chain));
    ASSERT_TRUE(ci) << ci.error();
    EXPECT_EQ(plan_of(*ci).cost().hundredths, cost);
    // The price list names unit prices and not a sum, so it reads the same for all three chains,
    // even the one without filters.
    EXPECT_EQ(plan_of(*ci).cost().text, "resonator piano 32.70, stereo filter 0.01, envelope 1.51");
  }
}

TEST(ResonatorPlan, Refusals) {
  const std::string lp = R"({"type": "lowpass", "cutoff": 8000})", shelf = R"({"type": "low_shelf", "frequency": 200, "gain_db": 3})";
  // Each row pairs a voice with the exact kind, JSON path and sentence of its refusal. The path
  // must point at the offending element: with two lowpasses it is chain[1], the second one, that
  // is reported.
  const struct {
    std::string voice;
    test::Expected want;
  } cases[] = {
      {R"({"sources": [{"type": "resonator_piano", "tables": "vorn-grand"}, {"type": "modal"}], "chain": [], "envelope": {"level": 1}, "ends": "resonator"})",
       {ErrorKind::Unsupported, "$.voice.sources[1]", "a resonator piano voice plays one resonator_piano source"}},
      {voice(R"(, "hardness": 3)"), {ErrorKind::Range, "$.voice.sources[0].hardness", "3 is outside -2..=2"}},
      {voice("", "[" + shelf + ", " + lp + "]"),
       {ErrorKind::Unsupported, "$.voice.chain[1]", "the voice has one lowpass, before any low_shelf"}},
      {voice("", "[" + lp + ", " + lp + "]"),
       {ErrorKind::Unsupported, "$.voice.chain[1]", "the voice has one lowpass, before any low_shelf"}},
      {voice("", "[" + shelf + ", " + shelf + "]"), {ErrorKind::Unsupported, "$.voice.chain[1]", "the voice has one low_shelf"}},
      {voice("", R"([{"type": "tremolo"}])"),
       {ErrorKind::Unsupported, "$.voice.chain[0]", "a resonator piano voice compiles lowpass and low_shelf"}},
      {voice("", R"([{"type": "reverb"}])"),
       {ErrorKind::Unsupported, "$.voice.chain[0].type",
        "'reverb' is not one of: lowpass, tremolo, pan, low_shelf, highpass, high_shelf, shaper, gain, delay, amp, "
        "ladder (a resonator piano voice compiles lowpass and low_shelf)"}},
      {voice("", R"([{"type": "lowpass", "cutoff": 100, "sweep": {}}])"),
       {ErrorKind::Unsupported, "$.voice.chain[0].sweep", "a resonator piano's lowpass does not sweep"}},
      {voice("", "[]", ""),
       {ErrorKind::Missing, "$.voice.ends",
        "a resonator piano voice ends when its modes have died; write \"ends\": \"resonator\""}},
      {voice("", "[]", R"(, "ends": "release")"),
       {ErrorKind::Unsupported, "$.voice.ends",
        "a resonator piano voice ends when its modes have died; write \"ends\": \"resonator\""}},
      {voice("", "[]", R"(, "ends": "resonator", "parameter_start": "admission")"),
       {ErrorKind::Unsupported, "$.voice.parameter_start",
        "this voice family starts its parameters at its first rendered quantum only"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(build(c.voice), c.want)) << c.voice;
  }
  // Written out in full because voice() fixes the tables name to vorn-grand.
  const auto upright = build(R"({"sources": [{"type": "resonator_piano", "tables": "upright"}], "chain": [], "envelope": {"level": 1}, "ends": "resonator"})");
  EXPECT_TRUE(fails_with(upright, {ErrorKind::Unsupported, "$.voice.sources[0].tables",
                                   "unknown piano tables 'upright' (tables: vorn-grand)"}));
}

TEST(ResonatorPlan, EvaluatesDefaultsStrictAndLenient) {
  // Both values are chosen to overshoot at velocity 0.8: the hardness becomes 3 * 0.8 = 2.4
  // against a limit of 2, and the cutoff becomes 48000 at this sample rate.
  const auto ci = build(voice(R"(, "centre": 150, "hardness": "3 * v")", R"([{"type": "lowpass", "cutoff": "sr"}])"));
  ASSERT_TRUE(ci) << ci.error();
  const auto& plan = plan_of(*ci);
  const auto controls = ci->default_controls();
  // The false before the sample rate asks for lenient evaluation, which pulls values into range
  // and does not fail.
  const auto lenient = plan.evaluate(*ci, note(60, 0.8), controls, false, 48000);
  ASSERT_TRUE(lenient);
  EXPECT_DOUBLE_EQ(lenient->hardness, 2.0);  // 2.4 clamped
  // The requested 48000 is held to half the sample rate.
  EXPECT_EQ(lenient->lowpass->frequency, 24000.0);
  EXPECT_EQ(lenient->lowpass->q, 0.707);
  EXPECT_FALSE(lenient->low_shelf);
  EXPECT_EQ(lenient->damper, 0.15);
  EXPECT_EQ(lenient->lift, 0.0);
  EXPECT_EQ(lenient->centre, 150.0);
  EXPECT_EQ(lenient->level, 0.5);
  EXPECT_EQ(lenient->release, 20.0);
  // For velocity 0.8 this is 0.58 + 0.336 = 0.916, so even a note of velocity 0 would map to 0.58
  // by this formula.
  EXPECT_DOUBLE_EQ(lenient->velocity, 0.58 + 0.42 * 0.8);  // a player's 0 to 1 strikes within the hammer's range
  EXPECT_TRUE(lenient->valid());

  const auto strict = plan.evaluate(*ci, note(60, 0.8), controls, true, 48000);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, EvalError::Kind::OutOfRange);  // the cutoff, read before the hardness
  // Both ends of the accepted rate range are inclusive. The next loop steps just outside them and
  // adds zero and NaN, and leniency does not rescue any of those rates.
  for (const double rate : {8000.0, 384000.0}) EXPECT_TRUE(plan.evaluate(*ci, note(60), controls, false, rate));
  for (const double rate : {7999.0, 384001.0, 0.0, std::nan("")}) {
    const auto r = plan.evaluate(*ci, note(60), controls, false, rate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().engine, vorn_dsp::Error::InvalidSampleRate);
  }
}

TEST(ResonatorPlan, AttackRuleAndNegativeRelease) {
  // A constant attack of zero still compiles; the rule is applied when a note is evaluated.
  const auto ci = build(voice(), "0");
  ASSERT_TRUE(ci);
  const auto& plan = plan_of(*ci);
  const auto strict = plan.evaluate(*ci, note(60), ci->default_controls(), true, 48000);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "a resonator piano voice needs an attack above 0");
  // Lenient evaluation lifts the zero attack to a tiny positive value, where the strict call above
  // refuses it.
  EXPECT_EQ(plan.evaluate(*ci, note(60), ci->default_controls(), false, 48000)->attack, 1e-6);
  // The -1 is the negative release of the test's name. It is refused even in lenient mode, as an
  // engine parameter error and not a clamp.
  const auto negative = plan.evaluate(*ci, note(60, 0.8, 0, -1), ci->default_controls(), false, 48000);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().engine, vorn_dsp::Error::InvalidParameter);
}

TEST(ResonatorPlan, EvaluatesWithoutAllocating) {
  const auto ci = build(voice(R"(, "sympathy": 0.4)"));
  ASSERT_TRUE(ci) << ci.error();
  // The controls are made before the guarded expression so that any storage they need is not
  // counted against evaluate.
  const auto controls = ci->default_controls();
  bool ok = false;
  // Only a bool leaves the guarded expression, and the expectation on it runs afterwards, outside
  // the allocation check.
  VORN_EXPECT_NO_ALLOC(ok = plan_of(*ci).evaluate(*ci, note(64), controls, false, 48000).has_value());
  EXPECT_TRUE(ok);
}

TEST(ResonatorPlan, VoiceEnvelopeIsTheResonatorProfile) {
  const auto ci = build(voice());
  ASSERT_TRUE(ci) << ci.error();
  const auto c = ci->default_controls();
  const auto p = std::get<compile::resonator::Plan>(ci->plan).evaluate(*ci, note(60, 0.7), c, false, 48000);
  // The last two arguments are in the opposite order to evaluate: here the rate comes before the
  // strict flag. Note, controls, rate and mode must match the call above, or the two envelopes
  // would describe different notes.
  const auto envelope = ci->voice_envelope(note(60, 0.7), c, 48000, false);
  ASSERT_TRUE(p && envelope);
  EXPECT_TRUE(test::same_envelope(*envelope, vorn_dsp::instrument::InstrumentProfile::resonator(*p)));
}

}  // namespace
