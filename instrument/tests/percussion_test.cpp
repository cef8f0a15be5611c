/*
 * Tests drum kit voices from the recipe table to the evaluated hit. Small helpers assemble a voice
 * as JSON text, which is compiled with the percussion planner; the tests then look at the plan
 * held in the compiled instrument. They cover the exact recipe values, the cost estimate, the
 * refusals, the limits on per-hit adjustments and the envelope. Evaluating a hit needs the plan
 * and the instrument it came from, since the plan's parameters live in the instrument's table.
 */
#include "instrument/src/compile/percussion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/family_build.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument;
using compile::percussion::HitAdjustments;
using compile::percussion::PadParams;
using error::ErrorKind;
using test::fails_with;
using test::note;

// The tail is pasted straight after the envelope, so it has to start with a comma or be empty.
// Passing an empty tail drops "ends", which one refusal case needs.
std::string kit(std::string_view pads, std::string_view tail = R"(, "ends": "percussion")") {
  return std::string(R"({"sources": [{"type": "drum_kit", "pads": [)") + std::string(pads) +
         R"(]}], "envelope": {"level": 1})" + std::string(tail) + "}";
}
// Any extra members follow the recipe directly and so bring their own leading comma, as in ,
// "drive": 0.
std::string pad(int note_number, std::string_view name, std::string_view recipe, std::string_view extra = "") {
  return R"({"note": )" + std::to_string(note_number) + R"(, "name": ")" + std::string(name) + R"(", "recipe": ")" +
         std::string(recipe) + "\"" + std::string(extra) + "}";
}

error::Result<compile::CompiledInstrument> build(std::string_view v) {
  return test::build_with(compile::percussion::plan, v);
}
// The returned reference points into the instrument, so the instrument must outlive it. std::get
// throws if the variant holds another family's plan.
const compile::percussion::Plan& plan_of(const compile::CompiledInstrument& ci) {
  return std::get<compile::percussion::Plan>(ci.plan);
}
// Answers with a value for a parameter that folded to a constant and with nothing for one that
// depends on inputs. The cost estimate uses this to tell what is known before any note is played.
// The lookup holds the instrument by reference and must not outlive it.
compile::percussion::ConstantLookup constants(const compile::CompiledInstrument& ci) {
  return [&ci](std::size_t i) -> std::optional<double> {
    const auto& ops = ci.params[i].ops;
    return ops.is_constant() ? std::optional<double>(ops.constant_value()) : std::nullopt;
  };
}

// Each recipe's changes from the common set, in single precision.
TEST(PercussionRecipes, AreTheTableBitForBit) {
  // Values are compared exactly and not within a tolerance, so the expected numbers are float
  // literals: 0.55 as a double would not equal the stored float.
  const auto kick = *compile::percussion::recipe("kick");
  EXPECT_EQ(kick.body_level, 1.0f);
  EXPECT_EQ(kick.body_hz, 50.0f);
  EXPECT_EQ(kick.body_decay, 0.55f);
  EXPECT_EQ(kick.body_sweep, 26.0f);
  EXPECT_EQ(kick.body_sweep_time, 0.022f);
  EXPECT_EQ(kick.click_level, 0.25f);
  EXPECT_EQ(kick.response_curve, 1.4f);
  EXPECT_EQ(kick.metal_ratios, (std::array<float, 6>{1.0f, 1.4827f, 1.8003f, 2.546f, 2.6303f, 3.8967f}));
  EXPECT_EQ(kick.variation_cents, 4.0f);
  // A pointer to member lets one loop check different fields of different recipes.
  struct Row {
    std::string_view recipe;
    float PadParams::* field;
    float value;
  };
  const Row rows[] = {
      {"snare", &PadParams::noise_level, 0.592f},       {"snare", &PadParams::response_noise_db, -4.0f},
      {"snare", &PadParams::body_strike, 0.0006f},       {"clap", &PadParams::noise_spacing, 0.0105f},
      {"clap", &PadParams::noise_q, 1.6f},               {"rim", &PadParams::body_hz, 470.0f},
      {"tom", &PadParams::click_decay, 0.004f},          {"tom", &PadParams::noise_lowpass, 4000.0f},
      {"closed_hat", &PadParams::metal_level, 4.9f},     {"closed_hat", &PadParams::noise_level, 1.225f},
      {"open_hat", &PadParams::metal_decay, 0.55f},      {"crash", &PadParams::metal_low_level, 1.103f},
      {"ride", &PadParams::metal_hz, 266.9f},            {"ride", &PadParams::body_hz, 2150.0f},
      {"cowbell", &PadParams::metal_low_level, 0.602f},  {"cowbell", &PadParams::metal_highpass, 0.0f},
      {"shaker", &PadParams::noise_attack, 0.012f},      {"clave", &PadParams::body_level, 1.032f},
      {"tambourine", &PadParams::metal_hz, 1370.0f},     {"tambourine", &PadParams::noise_burst_decay, 0.04f},
  };
  // value() throws on an unknown recipe name, so a typo in a row ends the test with an error
  // instead of reading an empty optional.
  for (const Row& r : rows) EXPECT_EQ(compile::percussion::recipe(r.recipe).value().*(r.field), r.value) << r.recipe;
  EXPECT_EQ(compile::percussion::recipe("snare")->partials[1], (vorn_dsp::percussion::Partial{2.6f, 0.109f, 0.06f}));
  EXPECT_EQ(compile::percussion::recipe("cowbell")->metal_count, 2);
  EXPECT_EQ(compile::percussion::recipe("clap")->noise_bursts, 4);
  // Walks the published list of names, so a recipe added there is checked for validity without a
  // new row here.
  for (const auto name : compile::percussion::recipe_names) EXPECT_TRUE(compile::percussion::recipe(name)->valid()) << name;
  EXPECT_FALSE(compile::percussion::recipe("gong"));
}

TEST(PercussionPlan, Costs) {
  // Cost is counted in hundredths and is the sum of the figures in the text: 4.35 + 1.51 = 5.86,
  // stored as 586. A constant zero drive or highpass adds nothing, but "0 * v" isn't a constant,
  // so the drive is charged 0.95 more and the total is 681. A kit costs as much as its dearest
  // pad, not the sum: kick and snare together give 936, the same as the snare alone.
  const struct {
    std::string pads;
    std::uint32_t cost;
    std::string text;
  } cases[] = {
      {pad(36, "kick", "kick"), 586, "percussion pad 'kick' 4.35, envelope 1.51"},
      {pad(36, "kick", "kick", R"(, "drive": 0, "highpass": 0)"), 586, "percussion pad 'kick' 4.35, envelope 1.51"},
      {pad(36, "kick", "kick", R"(, "drive": "0 * v")"), 681, "percussion pad 'kick' 5.30, envelope 1.51"},
      {pad(38, "snare", "snare"), 936, "percussion pad 'snare' 7.85, envelope 1.51"},
      {pad(42, "hat", "closed_hat"), 851, "percussion pad 'hat' 7.00, envelope 1.51"},
      {pad(36, "kick", "kick") + ", " + pad(38, "snare", "snare"), 936, "percussion pad 'snare' 7.85, envelope 1.51"},
  };
  for (const auto& c : cases) {
    const auto ci = build(kit(c.pads));
    ASSERT_TRUE(ci) << ci.error();
    const auto cost = plan_of(*ci).cost(constants(*ci));
    EXPECT_EQ(cost.hundredths, c.cost) << c.pads;
    EXPECT_EQ(cost.text, c.text);
  }
}

TEST(PercussionPlan, Refusals) {
  std::string seventeen;
  // Notes 30 to 46 and names p0 to p16 are all distinct, so the number of pads is the one fault in
  // this kit.
  for (int i = 0; i < 17; ++i) seventeen += (i ? ", " : "") + pad(30 + i, "p" + std::to_string(i), "kick");
  // Duplicate notes and names are reported at the second pad, pads[1], which is the one that
  // clashes. A missing "ends" and a wrong one share the same text but differ in kind, Missing
  // against Unsupported.
  const struct {
    std::string voice;
    test::Expected want;
  } cases[] = {
      {kit(seventeen), {ErrorKind::Range, "$.voice.sources[0].pads", "a kit maps 1 to 16 pads"}},
      {kit(""), {ErrorKind::Range, "$.voice.sources[0].pads", "a kit maps 1 to 16 pads"}},
      {kit(pad(36, "a", "kick") + ", " + pad(36, "b", "kick")),
       {ErrorKind::Duplicate, "$.voice.sources[0].pads[1].note", "note 36 is mapped to two pads"}},
      {kit(pad(36, "kick", "kick") + ", " + pad(37, "kick", "kick")),
       {ErrorKind::Duplicate, "$.voice.sources[0].pads[1].name", "pad 'kick' is declared twice"}},
      {kit(pad(36, "Kick", "kick")),
       {ErrorKind::Type, "$.voice.sources[0].pads[0].name",
        "pad name 'Kick' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"}},
      {kit(pad(36, "k", "kick", R"(, "base": {"metal": {"ratios": []}})")),
       {ErrorKind::Range, "$.voice.sources[0].pads[0].base.metal.ratios", "the metal has one to six squares"}},
      {kit(pad(36, "k", "kick", R"(, "base": {"body": {"partials": [{"ratio": 1, "level": 1, "decay": 1}, {"ratio": 1, "level": 1, "decay": 1}, {"ratio": 1, "level": 1, "decay": 1}]}})")),
       {ErrorKind::Range, "$.voice.sources[0].pads[0].base.body.partials", "a body has at most two partials"}},
      {R"({"sources": [{"type": "drum_kit", "pads": [)" + pad(36, "k", "kick") + R"(]}], "chain": [{"type": "gain"}], "envelope": {"level": 1}, "ends": "percussion"})",
       {ErrorKind::Unsupported, "$.voice.chain[0]", "a percussion voice has no chain blocks (each pad carries its own filters)"}},
      {kit(pad(36, "k", "kick"), ""),
       {ErrorKind::Missing, "$.voice.ends", "a percussion voice is one-shot; write \"ends\": \"percussion\""}},
      {kit(pad(36, "k", "kick"), R"(, "ends": "release")"),
       {ErrorKind::Unsupported, "$.voice.ends", "a percussion voice is one-shot; write \"ends\": \"percussion\""}},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(build(c.voice), c.want)) << c.voice;
  // The counterpart to the refused names: digits and underscores are fine after the first letter.
  EXPECT_TRUE(build(kit(pad(36, "kick_2", "kick"))));
}

TEST(PercussionPlan, BaseOverridesAndHitAdjustments) {
  // The base block replaces lists as a whole. Two ratios set the metal count to 2, and an empty
  // partials list is allowed, unlike an empty ratios list; it clears the snare's own partials to
  // the resting value checked below.
  const auto ci = build(kit(pad(36, "k", "snare", R"(, "base": {"metal": {"ratios": [1, 2]}, "body": {"partials": []}})")));
  ASSERT_TRUE(ci) << ci.error();
  const auto& plan = plan_of(*ci);
  EXPECT_EQ(plan.pads[0].params.metal_count, 2);
  EXPECT_EQ(plan.pads[0].params.metal_ratios[1], 2.0f);
  EXPECT_EQ(plan.pads[0].params.partials[0], (vorn_dsp::percussion::Partial{1, 0, 0.1f}));

  // Both adjustments are beyond their limits on purpose.
  HitAdjustments a;
  a.gain_db = 30;
  a.tune = 60;
  const expr::Inputs inputs = ci->note_env(note(36), ci->default_controls(), 48000, 65.4);
  const auto loud = plan.sound(plan.pads[0], *ci, inputs, false, a, 48000);
  vorn_dsp::percussion::PadControls expected;
  // Tune 60 is held to 48 and gain 30 dB to 24 dB, which is a level of 10^(24/20), about 15.85.
  // The expected pad goes through with_controls as well, so the comparison can be exact.
  expected.tune = 48;
  expected.level = static_cast<float>(std::pow(10.0, 24.0 / 20.0));
  ASSERT_TRUE(loud);
  EXPECT_EQ(loud->pad, plan.pads[0].params.with_controls(expected));

  // A note without a pad is not an error: the hit succeeds with no pad in it. The key still
  // follows the note, 50 for note 50, but becomes 0 for 200, which is above the MIDI range.
  const auto none = plan.evaluate(*ci, note(200), ci->default_controls(), false, 48000, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->pad);
  EXPECT_EQ(none->key, 0);
  EXPECT_EQ(plan.evaluate(*ci, note(50), ci->default_controls(), false, 48000, {})->key, 50);
  HitAdjustments bad;
  // Out-of-range numbers are clamped, but a NaN can't be, so it is refused with the engine's own
  // error.
  bad.pan = std::nan("");
  EXPECT_EQ(plan.evaluate(*ci, note(36), ci->default_controls(), false, 48000, bad).error().engine,
            vorn_dsp::Error::InvalidParameter);
  HitAdjustments choke;
  choke.choke = 12;
  // A choke of 12 comes back as 8, the largest value a hit can carry.
  EXPECT_EQ(plan.evaluate(*ci, note(36), ci->default_controls(), true, 48000, choke)->choke, 8);
}

TEST(PercussionPlan, EvaluatesWithoutAllocating) {
  const auto ci = build(kit(pad(36, "kick", "kick") + ", " + pad(38, "snare", "snare", R"(, "tune": "2 * v")")));
  ASSERT_TRUE(ci) << ci.error();
  // Made before the guarded call, so that building the controls isn't counted against evaluate.
  const auto controls = ci->default_controls();
  bool ok = false;
  // Only the evaluation runs under the guard. Its outcome is carried out in a bool and checked
  // afterwards, because a hit that fails early could pass the allocation test without doing the
  // work.
  VORN_EXPECT_NO_ALLOC(ok = plan_of(*ci).evaluate(*ci, note(36), controls, false, 48000, {}).has_value());
  EXPECT_TRUE(ok);
}

TEST(PercussionPlan, VoiceEnvelopeIsThePercussionProfileWithoutAdjustments) {
  const auto ci = build(kit(pad(36, "kick", "kick")));
  ASSERT_TRUE(ci) << ci.error();
  const auto c = ci->default_controls();
  // The envelope is obtained in two ways for the same note: here through an evaluated hit with
  // empty adjustments, and next from the instrument directly. The two have to agree, or a voice
  // would end differently from what its hit profile says.
  const auto p = plan_of(*ci).evaluate(*ci, note(36, 0.9), c, false, 48000, {});
  const auto envelope = ci->voice_envelope(note(36, 0.9), c, 48000, false);
  ASSERT_TRUE(p && envelope);
  EXPECT_TRUE(test::same_envelope(*envelope, vorn_dsp::instrument::InstrumentProfile::percussion(*p)));
}

}  // namespace
