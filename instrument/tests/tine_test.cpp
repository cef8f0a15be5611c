/*
 * Checks the tine compiler from description to note: which voices it refuses, what they cost, and
 * the profile it computes. Voice keeps the JSON in replaceable pieces, scope() supplies the pan
 * and chorus modulators with adjustable depths, and build() compiles the two together with an
 * attack expression. Some rules need the note or the modulator depths, so such a voice compiles
 * and is refused only by evaluate(). That call has a strict form for probing and a lenient one for
 * playing, and the tests compare their errors.
 */
#include "instrument/src/compile/tine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/family_build.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument;
using compile::EvalError;
using error::ErrorKind;
using test::fails_with;
using test::note;

// Tests replace the index end by searching for the text 0.14, which therefore has to occur just
// once in this source.
constexpr std::string_view fm =
    R"({"type": "fm", "level": {"from": 1, "stages": [{"to": 0.3, "end": 2}]},
        "modulator": {"ratio": 1, "index": {"from": 800, "to": 40, "end": 0.14}}})";
constexpr std::string_view tone = R"({"type": "oscillator", "level": {"from": 0.5, "stages": [{"to": 0.1, "end": 3}]}})";
constexpr std::string_view bell =
    R"({"type": "oscillator", "ratio": 14, "level": {"from": 0.2, "stages": [{"to": 0.0001, "end": 0.3}]}})";
constexpr std::string_view tonebar = R"({"type": "oscillator", "ratio": 0.5, "level": {"from": 0.1, "stages": [{"to": 0.01, "end": 1}]}})";
// Host noise: the instrument reports through noise_frames() how many values it needs, and the host
// passes them to prepared_burst().
constexpr std::string_view hammer =
    R"({"type": "noise", "burst": {"seconds": 0.01, "fade": {"power": 2}, "random": "host"},
        "filter": {"type": "bandpass", "frequency": 2000, "q": 1}, "level": 0.2})";
// The burst repeats the hammer's field for field, which the compiler requires; the filter and
// level may differ.
constexpr std::string_view damper =
    R"({"type": "noise", "start": "release", "burst": {"seconds": 0.01, "fade": {"power": 2}, "random": "host"},
        "filter": {"type": "bandpass", "frequency": 900}, "level": 0.1})";
constexpr std::string_view shaper = R"({"type": "shaper", "curve": "rhodes", "drive": 1.2})";
// The modulator names here and in the pan have to match those in scope().
constexpr std::string_view delay = R"({"type": "delay", "time": {"base": 0.01, "mod": "chorus_motion"}, "mix": 0.3})";
constexpr std::string_view pan = R"({"type": "pan", "position": {"base": 0, "mod": "pan_motion"}})";
constexpr std::string_view envelope = R"({"curve": "exponential", "level": 0.8})";

struct Voice {
  // The smallest accepted list. A tonebar goes in at index 3, before the hammer, and a damper goes
  // at the end.
  std::vector<std::string> sources{std::string(fm), std::string(tone), std::string(bell), std::string(hammer)};
  std::string shaper_block{shaper};
  std::string lowpass = R"({"type": "lowpass", "cutoff": 12000})";
  std::string delay_block{delay};
  std::string pan_block{pan};
  std::string envelope_object{envelope};
  // Extra voice fields, pasted after the envelope; text placed here begins with a comma.
  std::string tail;

  std::string text() const {
    std::string s = R"({"sources": [)";
    for (std::size_t i = 0; i < sources.size(); ++i) s += (i ? ", " : "") + sources[i];
    // Fixes the chain positions that the error paths rely on: shaper 0, highpass 1, gain 2,
    // shelves 3 and 4, lowpass 5, delay 6, pan 7.
    s += R"(], "chain": [)" + shaper_block +
         R"(, {"type": "highpass", "cutoff": 40}, {"type": "gain", "value": 1},
              {"type": "low_shelf", "frequency": 200, "gain_db": 2}, {"type": "high_shelf", "frequency": 4000, "gain_db": -3}, )" +
         lowpass + ", " + delay_block + ", " + pan_block + R"(], "envelope": )" + envelope_object + tail + "}";
    return s;
  }
};

// pan_motion then chorus_motion, one LFO each.
compile::blocks::ScopePlan scope(float pan_depth = 0.3f, float chorus_depth = 0.002f, float second_pan_depth = 0.0f) {
  compile::blocks::ScopePlan s;
  s.names = {"pan_motion", "chorus_motion"};
  s.modulators.count = 2;
  s.modulators.modulators[0].terms[0] = {0.5f, pan_depth};
  // Written in any case, but counted by term_count only when its depth is not 0, so the default
  // pan modulator has one term.
  s.modulators.modulators[0].terms[1] = {0.7f, second_pan_depth};
  s.modulators.modulators[0].term_count = second_pan_depth != 0.0f ? 2 : 1;
  s.modulators.modulators[1].terms[0] = {0.3f, chorus_depth};
  s.modulators.modulators[1].term_count = 1;
  return s;
}

// The default scope is a temporary that lives until the end of the calling expression, long enough
// for the reference captured below. The attack is expression text: "attack" takes the note's
// value, "0" fixes it.
error::Result<compile::CompiledInstrument> build(const Voice& v, const compile::blocks::ScopePlan& s = scope(),
                                                 std::string_view attack = "attack") {
  return test::build_with([&s](compile::Compiler& c, const json::Obj& o) { return compile::tine::plan(c, o, s); },
                          v.text(), attack);
}
// Throws if the compiled plan belongs to another family. The reference points into ci, so ci has
// to outlive it.
const compile::tine::Plan& plan_of(const compile::CompiledInstrument& ci) { return std::get<compile::tine::Plan>(ci.plan); }

TEST(TinePlan, Costs) {
  const auto rhodes = build(Voice{});
  ASSERT_TRUE(rhodes) << rhodes.error();
  const auto cost = plan_of(*rhodes).cost();
  // Adds up as 4 oscillators (carrier, modulator, tone, bell) at 3.03, 3 stages at 0.45, 5 biquads
  // at 0.29, noise 0.41, envelope 1.51, shaper 6.97, moving pan 0.03 and tine graph 5.10, which is
  // 28.94. The text below also quotes the pickup and damper prices, though this voice has neither.
  EXPECT_EQ(cost.hundredths, 2894u);
  EXPECT_EQ(cost.text,
            "envelope 1.51, table oscillator 3.03, stages 0.45, noise 0.41, biquad 0.29, 2x shaper 6.97, pan 0.00, "
            "moving pan 0.03, tine graph 5.10, pickup 1.60, damper 0.70");
  Voice with_damper;
  with_damper.sources.push_back(std::string(damper));
  Voice with_pickup;
  with_pickup.shaper_block = R"({"type": "shaper", "curve": "pickup", "drive": 1, "offset": 0.5, "output": "emf"})";
  Voice with_tonebar;
  // Index 3 lies between the bell and the hammer, where the optional tonebar belongs.
  with_tonebar.sources.insert(with_tonebar.sources.begin() + 3, std::string(tonebar));
  Voice everything = with_tonebar;
  everything.sources.push_back(std::string(damper));
  // Extras add to the base independently: damper 70, pickup 160, and a tonebar 303 for its
  // oscillator plus 45 for its stages, 348 together.
  for (const auto& [voice, want] : std::vector<std::pair<Voice, std::uint32_t>>{
           {with_damper, 2894 + 70}, {with_pickup, 2894 + 160}, {with_tonebar, 2894 + 348}, {everything, 2894 + 348 + 70}}) {
    const auto ci = build(voice);
    ASSERT_TRUE(ci) << ci.error();
    EXPECT_EQ(plan_of(*ci).cost().hundredths, want);
  }
}

TEST(TinePlan, Refusals) {
  const std::string long_sources =
      "this voice family's sources are, in order: fm, oscillator (tone), oscillator (bell), optional oscillator "
      "(tonebar), noise (hammer), optional noise with \"start\": \"release\" (damper)";
  struct Row {
    std::function<void(Voice&)> change;
    test::Expected want;
  };
  // Derives a variant of the damper by replacing the first match of from. The text has to be
  // present, since std::string::replace throws on a position of npos.
  const auto noise_with = [](std::string_view from, std::string_view to) {
    std::string s(damper);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // With four sources, a wrong type is blamed on its index with the short order. A bad count, or a
  // fifth source that fits neither optional slot, is blamed on the whole list with the long one.
  // The noise row that replaces "start" by itself yields the unchanged damper, put where the
  // hammer belongs. The index end takes one or two terms, so both an empty list and three terms
  // fail. The envelope curve must be written out: leaving it off is Missing, while "linear" is
  // Unsupported.
  const std::vector<Row> rows = {
      {[&](Voice& v) { v.sources = {std::string(fm), std::string(tone), std::string(hammer), std::string(hammer)}; },
       {ErrorKind::Unsupported, "$.voice.sources[2]",
        "this voice family's sources are, in order: fm, oscillator, oscillator, noise"}},
      {[&](Voice& v) { v.sources.pop_back(); }, {ErrorKind::Unsupported, "$.voice.sources", long_sources}},
      {[&](Voice& v) { v.sources.push_back(std::string(tone)); }, {ErrorKind::Unsupported, "$.voice.sources", long_sources}},
      {[&](Voice& v) { v.sources[3] = noise_with(R"("start": "release", )", R"("start": "release", )"); },
       {ErrorKind::Unsupported, "$.voice.sources[3]", "the hammer (the first noise source) starts at the onset; a damper follows it"}},
      {[&](Voice& v) { v.sources.push_back(std::string(hammer)); },
       {ErrorKind::Unsupported, "$.voice.sources[4]", "a tine voice's second noise source is its damper: write \"start\": \"release\""}},
      {[&](Voice& v) { v.sources.push_back(noise_with(R"("seconds": 0.01, )", R"("seconds": 0.01, "round": "ceil", )")); },
       {ErrorKind::Unsupported, "$.voice.sources[4]", "the damper replays the hammer's burst: give it the same burst"}},
      {[&](Voice& v) { v.sources[0].replace(v.sources[0].find("0.14"), 4, "[]"); },
       {ErrorKind::Range, "$.voice.sources[0].modulator.index.end", "the index end is one or two terms added to the onset"}},
      {[&](Voice& v) { v.sources[0].replace(v.sources[0].find("0.14"), 4, "[0.1, 0.2, 0.3]"); },
       {ErrorKind::Range, "$.voice.sources[0].modulator.index.end", "the index end is one or two terms added to the onset"}},
      {[&](Voice& v) { v.sources[1] = R"({"type": "oscillator", "waveform": "sawtooth", "level": 1})"; },
       {ErrorKind::Unsupported, "$.voice.sources[1].waveform",
        "'sawtooth' is not one of: sine_table (tine oscillators read the family's sine table)"}},
      {[&](Voice& v) { v.shaper_block = R"({"type": "shaper", "curve": "tape", "drive": 1})"; },
       {ErrorKind::Unsupported, "$.voice.chain[0].curve", "a tine voice's shaper is the 'rhodes' curve or the 'pickup'"}},
      {[&](Voice& v) { v.shaper_block = R"({"type": "shaper", "curve": "rhodes", "reed": 0.5, "drive": 1})"; },
       {ErrorKind::Unsupported, "$.voice.chain[0].reed", "'reed' belongs to the 'pickup' curve"}},
      {[&](Voice& v) { v.shaper_block = R"({"type": "shaper", "curve": "pickup", "drive": 1})"; },
       {ErrorKind::Missing, "$.voice.chain[0].offset", "required field 'offset' is missing"}},
      {[&](Voice& v) { v.shaper_block = R"({"type": "shaper", "curve": "rhodes", "oversample": 4, "drive": 1})"; },
       {ErrorKind::Unsupported, "$.voice.chain[0].oversample", "only 2x oversampling is compiled"}},
      {[&](Voice& v) { v.lowpass = R"({"type": "lowpass", "cutoff": 9000, "sweep": {"duration": 1}})"; },
       {ErrorKind::Unsupported, "$.voice.chain[5].sweep", "the tine lowpass does not sweep"}},
      {[&](Voice& v) { v.envelope_object = R"({"curve": "linear", "level": 1})"; },
       {ErrorKind::Unsupported, "$.voice.envelope.curve", "the tine voice's output envelope is exponential"}},
      {[&](Voice& v) { v.envelope_object = R"({"level": 1})"; },
       {ErrorKind::Missing, "$.voice.envelope.curve", "required field 'curve' is missing"}},
      {[&](Voice& v) { v.envelope_object = R"({"curve": "exponential", "level": {"from": 1, "stages": [{"to": 0.5, "end": 1}]}})"; },
       {ErrorKind::Unsupported, "$.voice.envelope.level", "the envelope level is not modulated"}},
      {[&](Voice& v) { v.tail = R"(, "parameter_start": "admission")"; },
       {ErrorKind::Unsupported, "$.voice.parameter_start", "this voice family starts its parameters at its first rendered quantum only"}},
      {[&](Voice& v) { v.tail = R"(, "ends": "max_length")"; },
       {ErrorKind::Unsupported, "$.voice.ends", "'max_length' is not compiled for this voice family (it ends by release)"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Edits start from the default voice each time, so a row carries a single fault.
    Voice v;
    rows[i].change(v);
    EXPECT_TRUE(fails_with(build(v), rows[i].want)) << "row " << i;
  }
}

TEST(TinePlan, AcceptedShapes) {
  // One term may stand bare or in a list, and a second may be an expression of the velocity.
  for (const std::string_view end : {"0.14", "[0.14]", R"([0.14, "v * 0.22"])"}) {
    Voice v;
    v.sources[0].replace(v.sources[0].find("0.14"), 4, end);
    // Naming the sine table is accepted, just like leaving the waveform out as the default tone
    // does.
    v.sources[1] = R"({"type": "oscillator", "waveform": "sine_table", "level": 1})";
    EXPECT_TRUE(build(v)) << end;
  }
  Voice oversampled;
  // Factor 9 fails at the same path as factor 4 but with another message: 4 is recognised and then
  // declined as not compiled, 9 is turned down by a different check.
  oversampled.shaper_block = R"({"type": "shaper", "curve": "rhodes", "oversample": 9, "drive": 1})";
  const auto refused = build(oversampled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, "$.voice.chain[0].oversample");
  EXPECT_NE(refused.error().message, "only 2x oversampling is compiled");
}

TEST(TinePlan, EvaluatesTheProfile) {
  // Turns on both optional sources and the pickup, and gives the release scale, lift and second
  // index term values that show up in the profile.
  Voice v;
  v.sources.insert(v.sources.begin() + 3, std::string(tonebar));
  v.sources.push_back(std::string(damper));
  v.shaper_block = R"({"type": "shaper", "curve": "pickup", "drive": 1, "offset": 0.5, "reed": 0.25, "output": "emf"})";
  v.envelope_object = R"({"curve": "exponential", "level": 0.8, "release_scale": 0.5, "lift": "2 * v"})";
  v.sources[0].replace(v.sources[0].find("0.14"), 4, R"([0.14, "v * 0.25"])");
  const auto ci = build(v);
  ASSERT_TRUE(ci) << ci.error();
  // The arguments are key 60, velocity 0.8, onset 0, release 0.4 and attack 0.02. Hence the scaled
  // release is 0.4 * 0.5 = 0.2, and the lift comes to 2 * 0.8 = 1.6 before clamping.
  const auto p = plan_of(*ci).evaluate(*ci, note(60, 0.8, 0.0, 0.4, 0.02), ci->default_controls(), false, 48000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pickup, vorn_dsp::rhodes::Pickup::Emf);
  EXPECT_EQ(p->pickup_offset, 0.5f);
  EXPECT_EQ(p->pickup_reed, 0.25f);
  EXPECT_EQ(p->lift, 1.0f);  // 1.6 clamps into 0..1 while playing
  EXPECT_DOUBLE_EQ(p->release, 0.2);
  EXPECT_DOUBLE_EQ(p->attack, 0.02);
  // The carrier and the tone give no ratio and get 1; only the bell's 14 stands out.
  EXPECT_EQ(p->ratios, (std::array<double, 4>{1.0, 1.0, 1.0, 14.0}));  // carrier, modulator, tone, bell
  // The terms stay separate: 0.14 as written, and 0.8 * 0.25 = 0.2 from the velocity.
  EXPECT_EQ(p->index_end, (std::array<double, 2>{0.14, 0.2}));
  EXPECT_EQ(p->index_from, 800.0f);
  ASSERT_TRUE(p->tonebar);
  EXPECT_EQ(p->tonebar->ratio, 0.5);
  ASSERT_TRUE(p->damper);
  EXPECT_EQ(p->damper->bandpass.frequency, 900.0);
  EXPECT_EQ(p->damper->level, 0.1f);
  // Modulators are stored as indices into the scope, where pan_motion comes first and
  // chorus_motion second.
  EXPECT_EQ(p->pan_modulator, std::optional<std::size_t>(0));
  EXPECT_EQ(p->delay_modulator, std::optional<std::size_t>(1));
  EXPECT_EQ(p->delay_time, 0.01f);
  EXPECT_EQ(p->hammer.random.kind, vorn_dsp::blocks::Random::Kind::Host);
  EXPECT_TRUE(p->valid());

  // The default voice shows the absent case: no pickup, zero offset and lift, and empty optionals
  // for the tonebar and damper.
  const auto rhodes = build(Voice{});
  ASSERT_TRUE(rhodes);
  const auto plain = plan_of(*rhodes).evaluate(*rhodes, note(60), rhodes->default_controls(), false, 48000);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pickup, vorn_dsp::rhodes::Pickup::None);
  EXPECT_EQ(plain->pickup_offset, 0.0f);
  EXPECT_EQ(plain->lift, 0.0f);
  EXPECT_FALSE(plain->tonebar);
  EXPECT_FALSE(plain->damper);
}

// Each rule in its probing form (a Check naming the parameter) and its playing form.
TEST(TinePlan, NoteRules) {
  struct Row {
    Voice voice;
    compile::blocks::ScopePlan scope;
    std::string_view attack;
    // Left empty, it marks a row whose note must be accepted in both forms.
    std::string_view message;
    bool refused_while_playing;
  };
  Voice zero_end;
  // Two terms satisfy the compiler's count, so the voice builds. Their sum is 0, which leaves the
  // sweep no length, and that is found only when a note is evaluated.
  zero_end.sources[0].replace(zero_end.sources[0].find("0.14"), 4, "[0, 0]");
  Voice deep_delay;
  // The 0.04 s base passes or fails by depth: with 0.02 it reaches 0.06 s and is refused, with
  // 0.01 it lands on the 0.05 s limit and passes.
  deep_delay.delay_block = R"({"type": "delay", "time": {"base": 0.04, "mod": "chorus_motion"}, "mix": 0.3})";
  Voice wide_pan;
  // Depths count by magnitude. With terms of 0.3 and -0.3 the position can reach 0.5 + 0.3 + 0.3 =
  // 1.1 and is refused; a signed sum would cancel to 0.5 and let it through.
  wide_pan.pan_block = R"({"type": "pan", "position": {"base": 0.5, "mod": "pan_motion"}})";
  const std::vector<Row> rows = {
      {zero_end, scope(), "attack", "the index sweep must end after the onset", true},
      {deep_delay, scope(0.3f, 0.02f), "attack", "the delay time plus its modulator's depth must stay within 0.05 s", true},
      {deep_delay, scope(0.3f, 0.01f), "attack", "", false},
      {wide_pan, scope(0.3f, 0.002f, -0.3f), "attack", "the pan position plus its modulator's depth must stay within -1..1", true},
      {Voice{}, scope(), "0", "an exponential envelope needs an attack above 0", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto ci = build(rows[i].voice, rows[i].scope, rows[i].attack);
    // Each of these voices compiles; the rules under test belong to evaluate().
    ASSERT_TRUE(ci) << ci.error();
    const auto& plan = plan_of(*ci);
    const auto strict = plan.evaluate(*ci, note(60), ci->default_controls(), true, 48000);
    const auto lenient = plan.evaluate(*ci, note(60), ci->default_controls(), false, 48000);
    if (rows[i].message.empty()) {
      EXPECT_TRUE(strict && lenient) << "row " << i;
      continue;
    }
    ASSERT_FALSE(strict) << "row " << i;
    EXPECT_EQ(strict.error().kind, EvalError::Kind::Check) << "row " << i;
    EXPECT_EQ(strict.error().message, rows[i].message) << "row " << i;
    ASSERT_FALSE(lenient) << "row " << i;
    // engine_error() reduces either kind of lenient error to the engine's own code, so this holds
    // both for the index rule and for the others. tine_profile() below reports that same code.
    EXPECT_EQ(lenient.error().engine_error(), vorn_dsp::Error::InvalidParameter) << "row " << i;
    EXPECT_EQ(ci->tine_profile(note(60), ci->default_controls(), 48000).error(), vorn_dsp::Error::InvalidParameter);
  }
  // Only the index rule stays a Check while playing; the others are the engine's refusal.
  const auto ci = build(deep_delay, scope(0.3f, 0.02f));
  EXPECT_EQ(plan_of(*ci).evaluate(*ci, note(60), ci->default_controls(), false, 48000).error().kind, EvalError::Kind::Inputs);
}

TEST(TinePlan, RefusesBrokenNotesAndRates) {
  const auto ci = build(Voice{});
  ASSERT_TRUE(ci);
  const auto& plan = plan_of(*ci);
  const auto c = ci->default_controls();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(plan.evaluate(*ci, note(60, 0.8, nan), c, false, 48000).error().engine, vorn_dsp::Error::InvalidParameter);
  // A rate that is not a number has its own error, distinct from the one for a bad note.
  EXPECT_EQ(plan.evaluate(*ci, note(60), c, false, nan).error().engine, vorn_dsp::Error::InvalidSampleRate);
  // A finite key can still be refused: 1e300 is far beyond any usable pitch.
  EXPECT_EQ(plan.evaluate(*ci, note(1e300), c, false, 48000).error().engine, vorn_dsp::Error::InvalidParameter);
  // A huge onset saturates the uniforms' frame; the note still evaluates.
  EXPECT_TRUE(plan.evaluate(*ci, note(60, 0.8, 1e300), c, false, 48000));
  // The hammer's host noise count: floor of seconds × rate, saturating.
  EXPECT_EQ(ci->noise_frames(48000), 480u);
  EXPECT_EQ(ci->noise_frames(nan), 0u);
  EXPECT_EQ(ci->noise_frames(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ci->noise_frames(-1), 0u);
}

TEST(TinePlan, PreparesItsBurstAndEvaluatesWithoutAllocating) {
  Voice v;
  v.sources.push_back(std::string(damper));
  const auto ci = build(v);
  ASSERT_TRUE(ci) << ci.error();
  // Sized by the instrument's own count, as the burst is built from exactly this many host values.
  std::vector<double> noise(ci->noise_frames(48000));
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<double>((i * 7919) % 1000) / 1000.0;
  const auto burst = ci->prepared_burst(noise, vorn_base::ProcessSpec{48000});
  // Tests two things: that the call succeeded and that it produced a burst. The damper adds no
  // samples, because it replays the hammer's burst.
  ASSERT_TRUE(burst && *burst);
  EXPECT_EQ((*burst)->samples.size(), noise.size());
  // Built before the guard so that its own allocations, if any, are not charged to evaluate().
  const auto controls = ci->default_controls();
  bool ok = false;
  VORN_EXPECT_NO_ALLOC(ok = plan_of(*ci).evaluate(*ci, note(60), controls, false, 48000).has_value());
  EXPECT_TRUE(ok);
}

TEST(TinePlan, VoiceEnvelopeIsTheTineProfile) {
  const auto ci = build(Voice{});
  ASSERT_TRUE(ci) << ci.error();
  const auto c = ci->default_controls();
  const auto p = ci->tine_profile(note(60), c, 48000);
  const auto envelope = ci->voice_envelope(note(60), c, 48000, false);
  ASSERT_TRUE(p && envelope);
  // The tine profile is wrapped as a general instrument profile so that it can be compared with
  // what voice_envelope() returns.
  EXPECT_TRUE(test::same_envelope(*envelope, vorn_dsp::instrument::InstrumentProfile::tine(*p)));
}

}  // namespace
