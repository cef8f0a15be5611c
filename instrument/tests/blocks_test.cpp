/*
 * Feeds small JSON documents to the readers of voice blocks and compares both what they accept and
 * how they refuse. Tables of bad input go through expect_failures, which wants the exact error
 * kind, JSON path and message, so rewording an error means changing the tables too. Accepted input
 * is compiled into parameters of a shared Compiler, and the readers return indices into its
 * params. Tests that evaluate copy those params into a CompiledInstrument with instrument_of and
 * then run evaluate with chosen inputs, a flag that selects strict or lenient handling, and a
 * sample rate. Two of them do so under a guard that forbids allocation.
 */
#include "instrument/src/compile/blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/helpers.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_instrument;
using compile::CompiledInstrument;
using compile::Compiler;
using compile::EvalError;
using compile::Range;
using error::ErrorKind;
using test::doc;
using test::Expected;
using test::fails_with;
using test::root;
namespace blocks = compile::blocks;

// Runs `read` on the member "x" of a document { "x": ... }.
template <typename Read>
auto on_x(std::string_view x, Read&& read) {
  // The text is pasted in as raw JSON, so a string or expression needs its own quotes: "\"v *
  // 0.5\"" becomes { "x": "v * 0.5" }. The member is present in any text that parses, which is why
  // get is dereferenced unchecked.
  const auto v = doc(std::string(R"({"x": )") + std::string(x) + "}");
  const auto o = *root(v).map();
  return read(json::Node(*o.get("x")));
}

// The input is raw JSON text for the member "x", so paths in the wanted error start with $.x.
struct Case {
  std::string x;
  Expected want;
};

// Every case must fail exactly as given.
template <typename Read>
void expect_failures(std::span<const Case> cases, Read&& read) {
  // EXPECT lets the loop go on after a mismatch, and the streamed text tells which input caused
  // it.
  for (const Case& c : cases) {
    const auto v = doc(std::string(R"({"x": )") + c.x + "}");
    const auto member = *root(v).map()->get("x");
    EXPECT_TRUE(fails_with(read(member.node()), c.want)) << c.x;
  }
}

// Copies the parameters compiled so far. Call it after the last reader has run, because an index
// handed out later would lie beyond this copy.
CompiledInstrument instrument_of(Compiler& c) {
  CompiledInstrument ci;
  ci.params = c.params;
  return ci;
}

// Builds blocks that have a type and no other member, enough for checks of order: {"fm", "noise"}
// gives [{"type": "fm"}, {"type": "noise"}].
std::string blocks_of(std::initializer_list<const char*> types) {
  std::string out = "[";
  for (const char* t : types) {
    // The text starts as "[" with length 1, so a greater length means a block has been written and
    // a comma is due.
    if (out.size() > 1) out += ", ";
    out += std::string(R"({"type": ")") + t + "\"}";
  }
  return out + "]";
}

// Order checks look at types alone. The path shows where the order breaks: at the element that is
// wrong or surplus, or at the whole array when it ends too early.
TEST(VoiceBlocks, ChainAndSourceOrders) {
  const auto chain = [](json::Node n) { return blocks::chain_in_order(n, blocks::string_chain); };
  // The full order is part of the message, so changing the string family's chain changes this text
  // as well.
  const std::string order = "this voice family's chain is, in order: lowpass, amp, shaper, gain, high_shelf, highpass";
  // These are the type words the reader knows. A word from this list in the wrong place is an
  // order error on the element, while a word outside it is an error on the element's type.
  const std::string words = "lowpass, tremolo, pan, low_shelf, highpass, high_shelf, shaper, gain, delay, amp, ladder";
  // In the first case the fifth block is a highpass where a high_shelf is due, hence $.x[4]. The
  // second has five correct blocks and no sixth to point at, hence $.x. The third goes on after
  // the sixth block, so the surplus gain at $.x[6] is named. The tremolo case shows a known word
  // failing on order, not on type.
  const Case chains[] = {
      {blocks_of({"lowpass", "amp", "shaper", "gain", "highpass", "high_shelf"}),
       {ErrorKind::Unsupported, "$.x[4]", order}},
      {blocks_of({"lowpass", "amp", "shaper", "gain", "high_shelf"}), {ErrorKind::Unsupported, "$.x", order}},
      {blocks_of({"lowpass", "amp", "shaper", "gain", "high_shelf", "highpass", "gain"}),
       {ErrorKind::Unsupported, "$.x[6]", order}},
      // The type words are checked before the order.
      {blocks_of({"reverb"}),
       {ErrorKind::Unsupported, "$.x[0].type",
        "'reverb' is not one of: " + words + " (no renderer family compiles this chain block yet)"}},
      {blocks_of({"lowpass", "tremolo"}), {ErrorKind::Unsupported, "$.x[1]", order}},
      {"{}", {ErrorKind::Type, "$.x", "expected an array, found an object"}},
      {"[3]", {ErrorKind::Type, "$.x[0]", "expected an object, found a number"}},
      {"[{}]", {ErrorKind::Missing, "$.x[0].type", "required field 'type' is missing"}},
  };
  expect_failures(chains, chain);
  // The chain from the message, complete and in order, is the accepted form.
  const auto good = on_x(blocks_of({"lowpass", "amp", "shaper", "gain", "high_shelf", "highpass"}), chain);
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->size(), 6u);
  // The returned blocks keep their paths, so errors found later inside a block can still name its
  // place in the document.
  EXPECT_EQ((*good)[5].path(), "$.x[5]");

  const auto sources = [](json::Node n) { return blocks::sources_in_order(n, blocks::tine_sources); };
  // The tine family wants two oscillators before the noise, so with one of them left out the noise
  // sits at index 2, where the second oscillator belongs. "sampler" is no known source word and
  // fails on its type before order matters.
  const Case source_cases[] = {
      {blocks_of({"fm", "oscillator", "noise"}),
       {ErrorKind::Unsupported, "$.x[2]", "this voice family's sources are, in order: fm, oscillator, oscillator, noise"}},
      {blocks_of({"fm", "sampler"}),
       {ErrorKind::Unsupported, "$.x[1].type",
        "'sampler' is not one of: modal, samples, drawbars, percussion, fm, string, oscillator, noise, "
        "resonator_piano, drum_kit, partials, bowed (no renderer family compiles this source type yet)"}},
  };
  expect_failures(source_cases, sources);
  EXPECT_TRUE(on_x(blocks_of({"fm", "oscillator", "oscillator", "noise"}), sources).has_value());
}

// A voice that names no end passes like one that says "release". The two failures differ in kind:
// a known word this family does not compile is Unsupported, an unknown word is a Type error.
TEST(VoiceBlocks, EndsByRelease) {
  const auto ends = [](std::string_view voice) {
    const auto v = doc(voice);
    // release_end takes the whole voice object, not the member, because a missing "ends" has to be
    // accepted too.
    return blocks::release_end(*root(v).map());
  };
  EXPECT_TRUE(ends("{}").has_value());
  EXPECT_TRUE(ends(R"({"ends": "release"})").has_value());
  EXPECT_TRUE(fails_with(ends(R"({"ends": "max_length"})"),
                         {ErrorKind::Unsupported, "$.ends",
                          "'max_length' is not compiled for this voice family (it ends by release)"}));
  EXPECT_TRUE(fails_with(ends(R"({"ends": "forever"})"),
                         {ErrorKind::Type, "$.ends",
                          "'forever' is not one of: release, max_length, samples, resonator, percussion"}));
}

// Reads the modulators an instrument declares for all its notes: first the refusals, with limits
// probed just outside, then an empty scope, then an accepted one at the edges of the rate range.
TEST(VoiceBlocks, InstrumentScope) {
  // Names already taken by the caller. "tone" is here so that a modulator called "tone" collides
  // with it; neither index is checked by this test.
  const std::vector<expr::Name> names = {{"tone", 14}, {"body", 22}};
  const auto read = [&](std::string_view x) {
    const auto v = doc(x);
    return blocks::scope(*root(v).map(), names);
  };
  // One modulator as JSON. The default is a single LFO with rate 1 and depth 1, so a case about
  // names need not spell out its LFOs.
  const auto one = [](std::string_view name, std::string_view lfos = R"([{"rate": 1, "depth": 1}])") {
    return std::string(R"({"name": ")") + std::string(name) + R"(", "lfos": )" + std::string(lfos) + "}";
  };
  // Wraps modulators into a whole document, since scope reads "instrument" from the root object
  // and reports paths from there.
  const auto with = [](std::initializer_list<std::string> modulators) {
    std::string out = R"({"instrument": {"modulators": [)";
    bool first = true;
    for (const std::string& m : modulators) {
      if (!first) out += ", ";
      out += m;
      first = false;
    }
    return out + "]}}";
  };
  // Starts with the closing quote: "'v" + dup reads 'v' is already a built-in, macro, value or
  // modulator name.
  const std::string dup = "' is already a built-in, macro, value or modulator name";
  const std::string m0 = "$.instrument.modulators[0]";
  // Unlike Case, this holds a complete document and not the value of "x".
  struct ScopeCase {
    std::string doc;
    Expected want;
  };
  // Three modulators exceed the limit of two, and zero or three LFOs break the same 1 to 2 rule.
  // Of two modulators called "wob" the second is blamed, at index 1. A rate of 40.5 and a depth of
  // -2401 lie just past their ranges. "phase" is refused although its value is 0, since unknown
  // members are errors whatever they hold.
  const ScopeCase cases[] = {
      {with({one("a"), one("b"), one("c")}),
       {ErrorKind::TooManyControls, "$.instrument.modulators", "3 modulators; an instrument scope holds at most 2"}},
      {with({one("v")}), {ErrorKind::Duplicate, m0 + ".name", "'v" + dup}},
      {with({one("x")}), {ErrorKind::Duplicate, m0 + ".name", "'x" + dup}},
      {with({one("clamp")}), {ErrorKind::Duplicate, m0 + ".name", "'clamp" + dup}},
      {with({one("tone")}), {ErrorKind::Duplicate, m0 + ".name", "'tone" + dup}},
      {with({one("wob"), one("wob")}), {ErrorKind::Duplicate, "$.instrument.modulators[1].name", "'wob" + dup}},
      {with({one("Wob")}),
       {ErrorKind::Type, m0 + ".name",
        "modulator name 'Wob' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"}},
      {with({one("a", R"([{"rate": 1, "depth": 1}, {"rate": 1, "depth": 1}, {"rate": 1, "depth": 1}])")}),
       {ErrorKind::Range, m0 + ".lfos", "a modulator sums 1 to 2 LFOs"}},
      {with({one("a", "[]")}), {ErrorKind::Range, m0 + ".lfos", "a modulator sums 1 to 2 LFOs"}},
      {with({one("a", R"([{"rate": 40.5, "depth": 1}])")}),
       {ErrorKind::Range, m0 + ".lfos[0].rate", "40.5 is outside 0.001..=40"}},
      {with({one("a", R"([{"rate": 1, "depth": -2401}])")}),
       {ErrorKind::Range, m0 + ".lfos[0].depth", "-2401 is outside -2400..=2400"}},
      {with({one("a", R"([{"shape": "square", "rate": 1, "depth": 1}])")}),
       {ErrorKind::Unsupported, m0 + ".lfos[0].shape", "'square' is not one of: sine (instrument LFOs are sines)"}},
      {with({one("a", R"([{"rate": 1, "depth": 1, "phase": 0}])")}),
       {ErrorKind::UnknownField, m0 + ".lfos[0].phase", "unknown field 'phase' (allowed: shape, rate, depth)"}},
      {R"({"instrument": {"mods": []}})",
       {ErrorKind::UnknownField, "$.instrument.mods", "unknown field 'mods' (allowed: modulators)"}},
      {R"({"instrument": []})", {ErrorKind::Type, "$.instrument", "expected an object, found an array"}},
  };
  for (const ScopeCase& c : cases) EXPECT_TRUE(fails_with(read(c.doc), c.want)) << c.doc;

  // A document without "instrument" is no error. The plan that comes back has no modulators but
  // still carries the path, which unused_scope needs for its message.
  const auto empty = read("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->path, "$.instrument");
  EXPECT_EQ(empty->modulators.count, 0u);
  // unused_scope returns the error itself, so it is wrapped in an expected for fails_with to
  // inspect.
  EXPECT_TRUE(fails_with(std::expected<void, error::DefinitionError>(std::unexpected(blocks::unused_scope(*empty))),
                         {ErrorKind::Unsupported, "$.instrument", "this voice family reads no instrument-scope modulators"}));

  // Rates 0.001 and 40 are the two ends of the allowed range, and both are accepted. "drift" uses
  // the default LFO, which shows that "shape" may be left out.
  const auto scope =
      read(with({one("wobble", R"([{"shape": "sine", "rate": 0.001, "depth": 10}, {"rate": 40, "depth": -4}])"),
                 one("drift")}));
  ASSERT_TRUE(scope.has_value()) << scope.error().debug();
  EXPECT_EQ(scope->names, (std::vector<std::string>{"wobble", "drift"}));
  EXPECT_EQ(scope->modulators.count, 2u);
  const auto& m = scope->modulators.modulators[0];
  EXPECT_EQ(m.term_count, 2u);
  // Frequencies and depths are compared with float literals: 0.001f and the double 0.001 are
  // different numbers, so a double literal would fail here.
  EXPECT_EQ(m.terms[0].frequency, 0.001f);
  EXPECT_EQ(m.terms[1].frequency, 40.0f);
  EXPECT_EQ(m.terms[1].depth, -4.0f);
  EXPECT_EQ(scope->modulators.modulators[1].term_count, 1u);
  EXPECT_TRUE(scope->modulators.valid());
  // The swing adds the sizes of the depths, |10| + |-4| = 14; a signed sum would give 6 and
  // understate how far the modulator can reach.
  EXPECT_EQ(scope->swing(0), 14.0);
  EXPECT_EQ(scope->swing(1), 1.0);
  // No modulator means no swing, so callers can pass a parameter's optional index on without
  // testing it.
  EXPECT_EQ(scope->swing(std::nullopt), 0.0);
  // A copied plan must answer like the first one, names and swings alike.
  const blocks::ScopePlan copy = *scope;
  EXPECT_EQ(copy.names, scope->names);
  EXPECT_EQ(copy.swing(0), 14.0);
}

// A modulated parameter is either a plain value or an object with "base" and an optional "mod"
// that names a declared modulator. The test reads the same forms against an empty scope and
// against one with two modulators.
TEST(VoiceBlocks, ModulatedAndUnmodulatedParameters) {
  // The depths differ, 2 for "wob" and 3 for "sway", so a swing taken from the wrong modulator
  // shows up below.
  const auto v = doc(R"({"instrument": {"modulators": [{"name": "wob", "lfos": [{"rate": 1, "depth": 2}]},
                                                       {"name": "sway", "lfos": [{"rate": 1, "depth": 3}]}]}})");
  const auto declared_read = blocks::scope(*root(v).map(), {});
  ASSERT_TRUE(declared_read.has_value()) << declared_read.error().debug();
  // The reference points into declared_read, which has to stay in scope for as long as the lambdas
  // use it.
  const auto& declared = *declared_read;
  const blocks::ScopePlan none;
  const Range r = Range::fixed(0, 1);
  // One compiler serves all reads in this test and its params add up, so parameters are found
  // through the returned index and not by a fixed position.
  Compiler c;
  const auto with_none = [&](json::Node n) { return blocks::modulated(c, n, none, r); };
  const auto with_two = [&](json::Node n) { return blocks::modulated(c, n, declared, r); };
  // "mod": "a" is undeclared here as well, yet the missing base is what gets reported, so base is
  // required before the modulator name is looked up.
  const Case against_none[] = {
      {R"({"base": 0.1, "mod": "wobble"})",
       {ErrorKind::UnknownIdentifier, "$.x.mod", "no instrument modulator named 'wobble' (declared: none)"}},
      {R"({"mod": "a"})", {ErrorKind::Missing, "$.x.base", "required field 'base' is missing"}},
      {R"({"base": 0.1, "depth": 1})", {ErrorKind::UnknownField, "$.x.depth", "unknown field 'depth' (allowed: base, mod)"}},
      {R"({"base": 2})", {ErrorKind::Range, "$.x.base", "2 is outside 0..=1"}},
  };
  expect_failures(against_none, with_none);
  // With modulators declared, the message lists their names in order. A "mod" that is not a string
  // is a Type error, not an unknown name.
  const Case against_two[] = {
      {R"({"base": 0.1, "mod": "c"})",
       {ErrorKind::UnknownIdentifier, "$.x.mod", "no instrument modulator named 'c' (declared: wob, sway)"}},
      {R"({"base": 0.1, "mod": 1})", {ErrorKind::Type, "$.x.mod", "expected a string, found a number"}},
  };
  expect_failures(against_two, with_two);

  const auto plain = on_x(R"({"base": 0.1})", with_none);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->modulator.has_value());
  // The base is compiled as a parameter of its own, with the member's path and not that of the
  // object around it.
  EXPECT_EQ(c.params[plain->base].path, "$.x.base");
  // A bare expression needs no object around it, and it stays unmodulated even though the scope
  // has modulators to offer.
  const auto number = on_x("\"v * 0.5\"", with_two);
  ASSERT_TRUE(number.has_value());
  EXPECT_FALSE(number->modulator.has_value());
  const auto follows = on_x(R"({"base": 0.1, "mod": "sway"})", with_two);
  ASSERT_TRUE(follows.has_value());
  // "sway" is declared second, so its index is 1, and that index leads back to its depth of 3
  // through swing.
  EXPECT_EQ(follows->modulator, std::optional<std::uint8_t>(1));
  EXPECT_EQ(declared.swing(follows->modulator), 3.0);
  EXPECT_EQ(declared.swing(plain->modulator), 0.0);

  const auto fixed = [&](json::Node n) { return blocks::unmodulated(c, n, r, "the envelope level is not modulated"); };
  // The object form is refused as a whole, at $.x, even without a "mod", and the message is the
  // one the caller supplied. Anything else is compiled as an ordinary expression with the usual
  // errors.
  const Case refused[] = {
      {R"({"base": 0.1})", {ErrorKind::Unsupported, "$.x", "the envelope level is not modulated"}},
      {"\"heard\"", {ErrorKind::UnknownIdentifier, "$.x",
                     "unknown identifier 'heard' (allowed here: v, key, hz, pitch_t, b, sr, attack, release, "
                     "key_hash, rand, rand2, rand3)"}},
  };
  expect_failures(refused, fixed);
  EXPECT_TRUE(on_x("0.5", fixed).has_value());
}

// Covers three small readers: the gain block, the shaper block with its one prepared curve, and
// the level, which may be a single value or a list of stages.
TEST(VoiceBlocks, GainShaperAndLevelReaders) {
  Compiler c;
  const auto gain = [&](json::Node n) { return blocks::gain(c, n); };
  // The last argument names the curve this voice family prepares; the other known curves are then
  // Unsupported.
  const auto shaper = [&](json::Node n) { return blocks::shaper(c, n, "tape"); };
  const auto level = [&](json::Node n) { return blocks::level(c, n, Range::fixed(0, 4)); };
  const Case gains[] = {
      {R"({"type": "gain"})", {ErrorKind::Missing, "$.x.value", "required field 'value' is missing"}},
      {R"({"type": "gain", "value": 5})", {ErrorKind::Range, "$.x.value", "5 is outside 0..=4"}},
      {R"({"type": "gain", "value": 1, "db": 1})",
       {ErrorKind::UnknownField, "$.x.db", "unknown field 'db' (allowed: type, value)"}},
  };
  expect_failures(gains, gain);
  EXPECT_TRUE(on_x(R"({"type": "gain", "value": 1.5})", gain).has_value());

  // Oversampling fails in two ways: 9 breaks the range 1 to 8, while 4 lies inside it but is not
  // compiled. Curves do the same: "rhodes" is known but not prepared here, "tube" is not known at
  // all.
  const Case shapers[] = {
      {R"({"type": "shaper", "curve": "tape", "oversample": 4, "drive": 1})",
       {ErrorKind::Unsupported, "$.x.oversample", "only 2x oversampling is compiled"}},
      {R"({"type": "shaper", "curve": "tape", "oversample": 9, "drive": 1})",
       {ErrorKind::Range, "$.x.oversample", "9 is outside 1..=8"}},
      {R"({"type": "shaper", "curve": "rhodes", "drive": 1})",
       {ErrorKind::Unsupported, "$.x.curve", "this voice family prepares the 'tape' curve"}},
      {R"({"type": "shaper", "curve": "tube", "drive": 1})",
       {ErrorKind::Type, "$.x.curve", "'tube' is not one of: rhodes, tape, pickup"}},
      {R"({"type": "shaper", "curve": "tape"})", {ErrorKind::Missing, "$.x.drive", "required field 'drive' is missing"}},
  };
  expect_failures(shapers, shaper);
  // Writing 2 and leaving "oversample" out are both accepted.
  EXPECT_TRUE(on_x(R"({"type": "shaper", "curve": "tape", "oversample": 2, "drive": 1})", shaper).has_value());
  EXPECT_TRUE(on_x(R"({"type": "shaper", "curve": "tape", "drive": "v * 2"})", shaper).has_value());

  const std::string stage = R"({"to": 0.5, "end": 1})";
  // Zero and five stages break the same 1 to 4 rule. A stage cannot aim at 0, since its lower
  // limit is 0.000001. The case with "curve" also has an empty stage list, yet the unknown member
  // is reported, so member names are checked first. The bare 5 is held to the range that the test
  // passed in.
  const Case levels[] = {
      {R"({"from": 1, "stages": []})", {ErrorKind::Range, "$.x.stages", "1 to 4 stages are required"}},
      {R"({"from": 1, "stages": [)" + stage + "," + stage + "," + stage + "," + stage + "," + stage + "]}",
       {ErrorKind::Range, "$.x.stages", "1 to 4 stages are required"}},
      {R"({"from": 1, "stages": [{"to": 0, "end": 1}]})",
       {ErrorKind::Range, "$.x.stages[0].to", "0 is outside 0.000001..=4"}},
      {R"({"from": 1, "stages": [{"to": 1, "end": 61}]})",
       {ErrorKind::Range, "$.x.stages[0].end", "61 is outside 0.0001..=60"}},
      {R"({"from": 1, "stages": [{"to": 1, "end": 1, "over": 0}]})",
       {ErrorKind::Range, "$.x.stages[0].over", "0 is outside 0.0001..=60"}},
      {R"({"from": 1, "stages": [{"end": 1}]})", {ErrorKind::Missing, "$.x.stages[0].to", "required field 'to' is missing"}},
      {R"({"stages": [{"to": 1, "end": 1}]})", {ErrorKind::Missing, "$.x.from", "required field 'from' is missing"}},
      {R"({"from": 1, "stages": [], "curve": 1})",
       {ErrorKind::UnknownField, "$.x.curve", "unknown field 'curve' (allowed: from, stages)"}},
      {"5", {ErrorKind::Range, "$.x", "5 is outside 0..=4"}},
  };
  expect_failures(levels, level);
}

// Evaluates a constant level and a staged one. The second stage ends at 0.5 just like the first,
// which the lenient call repairs and the strict call refuses.
TEST(VoiceBlocks, LevelEvaluation) {
  Compiler c;
  const auto v = doc(R"({"constant": 0.8, "staged": {"from": "v", "stages": [{"to": 1, "end": 0.5},
                         {"to": 0.25, "end": 0.5}, {"to": 0.5, "end": 2, "over": 0.3}]}})");
  const auto o = *root(v).map();
  const auto constant = blocks::level(c, *o.get("constant"), Range::fixed(0, 4)).value();
  const auto staged = blocks::level(c, *o.get("staged"), Range::fixed(0, 4)).value();
  // Taken after both levels are compiled, so their indices are all present in the copy.
  const CompiledInstrument ci = instrument_of(c);
  expr::Inputs in{};
  // Input 0 is what the expressions call v, so "from": "v" starts the level at 0.75.
  in[0] = 0.75;

  // Declared outside the guarded block, which then only assigns, so the results can be checked
  // afterwards.
  std::expected<vorn_dsp::blocks::Stages, EvalError> single, lenient, strict;
  // Evaluation must not allocate, and that includes the strict call, which ends in an error with a
  // message.
  VORN_EXPECT_NO_ALLOC({
    single = constant.evaluate(ci, in, true, 48000.0);
    lenient = staged.evaluate(ci, in, false, 48000.0);
    strict = staged.evaluate(ci, in, true, 48000.0);
  });
  ASSERT_TRUE(single.has_value());
  // A constant turns into one stage that goes from 0.8 to 0.8 and ends at 1, so code that plays
  // stages needs no separate case for it.
  EXPECT_EQ(single->count, 1u);
  EXPECT_EQ(single->from, 0.8f);
  EXPECT_EQ(single->to[0], 0.8f);
  EXPECT_EQ(single->end[0], 1.0);
  EXPECT_EQ(single->over[0], 1.0);
  // Entries past the count are zero, not left over from anything.
  EXPECT_EQ(single->to[1], 0.0f);
  EXPECT_EQ(single->end[1], 0.0);

  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->count, 3u);
  EXPECT_EQ(lenient->from, 0.75f);
  EXPECT_EQ(lenient->end[0], 0.5);
  // A stage without "over" lasts from the previous end to its own; for the first stage that is 0.5
  // - 0.
  EXPECT_EQ(lenient->over[0], 0.5);
  // The second end is moved 0.0001 past the first, to 0.5001, so that the ends still increase.
  EXPECT_EQ(lenient->end[1], 0.5 + 0.0001);
  // Spelled as the same subtraction because the comparison is exact: in doubles, (0.5 + 0.0001) -
  // 0.5 need not equal 0.0001.
  EXPECT_EQ(lenient->over[1], (0.5 + 0.0001) - 0.5);
  EXPECT_EQ(lenient->to[1], 0.25f);
  EXPECT_EQ(lenient->end[2], 2.0);
  // An "over" given in the document wins over the stage's length, which here would be about 1.5.
  EXPECT_EQ(lenient->over[2], 0.3);
  EXPECT_TRUE(lenient->valid());

  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, EvalError::Kind::Check);
  EXPECT_EQ(strict.error().message, "stage ends must increase (each after the one before)");
  // The error carries the index of the offending parameter, and its path leads to the end of the
  // second stage, the one that failed to increase.
  EXPECT_EQ(c.params[strict.error().param].path, "$.staged.stages[1].end");
}

// One reader serves several filter types. The type given decides which member holds the frequency
// and whether gain_db is allowed.
TEST(VoiceBlocks, Filters) {
  Compiler c;
  // Wide enough that none of the refusals below comes from the frequency.
  const Range hz = Range::fixed(0, 100000);
  const auto low_shelf = [&](json::Node n) { return blocks::filter_in(c, n, "low_shelf", hz); };
  const auto lowpass = [&](json::Node n) { return blocks::filter_in(c, n, "lowpass", hz); };
  const auto bandpass = [&](json::Node n) { return blocks::filter_in(c, n, "bandpass", hz); };
  const Case shelves[] = {{R"({"type": "low_shelf", "frequency": 200})",
                           {ErrorKind::Missing, "$.x.gain_db", "required field 'gain_db' is missing"}}};
  expect_failures(shelves, low_shelf);
  // A lowpass calls its frequency "cutoff" and takes no gain. The name "frequency" is therefore
  // unknown to it, just as "cutoff" is unknown to the bandpass further down.
  const Case lowpasses[] = {
      {R"({"type": "lowpass", "cutoff": 200, "gain_db": 3})",
       {ErrorKind::UnknownField, "$.x.gain_db", "unknown field 'gain_db' (allowed: type, cutoff, q)"}},
      {R"({"type": "lowpass", "frequency": 200})",
       {ErrorKind::UnknownField, "$.x.frequency", "unknown field 'frequency' (allowed: type, cutoff, q)"}},
      {R"({"type": "lowpass", "cutoff": 200, "q": 41})", {ErrorKind::Range, "$.x.q", "41 is outside 0.0001..=40"}},
  };
  expect_failures(lowpasses, lowpass);
  const Case bandpasses[] = {{R"({"type": "bandpass", "cutoff": 200})",
                              {ErrorKind::UnknownField, "$.x.cutoff", "unknown field 'cutoff' (allowed: type, frequency, q)"}}};
  expect_failures(bandpasses, bandpass);

  const auto v = doc(R"({"lp": {"type": "lowpass", "cutoff": "hz * 4"},
                         "bp": {"type": "bandpass", "frequency": 3000, "q": 2},
                         "hs": {"type": "high_shelf", "frequency": 5000, "q": 0.5, "gain_db": "-6 * v"}})");
  const auto o = *root(v).map();
  // The upper end of this range is half the sample rate, so it is settled when the filter is
  // evaluated and not when it is compiled.
  const auto lp = blocks::filter_in(c, *o.get("lp"), "lowpass", Range::hz10_to_nyquist()).value();
  const auto bp = blocks::filter_in(c, *o.get("bp"), "bandpass", hz).value();
  const auto hs = blocks::filter_in(c, *o.get("hs"), "high_shelf", hz).value();
  // The lowpass gets parameters for gain_db and q although the document gives neither, so each
  // filter evaluates through the same three indices.
  EXPECT_EQ(c.params[lp.gain_db].path, "$.lp.gain_db");
  EXPECT_EQ(c.params[lp.q].path, "$.lp.q");
  const CompiledInstrument ci = instrument_of(c);
  expr::Inputs in{};
  // Inputs 0 and 2 are v and hz in the expressions: the cutoff hz * 4 becomes 32000 and the
  // shelf's gain -6 * v becomes -3.
  in[0] = 0.5;
  in[2] = 8000.0;
  std::expected<blocks::FilterValues, EvalError> a, b, d, strict;
  VORN_EXPECT_NO_ALLOC({
    a = lp.evaluate(ci, in, false, 48000.0);
    b = bp.evaluate(ci, in, true, 48000.0);
    d = hs.evaluate(ci, in, true, 48000.0);
    strict = lp.evaluate(ci, in, true, 48000.0);
  });
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->frequency, 24000.0);  // 32000 clamped to half the rate
  // A missing q evaluates to 0.707 and a missing gain to 0.
  EXPECT_EQ(a->q, 0.707);
  EXPECT_EQ(a->gain_db, 0.0);
  EXPECT_EQ(b->frequency, 3000.0);
  EXPECT_EQ(b->q, 2.0);
  EXPECT_EQ(d->gain_db, -3.0);
  ASSERT_FALSE(strict.has_value());
  // The strict call refuses what the lenient one clamped. It reports 32000 as computed, not the
  // limit, and points at the frequency parameter.
  EXPECT_EQ(strict.error().kind, EvalError::Kind::OutOfRange);
  EXPECT_EQ(strict.error().param, lp.frequency);
  EXPECT_EQ(strict.error().value, 32000.0);
}

// Builds a noise source around the piece under test. The extra members are pasted after "level",
// so that text must bring its own leading comma.
std::string noise(std::string_view random, std::string_view extra = "",
                  std::string_view filter = R"({"type": "lowpass", "cutoff": 2000})") {
  return std::string(R"({"type": "noise", "burst": {"seconds": 0.004, "fade": {"power": 2}, "random": )") +
         std::string(random) + R"(}, "filter": )" + std::string(filter) + R"(, "level": 0.5)" + std::string(extra) +
         "}";
}

// The families differ in where the randomness comes from, which filter they take, whether
// "enabled" exists and whether a source may start at the release. Each reader gets those rules
// through its family argument and the final flag.
TEST(VoiceBlocks, NoiseSources) {
  Compiler c;
  const auto strings = [&](json::Node n) { return blocks::noise_source(c, n, blocks::string_noise, false); };
  // The tine reader alone passes true, which lets "start" be read; the other two pass false.
  const auto tine = [&](json::Node n) { return blocks::noise_source(c, n, blocks::tine_noise, true); };
  const auto organ = [&](json::Node n) { return blocks::noise_source(c, n, blocks::tonewheel_noise, false); };
  const std::string bp = R"({"type": "bandpass", "frequency": 2000})";
  // Seeds must fit a signed 32-bit integer: 2147483648 and -2147483649 are each one step outside.
  // 18446744073709551615 is refused as not an integer instead of out of range. A fade holds either
  // "power" or "decay", so both together and neither fail alike. The cases about burst members
  // leave out the filter and the level, and still get the burst's error, so the burst is read
  // first.
  const Case string_cases[] = {
      {noise("\"host\""),
       {ErrorKind::Unsupported, "$.x.burst.random", R"(this family's noise is seeded: write { "seed": integer })"}},
      {noise(R"({"seed": 2147483648})"),
       {ErrorKind::Range, "$.x.burst.random.seed", "2147483648 is outside the 32-bit seed range"}},
      {noise(R"({"seed": -2147483649})"),
       {ErrorKind::Range, "$.x.burst.random.seed", "-2147483649 is outside the 32-bit seed range"}},
      {noise(R"({"seed": 1.5})"), {ErrorKind::Type, "$.x.burst.random.seed", "expected an integer seed"}},
      {noise(R"({"seed": 18446744073709551615})"), {ErrorKind::Type, "$.x.burst.random.seed", "expected an integer seed"}},
      {noise(R"({"seed": "7"})"), {ErrorKind::Type, "$.x.burst.random.seed", "expected an integer seed"}},
      {noise(R"({})"), {ErrorKind::Missing, "$.x.burst.random.seed", "required field 'seed' is missing"}},
      {noise("3"), {ErrorKind::Type, "$.x.burst.random", R"(expected "host" or { "seed": integer })"}},
      {noise("\"hose\""), {ErrorKind::Type, "$.x.burst.random", "'hose' is not one of: host"}},
      {noise(R"({"seed": 1})", R"(, "enabled": 1)"),
       {ErrorKind::Unsupported, "$.x.enabled", "this voice family always plays its noise source (set its level instead)"}},
      {noise(R"({"seed": 1})", R"(, "start": "onset")"),
       {ErrorKind::Unsupported, "$.x.start",
        "only a tine voice's damper (its second noise source) starts at the release"}},
      {noise(R"({"seed": 1})", "", bp),
       {ErrorKind::Unsupported, "$.x.filter.type",
        "'bandpass' is not one of: lowpass (this family's noise filter has a fixed kind)"}},
      {noise(R"({"seed": 1})", "", R"({"cutoff": 2000})"),
       {ErrorKind::Missing, "$.x.filter.type", "required field 'type' is missing"}},
      {noise(R"({"seed": 1})", "", R"({"type": "lowpass", "cutoff": 100001})"),
       {ErrorKind::Range, "$.x.filter.cutoff", "100001 is outside 0..=100000"}},
      {noise(R"({"seed": 1})", R"(, "color": 1)"),
       {ErrorKind::UnknownField, "$.x.color",
        "unknown field 'color' (allowed: type, enabled, burst, filter, level, start)"}},
      {R"({"type": "noise", "burst": {"seconds": 0.004, "fade": {"power": 2, "decay": 0.1}, "random": {"seed": 1}}})",
       {ErrorKind::Type, "$.x.burst.fade", R"(expected { "power": number } or { "decay": seconds })"}},
      {R"({"type": "noise", "burst": {"seconds": 0.004, "fade": {}, "random": {"seed": 1}}})",
       {ErrorKind::Type, "$.x.burst.fade", R"(expected { "power": number } or { "decay": seconds })"}},
      {R"({"type": "noise", "burst": {"seconds": 2, "fade": {"power": 2}, "random": {"seed": 1}}})",
       {ErrorKind::Range, "$.x.burst.seconds", "2 is outside 0.0001..=1"}},
      {R"({"type": "noise", "burst": {"seconds": 0.004, "fade": {"decay": 0}, "random": {"seed": 1}}})",
       {ErrorKind::Range, "$.x.burst.fade.decay", "0 is outside 0.00001..=10"}},
      {R"({"type": "noise", "burst": {"seconds": 0.004, "round": "up", "fade": {"power": 2}, "random": {"seed": 1}}})",
       {ErrorKind::Type, "$.x.burst.round", "'up' is not one of: floor, ceil"}},
  };
  expect_failures(string_cases, strings);
  // The seed is refused although it is well formed, because this family takes its noise from the
  // host. "later" is measured against two allowed words, onset and release.
  const Case tine_cases[] = {
      {noise(R"({"seed": 1})", "", bp),
       {ErrorKind::Unsupported, "$.x.burst.random", R"(this family's noise comes from the host: write "host")"}},
      {noise("\"host\"", R"(, "start": "later")", bp), {ErrorKind::Type, "$.x.start", "'later' is not one of: onset, release"}},
  };
  expect_failures(tine_cases, tine);

  const auto seeded = on_x(noise(R"({"seed": -5})"), strings);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().debug();
  // A negative seed is kept as its unsigned 32-bit pattern, so -5 becomes 4294967291.
  EXPECT_EQ(seeded->burst.random, vorn_dsp::blocks::Random::seeded(static_cast<std::uint32_t>(-5)));
  EXPECT_EQ(seeded->burst.fade, vorn_dsp::blocks::Fade::power(2));
  EXPECT_EQ(seeded->burst.seconds, 0.004);
  // Without "round" the burst's length is not rounded up; "ceil" has to be asked for, as the
  // damper below does.
  EXPECT_FALSE(seeded->burst.ceil);
  // This family has no switch for its noise, so there is no parameter to evaluate, not one that is
  // fixed at 1.
  EXPECT_FALSE(seeded->enabled.has_value());
  EXPECT_FALSE(seeded->at_release);

  // Takes the other choice at each point: start at the release, length rounded up, a decay fade
  // and noise from the host.
  const auto damper = on_x(
      R"({"type": "noise", "start": "release", "burst": {"seconds": 0.01, "round": "ceil", "fade": {"decay": 0.002},
          "random": "host"}, "filter": {"type": "bandpass", "frequency": "hz * 2", "q": 3}, "level": "v"})",
      tine);
  ASSERT_TRUE(damper.has_value()) << damper.error().debug();
  EXPECT_TRUE(damper->at_release);
  EXPECT_TRUE(damper->burst.ceil);
  EXPECT_EQ(damper->burst.random, vorn_dsp::blocks::Random::host());
  EXPECT_EQ(damper->burst.fade, vorn_dsp::blocks::Fade::decay(0.002));
  // The members inside the filter keep their own paths, as the level does.
  EXPECT_EQ(c.params[damper->filter.frequency].path, "$.x.filter.frequency");
  EXPECT_EQ(c.params[damper->level].path, "$.x.level");

  const auto click = on_x(noise(R"({"seed": 3})", "", R"({"type": "highpass", "cutoff": 30000})"), organ);
  ASSERT_TRUE(click.has_value()) << click.error().debug();
  // The organ's noise has a parameter for "enabled" even though the document leaves it out, and it
  // evaluates to 1, so the click plays by default.
  ASSERT_TRUE(click->enabled.has_value());
  // Made after the last read, so that the click's parameters are in the copy.
  const CompiledInstrument ci = instrument_of(c);
  const expr::Inputs in{};
  EXPECT_EQ(ci.eval(*click->enabled, in, true, 48000.0).value(), 1.0);
  // The click's filter reaches only half the sample rate.
  const auto f = click->filter.evaluate(ci, in, false, 48000.0);
  // The cutoff of 30000 was accepted when compiled and is clamped to 24000 only now, when the rate
  // of 48000 is known and the call is lenient.
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->frequency, 24000.0);
}

}  // namespace
