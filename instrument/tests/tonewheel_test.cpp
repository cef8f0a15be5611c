/*
 * Checks the drawbar organ compiler: refused voices, ratio limits, prices, percussion and click,
 * and the timing of the key contacts. Small helpers splice JSON fragments into a complete voice,
 * which build() compiles, and the tests query the resulting plan per note. Besides the note,
 * evaluate() takes a KeyState, which decides whether a percussion sounds and how far it has
 * already decayed. Contact times depend only on the plan, key, onset and rate, and they are
 * compared with a separate Python calculation. That test needs a working python3, since an empty
 * answer counts as a failure.
 */
#include "instrument/src/compile/tonewheel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/seed.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/tests/family_build.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_instrument::compile::tonewheel {
namespace {

using error::ErrorKind;
using test::fails_with;
using test::note;

// No scope is captured here, so plan itself can be handed to build_with().
error::Result<CompiledInstrument> build(std::string_view v) { return test::build_with(plan, v); }
const Plan& plan_of(const CompiledInstrument& ci) { return std::get<Plan>(ci.plan); }

// The ratio is pasted in as raw JSON: 8 gives a number, while an expression must bring its own
// quotes.
std::string bars_of(std::size_t count, std::string_view ratio = "1") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += (i ? ", " : "") + std::string(R"({"ratio": )") + std::string(ratio) + R"(, "level": 0.2})";
  }
  return out;
}

// The arguments are fragments. drawbars holds fields inside the first source's object, while
// more_sources and rest each begin with a comma because they continue a list or an object. The
// first source is fixed as drawbars, so a voice that opens with something else has to be written
// by hand.
std::string voice(std::string_view drawbars, std::string_view more_sources = "",
                  std::string_view chain = R"([{"type": "lowpass", "cutoff": 9000}])", std::string_view rest = "") {
  return R"({"sources": [{"type": "drawbars", )" + std::string(drawbars) + "}" + std::string(more_sources) +
         R"(], "chain": )" + std::string(chain) + R"(, "envelope": {"level": 0.8})" + std::string(rest) + "}";
}

constexpr std::string_view percussion_source =
    R"(, {"type": "percussion", "when": "first_key", "waveform": "sine", "ratio": 2, "level": 0.5, "decay": 0.4,
         "stop": 1})";
constexpr std::string_view click_source =
    R"(, {"type": "noise", "enabled": "v - 0.5", "level": 0.3,
         "burst": {"seconds": 0.004, "fade": {"power": 2}, "random": {"seed": 7}},
         "filter": {"type": "highpass", "cutoff": 1500, "q": 0.7}})";

// Nine bars, table waveform, percussion, click and contacts with a press.
std::string full_organ() {
  // Yields eleven modes: bars at 0 to 8, percussion at 9, click at 10. The bars name no waveform
  // and so read a table, which makes the instrument need waveforms.
  return voice(R"("bars": [)" + bars_of(9, "\"0.5 + key_hash\"") +
                   R"(], "leakage": 0.02,
                   "contacts": {"vary": 0.5, "press": {"below": 0.6, "spread": 0.004, "ramp": 0.001}})",
               std::string(percussion_source) + std::string(click_source));
}

TEST(TonewheelPlan, RefusesBrokenVoices) {
  const std::string order = "a tonewheel voice has one drawbars source, then an optional percussion, then an optional "
                            "noise click";
  // Zero and ten bars fail with one message, the two sides of the range. In the chain, an empty
  // list blames the chain itself, while a surplus or wrong block blames its own index. For
  // sources, the first one out of order is named: with the click ahead of the percussion, that is
  // the percussion at index 2.
  const struct {
    std::string text;
    test::Expected want;
  } cases[] = {
      {voice(R"("bars": [)" + bars_of(10) + "]"),
       {ErrorKind::Range, "$.voice.sources[0].bars", "1 to 9 drawbars are required"}},
      {voice(R"("bars": [])"), {ErrorKind::Range, "$.voice.sources[0].bars", "1 to 9 drawbars are required"}},
      {voice(R"("bars": [)" + bars_of(1) + "]", "",
             R"([{"type": "lowpass", "cutoff": 9000}, {"type": "lowpass", "cutoff": 500}])"),
       {ErrorKind::Unsupported, "$.voice.chain[1]", "the voice has one lowpass"}},
      {voice(R"("bars": [)" + bars_of(1) + "]", "", "[]"),
       {ErrorKind::Unsupported, "$.voice.chain", "a tonewheel voice requires one lowpass in the chain"}},
      {voice(R"("bars": [)" + bars_of(1) + "]", "", R"([{"type": "gain", "value": 1}])"),
       {ErrorKind::Unsupported, "$.voice.chain[0].type", "a tonewheel voice compiles one lowpass"}},
      {voice(R"("bars": [)" + bars_of(1) + "]", "",
             R"([{"type": "lowpass", "cutoff": 9000, "sweep": {"from": 100, "to": 200}}])"),
       {ErrorKind::Unsupported, "$.voice.chain[0].sweep", "a tonewheel lowpass does not sweep"}},
      {voice(R"("bars": [)" + bars_of(1) + "]", std::string(click_source) + std::string(percussion_source)),
       {ErrorKind::Unsupported, "$.voice.sources[2].type", "'percussion' here: " + order}},
      {voice(R"("bars": [)" + bars_of(1) + "]", R"(, {"type": "fm"})"),
       {ErrorKind::Unsupported, "$.voice.sources[1].type", "'fm' here: " + order}},
      {voice(R"("bars": [)" + bars_of(1) + "]", "", R"([{"type": "lowpass", "cutoff": 9000}])",
             R"(, "ends": "max_length")"),
       {ErrorKind::Unsupported, "$.voice.ends", "a tonewheel voice ends by release; the host delivers its cleanup"}},
      {voice(R"("bars": [)" + bars_of(1) + R"(], "leakage": 0.2)"),
       {ErrorKind::Range, "$.voice.sources[0].leakage", "0.2 is outside 0..=0.1"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(build(c.text), c.want)) << c.text;
  // Written in full because voice() would put a drawbars source first.
  const auto first = build(R"({"sources": [{"type": "percussion"}], "chain": [], "envelope": {"level": 1}})");
  EXPECT_TRUE(fails_with(first, {ErrorKind::Unsupported, "$.voice.sources[0].type", "'percussion' here: " + order}));
}

TEST(TonewheelPlan, LimitsFoldBackOrClampTheRatio) {
  // Key 81 is 880 Hz, so a ratio of 8 asks for 7040 Hz, above the 5900 limit. Folding drops an
  // octave to ratio 4 (3520 Hz); clamping stops right at the limit, 5900 / 880, about 6.70.
  for (const auto& [rule, want] : {std::pair{"fold_back", 4.0}, std::pair{"clamp", 5900.0 / 880.0}}) {
    const auto ci = build(voice(R"("limit": {"hz": 5900, "rule": ")" + std::string(rule) + R"("}, "bars": [)" +
                                bars_of(2, "8") + "]"));
    ASSERT_TRUE(ci) << ci.error().debug();
    const auto p = plan_of(*ci).evaluate(*ci, note(81), ci->default_controls(), {}, true, 48000);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->modes[0].ratio, want, 1e-12) << rule;
    EXPECT_EQ(p->mode_mask, 0b11u);
    // The mode after the last bar carries the end marker, so the list can be read without the
    // mask.
    EXPECT_EQ(p->modes[2].release_mode, vorn_dsp::instrument::end_of_modes);
    // Key 45 is 110 Hz; 8 * 110 = 880 Hz stays below the limit, so neither rule touches the ratio.
    const auto low = plan_of(*ci).evaluate(*ci, note(45), ci->default_controls(), {}, true, 48000);
    EXPECT_DOUBLE_EQ(low->modes[0].ratio, 8.0) << "under the limit";
  }
}

TEST(TonewheelPlan, ContactsTakeTheirDefaults) {
  const auto ci = build(voice(R"("bars": [)" + bars_of(3) + R"(], "contacts": {"vary": 0.25})"));
  ASSERT_TRUE(ci) << ci.error().debug();
  // Only vary was written in the voice, so the other values checked here are the compiler's
  // defaults, and press stays absent.
  const auto& m = *plan_of(*ci).contact_model;
  EXPECT_EQ(m.spread, 0.003);
  EXPECT_EQ(m.bounce_after, 0.0004);
  EXPECT_EQ(m.bounce, 0.0002);
  EXPECT_EQ(m.release, 0.002);
  EXPECT_EQ(m.ramp, 0.00008);
  EXPECT_EQ(m.vary, 0.25);
  EXPECT_FALSE(m.press);
  const auto c = plan_of(*ci).contacts(note(60, 0.9, 0.25), 48000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mask, 0b111u);
  EXPECT_TRUE(c->valid());
  // Times are kept as double in the plan and as float in the per-note contacts, hence the looser
  // comparison.
  EXPECT_FLOAT_EQ(c->ramp, 0.00008f);
  // Onset 0.25 s is frame 12000 and this one is 12001. The frame feeds the seed, so repeated
  // strikes of one key vary.
  EXPECT_NE(plan_of(*ci).contacts(note(60, 0.9, 0.25 + 1.0 / 48000), 48000)->press_delay[0], c->press_delay[0])
      << "the next frame strikes differently";
  const auto none = build(voice(R"("bars": [)" + bars_of(1) + "]"));
  // Without a contacts object there is no contact data at all, rather than data filled with zeros.
  EXPECT_FALSE(plan_of(*none).contacts(note(60), 48000));
}

TEST(TonewheelPlan, PricesItsParts) {
  const auto nine = build(voice(R"("waveform": "sine", "bars": [)" + bars_of(9) + "]"));
  ASSERT_TRUE(nine) << nine.error().debug();
  const Cost c = plan_of(*nine).cost();
  // Nine sine bars at 1.53, the lowpass at 0.29 and the envelope at 1.51 make 15.57. The other
  // prices in the text are quoted but not charged.
  EXPECT_EQ(c.hundredths, 1557u);
  EXPECT_EQ(c.text,
            "sine oscillator 1.53, table oscillator 3.03, table voice 1.47, mode decay 0.79, noise 0.41, biquad 0.29, "
            "lowpass 0.29, envelope 1.51");
  const auto full = build(full_organ());
  ASSERT_TRUE(full) << full.error().debug();
  // Nine table oscillators at 303 come first. Then 180 is lowpass plus envelope (29 + 151), 147
  // the table voice, 232 the percussion's sine and decay (153 + 79), and 70 the click's noise and
  // biquad (41 + 29).
  EXPECT_EQ(plan_of(*full).cost().hundredths, 9u * 303 + 180 + 147 + 232 + 70 + 250);
  EXPECT_TRUE(full->needs_waveforms());
  EXPECT_FALSE(nine->needs_waveforms());
}

TEST(TonewheelPlan, EvaluatesPercussionClickAndEnvelope) {
  const auto ci = build(full_organ());
  ASSERT_TRUE(ci) << ci.error().debug();
  const Plan& p = plan_of(*ci);
  // Nothing here breaks a limit, so probing and playing have to give the same profile.
  for (const bool strict : {true, false}) {
    // A default KeyState stands for the first key, which lets the first_key percussion sound.
    const auto on = p.evaluate(*ci, note(60, 0.9), ci->default_controls(), KeyState{}, strict, 48000);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->mode_mask, 0x7ffu) << "nine bars, percussion, click";
    // source is the index of the mode that carries the part, so it has to match a bit set in the
    // mask.
    EXPECT_EQ(on->organ->percussion->source, 9u);
    EXPECT_DOUBLE_EQ(on->organ->percussion->stop, 1.0);
    EXPECT_DOUBLE_EQ(on->modes[9].ratio, 2.0);
    EXPECT_DOUBLE_EQ(on->modes[9].decay, 0.4);
    EXPECT_EQ(on->modes[9].waveform, vorn_dsp::instrument::computed_sine);
    EXPECT_EQ(on->modes[0].waveform, 0);
    EXPECT_EQ(on->organ->click->source, 10u);
    EXPECT_DOUBLE_EQ(on->organ->click->cutoff, 1500.0);
    EXPECT_FLOAT_EQ(on->organ->click->gain, 0.3f);
    EXPECT_FLOAT_EQ(*on->organ->leakage, 0.02f);
    EXPECT_DOUBLE_EQ(on->peak, 0.8);
    EXPECT_DOUBLE_EQ(on->lowpass_cutoff, 9000.0);
    EXPECT_DOUBLE_EQ(on->attack, 0.01);
    EXPECT_TRUE(on->contacts);
    EXPECT_TRUE(on->organ->valid(on->mode_mask));
  }
  // Changes two conditions at once: the key is no longer the first, which silences the percussion,
  // and the velocity of 0.3 silences the click. The bars remain, modes 0 to 8.
  const auto later = p.evaluate(*ci, note(60, 0.3), ci->default_controls(), KeyState{false, 0.0}, false, 48000);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->mode_mask, 0x1ffu) << "no percussion past the first key, no click at a soft velocity";
  EXPECT_FALSE(later->organ->percussion || later->organ->click);

  // The rate and the key are rejected with different errors, even in the lenient mode.
  EXPECT_EQ(p.evaluate(*ci, note(60), ci->default_controls(), {}, false, 0.0).error().engine,
            vorn_dsp::Error::InvalidSampleRate);
  EXPECT_EQ(p.evaluate(*ci, note(std::nan("")), ci->default_controls(), {}, false, 48000).error().engine,
            vorn_dsp::Error::InvalidParameter);
}

TEST(TonewheelPlan, SharedPercussionFallsFromItsStart) {
  const auto ci = build(voice(R"("bars": [)" + bars_of(1) + "]",
                              R"(, {"type": "percussion", "when": "shared", "ratio": 3, "level": 0.5, "decay": 0.5,
                                    "stop": 0.8})"));
  ASSERT_TRUE(ci) << ci.error().debug();
  const Plan& p = plan_of(*ci);
  // The percussion began at 1.0 s and this key joins at 1.25 s, so 0.25 s of the 0.5 s decay has
  // passed. The level falls along an exponential towards 0.00001, reaching about 0.0022; the decay
  // left is 0.25 s and the stop left is 0.8 - 0.25 = 0.55 s.
  const auto joined = p.evaluate(*ci, note(60, 0.8, 1.25), ci->default_controls(), KeyState{false, 1.0}, false, 48000);
  ASSERT_TRUE(joined);
  EXPECT_NEAR(joined->modes[1].level, 0.5 * std::pow(0.00001 / 0.5, 0.25 / 0.5), 1e-15);
  EXPECT_NEAR(joined->modes[1].decay, 0.25, 1e-15);
  EXPECT_NEAR(joined->organ->percussion->stop, 0.55, 1e-15);
  EXPECT_EQ(joined->modes[1].waveform, 0) << "sine_table by default";
  // 0.6 s after the start the decay of 0.5 s is over. The mode is dropped although the stop at 0.8
  // s has not been reached.
  const auto past = p.evaluate(*ci, note(60, 0.8, 1.6), ci->default_controls(), KeyState{false, 1.0}, false, 48000);
  EXPECT_EQ(past->mode_mask, 1u) << "the shared percussion has decayed";
  // Not the first key and no start to join, so only the bar sounds.
  const auto second = p.evaluate(*ci, note(60), ci->default_controls(), KeyState{false, {}}, false, 48000);
  EXPECT_EQ(second->mode_mask, 1u);
  // The first key opens the percussion afresh, at its full level of 0.5.
  const auto first = p.evaluate(*ci, note(60), ci->default_controls(), KeyState{}, false, 48000);
  EXPECT_EQ(first->mode_mask, 3u);
  EXPECT_DOUBLE_EQ(first->modes[1].level, 0.5);
}

// The seed and the first bars' contact times, from an independent model.
std::vector<std::string> oracle(double key, double start, double rate) {
  // Returns seven words: the seed, then press, bounce and release times for each of two bars. The
  // script hard-codes the default contact times and a vary of 0.5, so it is valid only for a voice
  // with those settings; changing a default in the compiler means changing it here too.
  std::ostringstream script;
  // 17 significant digits let a double survive the trip through text unchanged.
  script.precision(17);
  // Python integers do not wrap, so each step is masked to 64 bits to match unsigned arithmetic in
  // C++. The numbers are passed as quoted text to float(), which also reads nan and inf. repr() in
  // the last line prints enough digits to recover each double exactly.
  script << "import math,struct\n"
            "M=2**64-1\nG=0x9E3779B97F4A7C15\n"
            "def sm(x):\n z=(x+G)&M\n z=((z^(z>>30))*0xBF58476D1CE4E5B9)&M\n"
            " z=((z^(z>>27))*0x94D049BB133111EB)&M\n return z^(z>>31)\n"
         << "key=float('" << key << "')\nstart=float('" << start << "')\nrate=float('" << rate << "')\n"
         << "p=start*rate\n"
            "f=0 if not math.isfinite(p) else max(min(math.floor(p),2**63-1),-2**63)\n"
            "kb=struct.unpack('<Q',struct.pack('<d',key))[0]\n"
            "s=(f&M)^((kb*G)&M)\n"
            "u=[(sm((s+k*G)&M)>>11)*2.0**-53 for k in range(3)]\n"
            "fr=lambda x: x-math.floor(x)\n"
            "g=0.003*(1+0.5*(2*u[0]-1))\n"
            "out=[s]\n"
            "for i in range(2):\n"
            " st=i*0.618033988749895\n"
            " out+= [fr(u[0]+st)*g, 0.0004*(1+fr(st+u[1]+0.41421356)), 0.002*fr(st+u[2]+0.82842712)]\n"
            "print(' '.join(repr(x) for x in out))\n";
  const std::string path = ::testing::TempDir() + "tonewheel_oracle.py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.str().c_str(), f);
    std::fclose(f);
  }
  FILE* pipe = popen(("/usr/bin/python3 " + path).c_str(), "r");
  // An empty list reports the failure; the caller's check for seven words turns it into a test
  // error. A script that prints nothing ends the same way.
  if (!pipe) return {};
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  pclose(pipe);
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

TEST(TonewheelPlan, ContactSeedMatchesAnIndependentModel) {
  // Two bars, vary 0.5 and otherwise default contacts: the settings written into the script.
  const auto ci = build(voice(R"("bars": [)" + bars_of(2) + R"(], "contacts": {"vary": 0.5})"));
  ASSERT_TRUE(ci) << ci.error().debug();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    // Covers a fractional key, a negative onset, and onsets that are not finite or are too large
    // for a 64-bit frame.
    double key, start;
  } notes[] = {{60, 0.0}, {61.5, 1.25}, {81, 1234.5678}, {60, -3.0}, {60, std::nan("")}, {72, 1e300}, {72, inf}};
  for (const auto& n : notes) {
    const auto want = oracle(n.key, n.start, 48000);
    ASSERT_EQ(want.size(), 7u) << "python3 did not answer";
    EXPECT_EQ(contact_seed(n.key, n.start, 48000), std::stoull(want[0])) << n.key << " " << n.start;
    // The contacts hold floats, so the expected double is narrowed the same way before the exact
    // comparison.
    const auto at = [&](std::size_t i) { return static_cast<float>(std::strtod(want[i].c_str(), nullptr)); };
    const auto c = plan_of(*ci).contacts(note(n.key, 0.8, n.start), 48000);
    ASSERT_TRUE(c);
    for (std::size_t i = 0; i < 2; ++i) {
      // Word 0 is the seed, so bar 0 reads words 1 to 3 and bar 1 reads words 4 to 6.
      EXPECT_EQ(c->press_delay[i], at(1 + 3 * i)) << i;
      EXPECT_EQ(c->bounce_after[i], at(2 + 3 * i)) << i;
      EXPECT_EQ(c->release_delay[i], at(3 + 3 * i)) << i;
    }
  }
  // Exactly: a start that is not finite is frame 0; a huge one the largest frame.
  const std::uint64_t key_mix = std::bit_cast<std::uint64_t>(72.0) * vorn_base::golden_gamma;
  EXPECT_EQ(contact_seed(72, std::nan(""), 48000), key_mix);
  EXPECT_EQ(contact_seed(72, inf, 48000), key_mix);
  EXPECT_EQ(contact_seed(72, 1e300, 48000), key_mix ^ 0x7fffffffffffffffull);
  // The most negative frame, -2^63, seen as unsigned bits.
  EXPECT_EQ(contact_seed(72, -1e300, 48000), key_mix ^ 0x8000000000000000ull);
  EXPECT_EQ(contact_seed(72, 1.0, 48000), key_mix ^ 48000u);
  // A saturated frame must still give usable contacts, not merely a seed.
  const auto far = plan_of(*ci).evaluate(*ci, note(72, 0.8, 1e300), ci->default_controls(), {}, false, 48000);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->contacts && far->contacts->valid());
}

TEST(TonewheelPlan, PreparesItsClickAndEvaluatesWithoutAllocating) {
  const auto ci = build(full_organ());
  ASSERT_TRUE(ci) << ci.error().debug();
  EXPECT_EQ(ci->family(), Kind::Organ);
  EXPECT_EQ(ci->noise_frames(48000), 0u) << "the click is seeded";
  const auto burst = ci->prepared_burst({}, vorn_base::ProcessSpec{48000});
  ASSERT_TRUE(burst && *burst);
  // 0.004 s * 48000 = 192 samples, generated from the seed without any host noise.
  EXPECT_EQ((*burst)->samples.size(), 192u);
  const auto envelope = ci->voice_envelope(note(60, 0.9), ci->default_controls(), 48000, false);
  ASSERT_TRUE(envelope);
  // voice_envelope() takes no KeyState and evaluates the voice as a later key, so the first_key
  // percussion is missing.
  EXPECT_FALSE(envelope->organ->percussion) << "not the first key";

  const auto controls = ci->default_controls();
  // evaluate_into() fills a profile owned by the caller. It is constructed here, before the guard,
  // so that only the evaluation is measured.
  vorn_dsp::instrument::InstrumentProfile out;
  bool ok = false;
  VORN_EXPECT_NO_ALLOC(ok = plan_of(*ci).evaluate_into(out, *ci, note(64), controls, {}, false, 48000).has_value());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vorn_instrument::compile::tonewheel
