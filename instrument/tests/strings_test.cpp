/*
 * Checks which voice descriptions the strings compiler accepts, what it charges for them and what
 * it computes for a note. Voice holds the JSON in pieces, so a test can change one piece and leave
 * the rest valid; text() joins them and build() compiles the result against a fixed scope of two
 * modulators. The tests then take the strings plan out of the compiled instrument and ask it for a
 * cost or for a note's pair of records. Errors come from two stages: build() refuses a bad
 * description, evaluate() a bad note.
 */
#include "instrument/src/compile/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/family_build.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument;
using error::ErrorKind;
using test::fails_with;
using test::note;

constexpr std::string_view string_source = R"({"type": "string", "detune": {"base": -7, "mod": "tape"}, "level": 0.5, "saw": 0.3})";
constexpr std::string_view body = R"({"type": "oscillator", "waveform": "square", "ratio": 0.5, "detune": {"base": 0, "mod": "tape"}, "level": 0.2})";
constexpr std::string_view partial =
    R"({"type": "oscillator", "ratio": 2, "detune": {"base": 3, "mod": "tape"}, "level": {"from": 0.2, "stages": [{"to": 0.05, "end": 1}]}})";
// The burst is seeded, so the host supplies no noise: noise_frames() is 0 and prepared_burst()
// works from an empty input.
constexpr std::string_view thump =
    R"({"type": "noise", "burst": {"seconds": 0.02, "fade": {"decay": 0.005}, "random": {"seed": 7}},
        "filter": {"type": "lowpass", "cutoff": 1200}, "level": 0.1})";

struct Voice {
  // The order is part of what the compiler checks: three strings, the body, the partial, the
  // thump. Tests address them by these indices, 0 to 5.
  std::vector<std::string> sources{std::string(string_source), std::string(string_source), std::string(string_source),
                                   std::string(body), std::string(partial), std::string(thump)};
  // The sweep start is an expression over the filter's own cutoff: 6000 * 0.5 gives 3000.
  std::string lowpass = R"({"type": "lowpass", "cutoff": 6000, "q": 0.9, "sweep": {"from": "cutoff * 0.5", "duration": 0.8}})";
  std::string shaper = R"({"type": "shaper", "curve": "tape", "drive": 1.1})";
  std::string envelope = R"({"level": 0.7})";
  // Pasted inside the voice object right after the envelope, so any text here has to begin with a
  // comma.
  std::string tail = R"(, "parameter_start": "admission")";

  std::string text() const {
    std::string s = R"({"sources": [)";
    for (std::size_t i = 0; i < sources.size(); ++i) s += (i ? ", " : "") + sources[i];
    // Chain positions matter to the expected error paths: the lowpass is chain[0], the amp
    // chain[1] and the shaper chain[2].
    return s + R"(], "chain": [)" + lowpass + R"(, {"type": "amp", "from": 1, "stages": [{"to": 0.7, "end": 2}]}, )" +
           shaper + R"(, {"type": "gain", "value": 0.9}, {"type": "high_shelf", "frequency": 5000, "gain_db": -2},
              {"type": "highpass", "cutoff": 60}], "envelope": )" + envelope + tail + "}";
  }
};

// The whole voice without any modulator, with a constant partial level and no sweep.
Voice plain() {
  Voice v;
  // Covers the five pitched sources and leaves the thump alone. Each modulated value is cut down
  // to its base, so {"base": -7, "mod": "tape"} becomes -7. This is plain text surgery: it needs
  // the base to come first, followed by a comma, and no nested object before the closing brace.
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string from = R"({"base": )";
    // Ends because each replacement removes the text being searched for.
    while (v.sources[i].find(from) != std::string::npos) {
      const auto at = v.sources[i].find(from);
      const auto end = v.sources[i].find('}', at);
      const auto comma = v.sources[i].find(',', at);
      v.sources[i].replace(at, end + 1 - at, v.sources[i].substr(at + from.size(), comma - at - from.size()));
    }
  }
  v.sources[4] = R"({"type": "oscillator", "ratio": 2, "level": 0.2})";
  // Above half of a 48000 Hz rate on purpose. It still compiles because there is no sweep; the
  // same cutoff with a sweep is refused by build().
  v.lowpass = R"({"type": "lowpass", "cutoff": 30000})";
  return v;
}

compile::blocks::ScopePlan scope() {
  compile::blocks::ScopePlan s;
  // A name and its modulator share an index, so "tape" is modulator 0 and "wow" is modulator 1.
  s.names = {"tape", "wow"};
  s.modulators.count = 2;
  s.modulators.modulators[0].terms[0] = {0.4f, 6.0f};
  s.modulators.modulators[0].term_count = 1;
  s.modulators.modulators[1].terms[0] = {1.5f, 2.0f};
  s.modulators.modulators[1].term_count = 1;
  return s;
}

error::Result<compile::CompiledInstrument> build(const Voice& v) {
  // The lambda holds a reference to this local, which lives until build_with() has returned.
  const auto s = scope();
  return test::build_with([&s](compile::Compiler& c, const json::Obj& o) { return compile::strings::plan(c, o, s); },
                          v.text());
}
// std::get throws if the instrument was compiled to another family's plan, so a wrong family ends
// the test at once.
const compile::strings::Plan& plan_of(const compile::CompiledInstrument& ci) {
  return std::get<compile::strings::Plan>(ci.plan);
}

TEST(StringsPlan, Costs) {
  const auto ice = build(Voice{});
  ASSERT_TRUE(ice) << ice.error();
  const auto cost = plan_of(*ice).cost();
  // The text lists unit prices, while the total counts uses: 8 oscillators at 3.03, 8 detunes at
  // 0.71, 2 stages at 0.45, 3 biquads at 0.29, and one each of envelope, noise, lowpass, sweep and
  // shaper make 43.92.
  EXPECT_EQ(cost.hundredths, 4392u);
  EXPECT_EQ(cost.text,
            "envelope 1.51, table oscillator 3.03, modulated detune 0.71, stages 0.45, noise 0.41, biquad 0.29, "
            "lowpass 0.29, sweep 3.05, 2x shaper 6.97, string graph 0.00");
  const auto simple = build(plain());
  ASSERT_TRUE(simple) << simple.error();
  // Down by 918 from the full voice: 8 detunes at 71, one stage at 45 and the sweep at 305.
  EXPECT_EQ(plan_of(*simple).cost().hundredths, 3474u);
}

TEST(StringsPlan, Refusals) {
  const std::string order =
      "this voice family's sources are, in order: string, string, string, oscillator, oscillator, noise";
  const std::string same = "string voices detune every tone source by the same modulator (or none)";
  struct Row {
    std::function<void(Voice&)> change;
    test::Expected want;
  };
  // Paths point as deep as the fault allows. A source too few blames the list, one too many blames
  // index 6, and a wrong type blames its own index. Detune must agree across the tone sources, so
  // a body without one and a string on "wow" both fail against the "tape" of the others.
  const std::vector<Row> rows = {
      {[](Voice& v) { v.sources.pop_back(); }, {ErrorKind::Unsupported, "$.voice.sources", order}},
      {[](Voice& v) { v.sources.push_back(std::string(thump)); }, {ErrorKind::Unsupported, "$.voice.sources[6]", order}},
      {[](Voice& v) { v.sources[2] = std::string(body); }, {ErrorKind::Unsupported, "$.voice.sources[2]", order}},
      {[](Voice& v) { v.sources[3] = R"({"type": "oscillator", "level": 0.2})"; },
       {ErrorKind::Unsupported, "$.voice.sources[3].detune", same}},
      {[](Voice& v) { v.sources[1] = R"({"type": "string", "detune": {"base": 2, "mod": "wow"}, "level": 0.5, "saw": 0.3})"; },
       {ErrorKind::Unsupported, "$.voice.sources[1].detune", same}},
      {[](Voice& v) { v.sources[4] = R"({"type": "oscillator", "waveform": "sine", "level": 0.2})"; },
       {ErrorKind::Unsupported, "$.voice.sources[4].waveform",
        "'sine' is not one of: sine_table, sawtooth, triangle, square (string oscillators read the prepared tables)"}},
      {[](Voice& v) {
         // The detune stays on "tape" so that the moving level is the only fault. The default
         // partial has a level of the same form and compiles.
         v.sources[3] = R"({"type": "oscillator", "detune": {"base": 0, "mod": "tape"}, "level": {"from": 1, "stages": [{"to": 0.5, "end": 1}]}})";
       },
       {ErrorKind::Unsupported, "$.voice.sources[3].level", "the body oscillator has a constant level (the partial may move)"}},
      {[](Voice& v) { v.sources[5].insert(1, R"("start": "onset", )"); },
       {ErrorKind::Unsupported, "$.voice.sources[5].start", "only a tine voice's damper (its second noise source) starts at the release"}},
      {[](Voice& v) { v.sources[5].replace(v.sources[5].find(R"({"seed": 7})"), 11, R"("host")"); },
       {ErrorKind::Unsupported, "$.voice.sources[5].burst.random", "this family's noise is seeded: write { \"seed\": integer }"}},
      {[](Voice& v) { v.lowpass = R"({"type": "lowpass", "cutoff": 30000, "sweep": {"duration": 1}})"; },
       {ErrorKind::Range, "$.voice.chain[0].cutoff", "30000 is outside 10..=24000"}},
      {[](Voice& v) { v.shaper = R"({"type": "shaper", "curve": "rhodes", "drive": 1})"; },
       {ErrorKind::Unsupported, "$.voice.chain[2].curve", "this voice family prepares the 'tape' curve"}},
      {[](Voice& v) { v.envelope = R"({"curve": "exponential", "level": 1})"; },
       {ErrorKind::Unsupported, "$.voice.envelope.curve",
        "this voice family's output envelope is linear (exponential envelopes are compiled for fm voices)"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A fresh voice per row keeps one row's edit from leaking into the next.
    Voice v;
    rows[i].change(v);
    EXPECT_TRUE(fails_with(build(v), rows[i].want)) << "row " << i;
  }
  // With no modulator anywhere, oscillators without a detune compile.
  Voice none = plain();
  // The same source text is refused above, where the other sources follow "tape"; here there is no
  // modulator to disagree with.
  none.sources[3] = R"({"type": "oscillator", "level": 0.2})";
  EXPECT_TRUE(build(none));
}

TEST(StringsPlan, EvaluatesBothRecords) {
  const auto ice = build(Voice{});
  ASSERT_TRUE(ice) << ice.error();
  const auto r = plan_of(*ice).evaluate(*ice, note(60), ice->default_controls(), true, 48000);
  ASSERT_TRUE(r);
  // One note yields two records: m with the modes and the filter, s with the string settings,
  // thump and drive.
  const auto& [m, s] = *r;
  // Nine bits: two modes for each of three strings (0 to 5), the body (6), the partial (7) and the
  // thump (8).
  EXPECT_EQ(m.mode_mask, 0x1ffu);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(m.modes[2 * k].waveform, 3);
    EXPECT_EQ(m.modes[2 * k + 1].waveform, 2);
    EXPECT_EQ(m.modes[2 * k].detune, -7.0);
    EXPECT_EQ(s.strings[k].level, 0.5f);
    EXPECT_EQ(s.strings[k].saw, 0.3f);
  }
  EXPECT_EQ(m.modes[6].waveform, 1);  // square
  EXPECT_EQ(m.modes[6].ratio, 0.5);
  EXPECT_EQ(m.modes[7].waveform, 0);
  EXPECT_EQ(m.modes[7].detune, 3.0);
  EXPECT_EQ(m.modes[8].ratio, 0.0);
  EXPECT_EQ(m.modes[8].waveform, 255);
  // Modes 9 and 10 lie outside the mask and hold resting values: ratio 1 and an endless decay.
  EXPECT_EQ(m.modes[9].ratio, 1.0);
  EXPECT_TRUE(std::isinf(m.modes[10].decay));
  EXPECT_EQ(m.lowpass_cutoff, 6000.0);
  ASSERT_TRUE(m.cutoff_sweep);
  EXPECT_EQ(m.cutoff_sweep->start, 3000.0f);
  EXPECT_EQ(m.cutoff_sweep->end, 6000.0f);  // an absent end stays at the cutoff
  EXPECT_EQ(m.cutoff_sweep->q_db, 0.9);
  EXPECT_TRUE(m.profile_anchor);
  // Index 0 is "tape" in scope(), the one modulator that the tone sources share.
  EXPECT_EQ(s.detune_modulator, std::optional<std::size_t>(0));
  EXPECT_EQ(s.thump.random, vorn_dsp::blocks::Random::seeded(7));
  EXPECT_EQ(s.drive, 1.1f);
  EXPECT_TRUE(s.valid());

  // Without a sweep the cutoff is checked per note against half the rate.
  const auto simple = build(plain());
  ASSERT_TRUE(simple);
  // The boolean picks the mode. False, as in playing, clamps 30000 to 48000 / 2 = 24000; true, as
  // in probing, reports OutOfRange instead.
  const auto clamped = plan_of(*simple).evaluate(*simple, note(60), simple->default_controls(), false, 48000);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->first.lowpass_cutoff, 24000.0);
  EXPECT_FALSE(clamped->first.cutoff_sweep);
  EXPECT_FALSE(clamped->second.detune_modulator);
  const auto strict = plan_of(*simple).evaluate(*simple, note(60), simple->default_controls(), true, 48000);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, compile::EvalError::Kind::OutOfRange);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An onset that is not a number is refused even in the lenient mode, whereas a huge finite one
  // is accepted.
  EXPECT_EQ(plan_of(*simple).evaluate(*simple, note(60, 0.8, nan), simple->default_controls(), false, 48000).error().engine,
            vorn_dsp::Error::InvalidParameter);
  EXPECT_TRUE(plan_of(*simple).evaluate(*simple, note(60, 0.8, 1e300), simple->default_controls(), false, 48000));
  EXPECT_EQ(simple->noise_frames(48000), 0u);  // the thump is seeded
}

TEST(StringsPlan, PreparesItsBurstAndEvaluatesWithoutAllocating) {
  const auto ci = build(Voice{});
  ASSERT_TRUE(ci) << ci.error();
  EXPECT_TRUE(ci->needs_waveforms());
  const auto burst = ci->prepared_burst({}, vorn_base::ProcessSpec{48000});
  ASSERT_TRUE(burst && *burst);
  // Fetched ahead of the guarded statement, so that only evaluate() is measured. The result is
  // kept in ok and asserted afterwards, outside the guard.
  const auto controls = ci->default_controls();
  bool ok = false;
  VORN_EXPECT_NO_ALLOC(ok = plan_of(*ci).evaluate(*ci, note(60), controls, false, 48000).has_value());
  EXPECT_TRUE(ok);
}

TEST(StringsPlan, VoiceEnvelopeIsTheStringsProfile) {
  const auto ci = build(Voice{});
  ASSERT_TRUE(ci) << ci.error();
  const auto c = ci->default_controls();
  // Two routes to the same envelope have to agree: the profile used for the voice, first of the
  // pair, and the separate voice_envelope() query.
  const auto p = ci->string_profiles(note(60), c, 48000);
  const auto envelope = ci->voice_envelope(note(60), c, 48000, false);
  ASSERT_TRUE(p && envelope);
  EXPECT_TRUE(test::same_envelope(*envelope, p->first));
}

}  // namespace
