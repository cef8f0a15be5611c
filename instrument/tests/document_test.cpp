/*
 * Compiles whole instrument documents and checks what a good one turns into and how a bad one is
 * refused, down to the error's kind, path and message. Refusals are mostly built with with(),
 * which changes one member of a small sine definition that compiles, and are run by expect_errors
 * or by a loop that can leave the message open. Some cases hold two faults on purpose, to pin
 * which check comes first. The later tests cover the cost budgets and the probe, which evaluates a
 * document's expressions at extreme inputs while compiling. The last one compiles the seed
 * documents kept in the repository.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/chain/records.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/modal.h"
#include "instrument/tests/helpers.h"

namespace vorn_instrument {
namespace {

using compile::compile;
using compile::compile_value;
using error::ErrorKind;
using Value = vorn_base::json::Value;

// The base of the cases below. It has to compile as it stands, or a case that changes one member
// would no longer fail for that member. Its trim balance of 4.7 dB comes out as a gain of exactly
// 1.
constexpr std::string_view sine_definition = R"({
  "format": "vorn.instrument/1",
  "id": "test-sine",
  "name": "Test sine",
  "gm_program": 4,
  "license": "CC0-1.0",
  "voice": {
    "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
    "chain": [{"type": "lowpass", "cutoff": 8000}],
    "envelope": {"level": 0.5}
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}
})";

// The organ cabinet pair at the head of a bus.
constexpr std::string_view organ_bus = R"([{
  "type": "scanner_chorus", "input_gain": 1, "rate": 6.9, "delay": 0.003, "max_delay": 0.02,
  "initial": {"mix": 0, "depth": 0}, "ramp": 0.05,
  "settings": {"off": {"mix": 0, "depth": 0}, "warm": {"mix": 0.5, "depth": 0.0004}, "wide": {"mix": 0.5, "depth": 0.00065}},
  "default": "warm"}, {
  "type": "rotary_cabinet", "crossover": {"frequency": 800, "q": 0.7},
  "drum": {"initial_rate": 0.7, "ramp": 3, "delay": 0.008, "max_delay": 0.03, "doppler": 0.00015,
           "amplitude": 1, "tremolo": 0.2, "width": 0.5},
  "horn": {"initial_rate": 0.8, "ramp": 0.8, "delay": 0.008, "max_delay": 0.03, "doppler": 0.00045,
           "amplitude": 0.9, "tremolo": 0.3, "width": 0.9},
  "speeds": {"slow": {"drum": 0.7, "horn": 0.8}, "fast": {"drum": 6.5, "horn": 7}, "still": {"drum": 0, "horn": 0}},
  "default": "slow"},
  {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}])";

// Parsed anew for each call, so a test may change the result freely.
Value sine() { return test::doc(sine_definition); }

// The sine definition with the member at `pointer` set to the JSON `text`
// (or removed when `text` is empty).
Value with(std::string_view pointer, std::string_view text, Value document = sine()) {
  // The document is passed by value and returned, so calls can be nested to change several
  // members. The innermost call is applied first, which lets an inner call put in place the parent
  // that an outer one writes into.
  const Value::json_pointer at{std::string(pointer)};
  // An empty text is not valid JSON and no member could be set from it, so it is free to stand for
  // removal. The erase goes through the parent: "/controls/release" erases release from controls.
  if (text.empty()) {
    document[at.parent_pointer()].erase(at.back());
  } else {
    document[at] = test::doc(text);
  }
  return document;
}

// A count of 2 gives [{"name": "m0"}, {"name": "m1"}], and 0 gives an empty array. The names are
// distinct and not built in, so only the count can be at fault.
std::string macros_text(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + std::string(R"({"name": "m)") + std::to_string(i) + R"("})";
  return out + "]";
}

// A document that must be refused, with the exact refusal.
struct Case {
  const char* what;
  Value document;
  // The tests with their own loop read an empty message as "compare kind and path only".
  // expect_errors has no such rule, so cases given to it need the full message.
  test::Expected error;
};

void expect_errors(std::span<const Case> cases) {
  // Failures are not fatal here, so one run reports every case that is wrong, each under its
  // label.
  for (const Case& c : cases) {
    EXPECT_TRUE(test::fails_with(compile_value(c.document), c.error)) << c.what;
  }
}

// Pins the order of the first checks: the text must parse, the top level must be an object, and
// the format must be right before anything else in the document is looked at.
TEST(CompileDocument, TextAndFormatComeFirst) {
  EXPECT_TRUE(test::fails_with(compile("{}"), {ErrorKind::Format, "$.format",
                                                "missing format; expected 'vorn.instrument/1'"}));
  EXPECT_TRUE(test::fails_with(compile("[]"), {ErrorKind::Type, "$", "expected an object"}));
  // The first 40 characters end inside the key "id", after a complete format member, so the
  // refusal can only be about the JSON itself.
  const auto cut = compile(std::string(sine_definition).substr(0, 40));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::Json);
  EXPECT_EQ(cut.error().path, "$");
  // Only the start of the message is fixed; the rest describes the parse error.
  EXPECT_TRUE(cut.error().message.starts_with("not valid JSON: ")) << cut.error().message;

  Value other = with("/format", R"("vorn.instrument/2")");
  // Adds a second fault. A document of another format may well have other fields, so the format is
  // reported and not the unknown one.
  other["colour"] = "red";
  EXPECT_TRUE(test::fails_with(compile_value(other), {ErrorKind::Format, "$.format",
                                                       "unsupported format 'vorn.instrument/2' (this engine reads "
                                                       "'vorn.instrument/1')"}));
  // A format that is not a string counts as missing and is not reported as a wrong type.
  EXPECT_TRUE(test::fails_with(compile_value(with("/format", "1")),
                               {ErrorKind::Format, "$.format", "missing format; expected 'vorn.instrument/1'"}));
  // The same extra field with the right format is now the fault. The message lists the allowed
  // fields in the order in which the compiler reports them, so that order is pinned too.
  Value extra = sine();
  extra["colour"] = "red";
  EXPECT_TRUE(test::fails_with(
      compile_value(extra),
      {ErrorKind::UnknownField, "$.colour",
       "unknown field 'colour' (allowed: format, id, version, name, author, gm_program, tags, license, description, "
       "origin, instrument, voice, bus, controls, macros, values, variations, attitude, environment, body)"}));
}

// One document that uses many optional members at once, followed through to the compiled
// instrument and to the level of a note.
TEST(CompileDocument, CompilesTheRecords) {
  Value d = sine();
  d["macros"] = test::doc(R"([{"name": "tone", "label": "Tone", "min": -1, "max": 3, "poles": ["dark", "bright"],
                               "readout": {"from": 100, "to": 8000, "unit": "Hz", "curve": "exponential"}},
                              {"name": "k1", "default": 0.25}])");
  d["values"] = test::doc(R"({"depth": 0.5, "spread": 2})");
  d["variations"] = test::doc(R"([{"name": "soft", "macros": {"k1": 1}, "values": {"spread": -1}}])");
  d["controls"]["shown"] = test::doc(R"(["release", "attack"])");
  d["controls"]["defaults"] = test::doc(R"({"attack_ms": 5, "release_ms": 300, "brightness": 12000, "reverb": 0.2})");
  // Reads one macro and one value, so the notes at the end can show that both reach an expression.
  // The value spread is left out on purpose of the arithmetic below.
  d["voice"]["envelope"]["level"] = "0.1 + 0.1 * k1 + 0.1 * depth";
  d["bus"] = test::doc(R"([{"type": "gain", "value": 2}, {"type": "lowpass", "cutoff": 2000},
                          {"type": "compressor", "preset": "rhodes"}, {"type": "trim", "balance_db": 4.7, "gain": 2}])");
  const auto ci = compile_value(d);
  ASSERT_TRUE(ci) << ci.error().debug();
  EXPECT_EQ(ci->metadata.id, "test-sine");
  EXPECT_EQ(ci->metadata.gm_program, 4);
  // Neither version nor origin is written in the document, so these are their defaults.
  EXPECT_EQ(ci->metadata.version, 1u);
  EXPECT_EQ(ci->metadata.origin, compile::Origin::Import);
  ASSERT_EQ(ci->macros.size(), 2u);
  EXPECT_EQ(ci->macros[0].default_value, -1.0) << "a macro without a default rests at its min";
  EXPECT_EQ(ci->macros[0].poles, (std::pair<std::string, std::string>{"dark", "bright"}));
  ASSERT_TRUE(ci->macros[0].readout);
  EXPECT_TRUE(ci->macros[0].readout->exponential);
  // A macro without a label is shown under its name.
  EXPECT_EQ(ci->macros[1].label, "k1");
  EXPECT_EQ(ci->macros[1].default_value, 0.25);
  ASSERT_EQ(ci->values.size(), 2u);
  EXPECT_EQ(ci->values[1].name, "spread");
  ASSERT_EQ(ci->variations.size(), 1u);
  // A compiled variation holds indexes and not names: k1 is the second macro and spread the second
  // value, so both pairs start with 1.
  EXPECT_EQ(ci->variations[0].macros, (std::vector<std::pair<std::size_t, double>>{{1, 1.0}}));
  EXPECT_EQ(ci->variations[0].values, (std::vector<std::pair<std::size_t, double>>{{1, -1.0}}));
  // The order is the one written in the document, not a fixed order of the controls.
  EXPECT_EQ(ci->shown, (std::vector{compile::StandardControl::Release, compile::StandardControl::Attack}));
  ASSERT_TRUE(ci->defaults);
  EXPECT_EQ(ci->defaults->brightness, 12000.0);
  EXPECT_EQ(ci->bus.gain, 2.0);
  EXPECT_EQ(ci->bus.lowpass, 2000.0);
  // The trim is 10^((4.7 - 4.7) / 20) = 1, times the block's own gain of 2.
  EXPECT_EQ(ci->bus.trim, 2.0) << "balance 4.7 dB is unity; gain multiplies";
  EXPECT_EQ(ci->bus.compressor, (vorn_dsp::compressor::Settings{-12.0f, 12.0f, 4.0f, 0.001f, 0.15f}));
  EXPECT_FALSE(ci->chain) << "no body and no sections: no bus chain";
  // One sine mode costs 3.33 units, rounded up to 4. The bus blocks in this document add nothing
  // to this figure.
  EXPECT_EQ(ci->cost, 4u);

  // Macro 1 is input 15 and value 0 input 22: the level follows them.
  auto controls = ci->default_controls();
  // The voice must have compiled to the modal plan: std::get throws on another alternative, which
  // fails the test.
  const auto& plan = std::get<compile::modal::Plan>(ci->plan);
  // Evaluates the same note each time with only the controls changed, so a difference in peak
  // comes from them.
  const auto note = [&](const compile::ControlValues& k) {
    vorn_dsp::VoiceParams p;
    p = {60, 0.5, 0, 0.7, 1, 1, 0.016};
    return plan.evaluate(*ci, p, k, true, 48000.0)->peak;
  };
  // k1 rests at 0.25 and depth at 0.5, so the level is 0.1 + 0.1 * 0.25 + 0.1 * 0.5 = 0.175.
  EXPECT_DOUBLE_EQ(note(controls), 0.1 + 0.025 + 0.05);
  // Changes the controls in place. The variation sets k1 to 1, which brings the level to 0.1 + 0.1
  // + 0.05 = 0.25; it also sets spread, which the level does not read.
  ASSERT_TRUE(ci->apply_variation(controls, "soft"));
  EXPECT_DOUBLE_EQ(note(controls), 0.1 + 0.1 + 0.05);
}

// Names, ranges and counts of what a document declares for itself. Built-in names, macros and
// values share one set of names. Variations have their own: the last case calls two of them key
// and is refused for the repetition, not for the built-in name.
TEST(CompileDocument, MacrosValuesAndVariations) {
  // Some rows pin an order of checks. The macro k1 with min 1 and max 0 breaks two rules, and the
  // reversed range is reported before the fixed 0..1 of a player control. For a repeated name the
  // path points at the second use. The range in a variation's message is the macro's own: with max
  // 2 and no min given, 3 is outside 0..=2.
  const Case cases[] = {
      {"nine macros", with("/macros", macros_text(9)), {ErrorKind::TooManyControls, "$.macros", "9 macros; at most 8"}},
      {"built-in name", with("/macros", R"([{"name": "key"}])"),
       {ErrorKind::Duplicate, "$.macros[0].name", "'key' is a built-in name"}},
      {"macro twice", with("/macros", R"([{"name": "a"}, {"name": "a"}])"),
       {ErrorKind::Duplicate, "$.macros[1].name", "macro 'a' is declared twice"}},
      {"k1 max 2", with("/macros", R"([{"name": "k1", "max": 2}])"),
       {ErrorKind::Range, "$.macros[0]", "'k1' is a player control: its range is 0..1"}},
      {"k1 upside down", with("/macros", R"([{"name": "k1", "min": 1, "max": 0}])"),
       {ErrorKind::Range, "$.macros[0]", "macro min must be below max"}},
      {"three poles", with("/macros", R"([{"name": "a", "poles": ["x", "y", "z"]}])"),
       {ErrorKind::Type, "$.macros[0].poles", "poles are two words: the low end, then the high end"}},
      {"blank pole", with("/macros", R"([{"name": "a", "poles": ["x", " "]}])"),
       {ErrorKind::Type, "$.macros[0].poles[1]", "an empty pole word"}},
      {"default outside", with("/macros", R"([{"name": "a", "default": 2}])"),
       {ErrorKind::Range, "$.macros[0].default", "2 is outside 0..=1"}},
      {"readout equal ends", with("/macros", R"([{"name": "a", "readout": {"from": 1, "to": 1}}])"),
       {ErrorKind::Range, "$.macros[0].readout", "a readout's from and to must differ"}},
      {"exponential from 0", with("/macros", R"([{"name": "a", "readout": {"from": 0, "to": 100, "curve": "exponential"}}])"),
       {ErrorKind::Range, "$.macros[0].readout", "an exponential readout needs from and to above 0"}},
      {"log curve", with("/macros", R"([{"name": "a", "readout": {"from": -10, "to": 10, "curve": "log"}}])"),
       {ErrorKind::Type, "$.macros[0].readout.curve", "unknown curve 'log' (linear, exponential)"}},
      {"seventeen values", with("/values", R"({"a0":0,"a1":0,"a2":0,"a3":0,"a4":0,"a5":0,"a6":0,"a7":0,"a8":0,
                                              "a9":0,"b0":0,"b1":0,"b2":0,"b3":0,"b4":0,"b5":0,"b6":0})"),
       {ErrorKind::TooManyControls, "$.values", "17 values; at most 16"}},
      {"value named like a macro", with("/values", R"({"a": 1})", with("/macros", R"([{"name": "a"}])")),
       {ErrorKind::Duplicate, "$.values.a", "'a' is already a built-in or macro name"}},
      {"value name", with("/values", R"({"Big": 1})"),
       {ErrorKind::Type, "$.values.Big", "value name 'Big' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"}},
      {"value not a number", with("/values", R"({"a": "1"})"),
       {ErrorKind::Type, "$.values.a", "expected a number, found a string"}},
      {"variation outside the macro", with("/variations", R"([{"name": "v", "macros": {"a": 3}}])",
                                           with("/macros", R"([{"name": "a", "max": 2}])")),
       {ErrorKind::Range, "$.variations[0].macros.a", "3 is outside 0..=2"}},
      {"variation names no macro", with("/variations", R"([{"name": "v", "macros": {"b": 0}}])"),
       {ErrorKind::UnknownIdentifier, "$.variations[0].macros.b", "no macro named 'b'"}},
      {"variation names no value", with("/variations", R"([{"name": "v", "values": {"b": 0}}])"),
       {ErrorKind::UnknownIdentifier, "$.variations[0].values.b", "no value named 'b'"}},
      {"variation twice", with("/variations", R"([{"name": "key"}, {"name": "key"}])"),
       {ErrorKind::Duplicate, "$.variations[1].name", "variation 'key' is declared twice"}},
  };
  expect_errors(cases);
  // Every macro well formed, still nine: the count is tested first.
  std::string nine = "[";
  // Adds a max to each macro, which macros_text does not do, so the count is also seen to win over
  // entries with more in them.
  for (int i = 0; i < 9; ++i) nine += (i ? ", " : "") + std::string(R"({"name": "m)") + std::to_string(i) + R"(", "max": 2})";
  EXPECT_TRUE(test::fails_with(compile_value(with("/macros", nine + "]")),
                               {ErrorKind::TooManyControls, "$.macros", "9 macros; at most 8"}));
  // The other side of the limit: eight is the largest count allowed, so nine fails by one.
  EXPECT_TRUE(compile_value(with("/macros", macros_text(8)))) << "eight macros compile";
}

// Attack and release are both required. The defaults may be left out, but once given they need all
// four members.
TEST(CompileDocument, Controls) {
  // An expression sees only its own control's input: the attack may not read release. That row
  // leaves the message empty and fixes only kind and path. A control shown twice is reported at
  // its second place, index 2 here, and 10001 is the first whole number past the limit of min_ms.
  const Case cases[] = {
      {"no controls", with("/controls", ""), {ErrorKind::Missing, "$.controls", "required field 'controls' is missing"}},
      {"no release", with("/controls/release", ""),
       {ErrorKind::Missing, "$.controls.release", "required field 'release' is missing"}},
      {"three defaults", with("/controls/defaults", R"({"attack_ms": 1, "release_ms": 1, "brightness": 1})"),
       {ErrorKind::Missing, "$.controls.defaults.reverb", "required field 'reverb' is missing"}},
      {"attack reads release", with("/controls/attack/seconds", R"("release")"),
       {ErrorKind::UnknownIdentifier, "$.controls.attack.seconds", ""}},
      {"shown twice", with("/controls/shown", R"(["attack", "reverb", "attack"])"),
       {ErrorKind::Duplicate, "$.controls.shown[2]", "control listed twice"}},
      {"min_ms", with("/controls/attack/min_ms", "10001"),
       {ErrorKind::Range, "$.controls.attack.min_ms", "10001 is outside 0..=10000"}},
      {"unknown key", with("/controls/attack/curve", "1"),
       {ErrorKind::UnknownField, "$.controls.attack.curve", "unknown field 'curve' (allowed: seconds, min_ms)"}},
  };
  for (const Case& c : cases) {
    const auto got = compile_value(c.document);
    // Has to be fatal: reading the error of a document that compiled is not valid. The cases after
    // it are then not run.
    ASSERT_FALSE(got) << c.what;
    if (c.error.message.empty()) {
      EXPECT_EQ(got.error().kind, c.error.kind) << c.what << ": " << got.error().debug();
      EXPECT_EQ(got.error().path, c.error.path) << c.what;
    } else {
      EXPECT_TRUE(test::is_error(got.error(), c.error)) << c.what;
    }
  }
}

TEST(CompileDocument, MetadataRules) {
  // Shared by the rows that break the id rule in different ways: a capital, a leading digit and
  // one character too many.
  const std::string id_message = "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter";
  // The row with 17 tags holds two faults, since its last tag is also too long, and the count is
  // reported first. A name of spaces alone counts as empty. The origin is compared with case, so
  // "Import" is not import.
  const Case cases[] = {
      {"capital id", with("/id", R"("Piano")"), {ErrorKind::Type, "$.id", id_message}},
      {"digit first", with("/id", R"("9a")"), {ErrorKind::Type, "$.id", id_message}},
      {"65 bytes", with("/id", '"' + std::string(65, 'a') + '"'), {ErrorKind::Type, "$.id", id_message}},
      {"blank name", with("/name", R"("   ")"), {ErrorKind::Range, "$.name", "name must not be empty"}},
      {"long name", with("/name", '"' + std::string(65, 'n') + '"'),
       {ErrorKind::Range, "$.name", "text is longer than 64 characters"}},
      {"version 0", with("/version", "0"), {ErrorKind::Range, "$.version", ""}},
      {"program 128", with("/gm_program", "128"), {ErrorKind::Range, "$.gm_program", ""}},
      {"17 tags, one too long", with("/tags", R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p",
                                                  "a tag that runs on well past thirty-two characters"])"),
       {ErrorKind::Range, "$.tags", "at most 16 tags"}},
      {"long tag", with("/tags", R"(["a tag that runs on well past thirty-two characters"])"),
       {ErrorKind::Range, "$.tags[0]", "text is longer than 32 characters"}},
      {"origin case", with("/origin", R"("Import")"),
       {ErrorKind::Range, "$.origin", "origin must be recording, builder or import"}},
      {"no license", with("/license", ""), {ErrorKind::Missing, "$.license", "required field 'license' is missing"}},
  };
  for (const Case& c : cases) {
    const auto got = compile_value(c.document);
    ASSERT_FALSE(got) << c.what;
    // Used for the two numeric limits, version 0 and program 128, where only kind and path are
    // fixed.
    if (c.error.message.empty()) {
      EXPECT_EQ(got.error().kind, c.error.kind) << c.what << ": " << got.error().debug();
      EXPECT_EQ(got.error().path, c.error.path) << c.what;
    } else {
      EXPECT_TRUE(test::is_error(got.error(), c.error)) << c.what;
    }
  }
  // The calls apply from the inside out: origin, then id, then name. The id is a single letter,
  // the shortest one allowed.
  const auto a = compile_value(with("/name", R"(" Spaced ")", with("/id", R"("a")", with("/origin", R"("builder")"))));
  ASSERT_TRUE(a) << a.error().debug();
  // Blanks are ignored only when deciding whether a name is empty, as the row of three spaces
  // above shows; the stored text keeps them.
  EXPECT_EQ(a->metadata.name, " Spaced ") << "the name is kept untrimmed";
  EXPECT_EQ(a->metadata.origin, compile::Origin::Builder);
}

// Which source may open a voice, what its velocity range may be and which parts of a document its
// family can use.
TEST(CompileDocument, VoiceRules) {
  // The common start of the refusals for a source that may only follow another. What comes after
  // it depends on the refused type, so each row appends its own ending.
  const std::string follows =
      "a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or drum_kit source; ";
  // A known type in the wrong place and an unknown type are both Unsupported at the same path, and
  // the message tells them apart. In the row on ignored velocity the expression would be fine by
  // itself: v is withdrawn only because the response is ignored. The cabinet row uses a complete
  // and well-ordered bus, so the modal voice is the only reason for the refusal, reported at the
  // first of the two blocks.
  const Case cases[] = {
      {"no voice", with("/voice", ""), {ErrorKind::Missing, "$.voice", "required field 'voice' is missing"}},
      {"velocity upside down", with("/voice/velocity", R"({"min": 0.8, "max": 0.2})"),
       {ErrorKind::Range, "$.voice.velocity", "velocity min is above max"}},
      {"velocity min 1.5", with("/voice/velocity", R"({"min": 1.5})"),
       {ErrorKind::Range, "$.voice.velocity.min", "1.5 is outside 0..=1"}},
      {"no sources", with("/voice/sources", "[]"),
       {ErrorKind::Range, "$.voice.sources", "at least one source is required"}},
      {"noise first", with("/voice/sources", R"([{"type": "noise"}])"),
       {ErrorKind::Unsupported, "$.voice.sources[0].type", follows + "'noise' follows a drawbars, fm or string source"}},
      {"oscillator first", with("/voice/sources", R"([{"type": "oscillator"}])"),
       {ErrorKind::Unsupported, "$.voice.sources[0].type", follows + "'oscillator' follows an fm or string source"}},
      {"sine", with("/voice/sources", R"([{"type": "sine"}])"),
       {ErrorKind::Unsupported, "$.voice.sources[0].type",
        "'sine' is not one of: modal, samples, drawbars, percussion, fm, string, oscillator, noise, resonator_piano, "
        "drum_kit, partials, bowed (no renderer family compiles this source type yet)"}},
      {"scope with a modal voice", with("/instrument", R"({"modulators": [{"name": "wobble", "lfos": [{"rate": 5, "depth": 10}]}]})"),
       {ErrorKind::Unsupported, "$.instrument", "this voice family reads no instrument-scope modulators"}},
      {"ignored velocity read", with("/voice/velocity", R"({"response": "ignored"})",
                                     with("/voice/envelope/level", R"("0.5 * v")")),
       {ErrorKind::UnknownIdentifier, "$.voice.envelope.level",
        "this voice ignores velocity (voice.velocity.response), so 'v' is not available"}},
      {"cabinet on a modal voice", with("/bus", organ_bus),
       {ErrorKind::Unsupported, "$.bus[0]",
        "the scanner chorus and rotary cabinet run on Organ destinations; only a tonewheel voice (drawbars) compiles "
        "them"}},
  };
  expect_errors(cases);
  // Equal ends are allowed; only a min above the max is refused.
  const auto equal = compile_value(with("/voice/velocity", R"({"min": 0.4, "max": 0.4})"));
  ASSERT_TRUE(equal) << equal.error().debug();
  EXPECT_EQ(equal->velocity_min, 0.4);
  EXPECT_EQ(equal->velocity_max, 0.4);
  // Without a velocity member the range is the full 0..1.
  const auto plain = compile_value(sine());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->velocity_min, 0.0);
  EXPECT_EQ(plain->velocity_max, 1.0);
}

// The bus has a fixed order of blocks. Compressor and trim are required, while gain and lowpass
// may be left out.
TEST(CompileDocument, BusRules) {
  // One message serves both a block out of order and a block used twice, because in a strict order
  // a repeated block is also out of place.
  const std::string order =
      "bus blocks appear at most once, in the order scanner_chorus, rotary_cabinet, gain, lowpass, compressor, trim";
  // The misplaced gain also has an unknown key and no value, yet its position is what is reported:
  // the order is judged before the block's content. An empty bus lacks both required blocks and
  // names the compressor. The balance of -24.5 is just past the lower limit.
  const Case cases[] = {
      {"compressor then gain", with("/bus", R"([{"type": "compressor", "preset": "suite"}, {"type": "gain", "value": 1}])"),
       {ErrorKind::Unsupported, "$.bus[1]", order}},
      {"two gains", with("/bus", R"([{"type": "gain", "value": 1}, {"type": "gain", "value": 1}])"),
       {ErrorKind::Unsupported, "$.bus[1]", order}},
      {"misplaced with an unknown key", with("/bus", R"([{"type": "lowpass", "cutoff": 100}, {"type": "gain", "colour": 1}])"),
       {ErrorKind::Unsupported, "$.bus[1]", order}},
      {"no trim", with("/bus", R"([{"type": "gain", "value": 1}, {"type": "compressor", "preset": "suite"}])"),
       {ErrorKind::Missing, "$.bus", "the bus needs a trim block"}},
      {"empty", with("/bus", "[]"), {ErrorKind::Missing, "$.bus", "the bus needs a compressor block"}},
      {"rotary alone", with("/bus", R"([{"type": "rotary_cabinet"}, {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}])"),
       {ErrorKind::Unsupported, "$.bus[0]",
        "the scanner chorus and rotary cabinet are one composite block in this engine: write scanner_chorus, then "
        "rotary_cabinet"}},
      {"balance -24.5", with("/bus/1/balance_db", "-24.5"),
       {ErrorKind::Range, "$.bus[1].balance_db", "-24.5 is outside -24..=24"}},
      {"reverb block", with("/bus/0/type", R"("reverb")"),
       {ErrorKind::Unsupported, "$.bus[0].type",
        "'reverb' is not one of: scanner_chorus, rotary_cabinet, gain, lowpass, compressor, trim (no other bus blocks "
        "are compiled yet)"}},
  };
  expect_errors(cases);
  const auto quiet = compile_value(with("/bus/1/balance_db", "0"));
  ASSERT_TRUE(quiet);
  // A balance of 0 does not mean unity. The gain is 10^((0 - 4.7) / 20), about 0.582, because 4.7
  // dB is the balance at which the trim is 1.
  EXPECT_DOUBLE_EQ(quiet->bus.trim, std::pow(10.0, -4.7 / 20.0));
  // A block left out means no lowpass at all, while a missing gain means a factor of 1.
  EXPECT_FALSE(quiet->bus.lowpass);
  EXPECT_EQ(quiet->bus.gain, 1.0);
}

// The body and the sections each bring their own blocks, and the compiler joins them into one bus
// chain.
TEST(CompileDocument, BusChainFromBodyAndSections) {
  Value d = sine();
  d["body"] = test::doc(R"({"description": "Own colour.", "chain": [{"type": "gain", "gain_db": "2 * tone"}]})");
  d["environment"] = test::doc(R"({"name": "Room", "chain": [{"type": "reverb"}]})");
  // Added after the body that uses tone, so a macro need not be declared ahead of the expressions
  // that read it.
  d["macros"] = test::doc(R"([{"name": "tone"}])");
  const auto ci = compile_value(d);
  ASSERT_TRUE(ci) << ci.error().debug();
  // Present only because the document has such blocks; the plain documents above compile without a
  // chain.
  ASSERT_TRUE(ci->chain);
  ASSERT_EQ(ci->chain->blocks.size(), 2u);
  // The body's block comes first and the environment's reverb after it.
  EXPECT_EQ(ci->chain->blocks[0].id, "gain");
  EXPECT_EQ(ci->chain->blocks[1].field, chain::Field::Environment);
  ASSERT_TRUE(ci->body);
  EXPECT_EQ(*ci->body, d["body"]) << "the body is kept as written";

  // In the second row each block is allowed by itself and the sum is too high, so the path is the
  // whole document and not one section. The message also gives time: 1218.75 ns for 195 units is
  // 6.25 ns a unit, which makes the budget of 160 units 1000 ns.
  const Case cases[] = {
      {"reverb in the attitude", with("/attitude", R"({"chain": [{"type": "reverb"}]})"),
       {ErrorKind::Unsupported, "$.attitude.chain[0].type",
        "reverb belongs in the environment (where it lives), not the attitude"}},
      {"heavy bus chain", with("/attitude", R"({"chain": [{"type": "saturation", "oversampling": 4},
                                                         {"type": "saturation", "oversampling": 4},
                                                         {"type": "saturation", "oversampling": 4}]})"),
       {ErrorKind::OverBudget, "$", "bus chain cost 195 exceeds the budget of 160 (1218.75 ns per bus-sample)"}},
  };
  expect_errors(cases);
}

TEST(CompileDocument, VoiceBudget) {
  // One sine mode costs 3.33 units, which round up to 4.
  const auto units = compile::compile_with_budget(sine(), 4);
  ASSERT_TRUE(units) << units.error().debug();
  EXPECT_EQ(units->cost, 4u);
  // Taken from the compiled plan, so the refusal must repeat the plan's own breakdown of the cost
  // and the test need not spell it out.
  const std::string items = std::get<compile::modal::Plan>(units->plan).cost().text;
  EXPECT_TRUE(test::fails_with(compile::compile_with_budget(sine(), 3),
                               {ErrorKind::OverBudget, "$.voice", "voice cost 4 exceeds the budget of 3 (" + items + ")"}));
  // Whole units round up from the hundredths: exactly the budget passes, a hundredth more does not.
  EXPECT_EQ(compile::cost_units(4800), 48u);
  EXPECT_EQ(compile::cost_units(4801), 49u);
  // 4.5 units become 5, and the next line shows that a whole number such as 4.00 is not raised.
  EXPECT_EQ(compile::cost_units(450), 5u);
  EXPECT_EQ(compile::cost_units(400), 4u);
}

// While compiling, expressions are evaluated at the defaults and then at other inputs, so that a
// value out of range is refused before a note meets it. The refusal ends with a label that says
// which inputs were in use.
TEST(CompileDocument, ProbeRefusesWithLabels) {
  // Each row is refused at the inputs its label names. At key 60 the divisor key - 60 is 0, so the
  // defaults already fail. With k1 at 1 the level is 4 * 1 + 1 = 5, though it is 1 while k1 rests
  // at 0. At 192000 Hz, sr / 40000 is 4.8. In the last row the first ratio is 1 + 60 / 100 = 1.6,
  // above the second mode's 1.5. Some texts use R"j( because they contain a parenthesis followed
  // by a quote, which would end a plain raw string too early.
  const Case cases[] = {
      {"divides by key - 60", with("/voice/envelope/level", R"j("1 / (key - 60)")j"),
       {ErrorKind::NonFinite, "$.voice.envelope.level", "evaluates to NaN or infinity at defaults"}},
      {"rand reaches 5", with("/voice/envelope/level", R"j("lerp(0, 5, rand)")j"),
       {ErrorKind::Range, "$.voice.envelope.level", "evaluates to 4.999999999999999 at defaults, rand=1, outside 0..=4"}},
      {"k1 at its max", with("/voice/envelope/level", R"("4 * k1 + 1")", with("/macros", R"([{"name": "k1"}])")),
       {ErrorKind::Range, "$.voice.envelope.level", "evaluates to 5 at k1=1, outside 0..=4"}},
      {"a variation", with("/voice/envelope/level", R"("depth")",
                           with("/variations", R"([{"name": "loud", "values": {"depth": 6}}])",
                                with("/values", R"({"depth": 1})"))),
       {ErrorKind::Range, "$.voice.envelope.level", "evaluates to 6 at variation loud, outside 0..=4"}},
      {"a low key", with("/voice/envelope/level", R"("key / 20 - 0.5")"),
       {ErrorKind::Range, "$.voice.envelope.level", "evaluates to -0.5 at key=0, outside 0..=4"}},
      {"only at the minimum", with("/voice/envelope/level", R"j("min(max(key, attack * 100), 1) - 0.5")j"),
       {ErrorKind::Range, "$.voice.envelope.level", "evaluates to -0.5 at all minimum, outside 0..=4"}},
      {"a high rate", with("/voice/envelope/level", R"("sr / 40000")"),
       {ErrorKind::Range, "$.voice.envelope.level", "evaluates to 4.8 at sr=192000, outside 0..=4"}},
      {"full velocity", with("/voice/envelope/level", R"("v * 5")"),
       {ErrorKind::Range, "$.voice.envelope.level", "evaluates to 5 at velocity=1, outside 0..=4"}},
      {"a planner's rule", with("/voice/ends", R"("max_length")",
                                with("/voice/sources", R"([{"type": "modal", "modes": [{"ratio": "1 + key / 100", "level": 1},
                                                                                       {"ratio": 1.5, "level": 0.5}]}])")),
       {ErrorKind::Range, "$.voice.sources[0].modes[0].ratio",
        "with ends: \"max_length\" the first mode must have the lowest ratio (the voice reports source end from it) "
        "(at defaults)"}},
  };
  // The row "only at the minimum" needs key and attack low together. With either one high the
  // inner max reaches 1 and the level is 0.5, so lowering one input at a time would not find it.
  expect_errors(cases);

  // The random override ends with the probe: notes draw their own again.
  const auto plain = compile_value(sine());
  ASSERT_TRUE(plain);
  vorn_dsp::VoiceParams p;
  p = {60, 0.5, 0.25, 0.7, 1, 1, 0.016};
  const auto in = plain->note_env(p, plain->default_controls(), 48000.0, 261.6);
  // This is the value just below 1 that the probe puts in for rand; a note that still read it
  // would show that the override had outlived the compile.
  EXPECT_NE(in[11], 0.9999999999999998);
  // Two random inputs of one note. A fixed override would make them equal, while separate draws
  // differ.
  EXPECT_NE(in[11], in[12]);
}

TEST(CompileDocument, ProbeSkipsInputsTheVoiceRefuses) {
  // Above 480 Hz at 48 kHz the only mode drops and the voice refuses the
  // note outright: those cases are skipped, not failed.
  const Value d = with("/voice/sources",
                       R"([{"type": "modal", "drop_above": {"fraction_of_sr": 0.01}, "if_empty": "reject",
                            "modes": [{"ratio": 1, "level": 1}]}])");
  // Must succeed even though the voice turns down high notes, which is what if_empty set to reject
  // asks for.
  const auto ci = compile_value(d);
  ASSERT_TRUE(ci) << ci.error().debug();
  vorn_dsp::VoiceParams high;
  // Key 108 sounds at about 4186 Hz, far above the 480 Hz at which the mode is dropped.
  high = {108, 0.5, 0, 0.7, 1, 1, 0.016};
  const auto refused = std::get<compile::modal::Plan>(ci->plan).evaluate(*ci, high, ci->default_controls(), true, 48000.0);
  ASSERT_FALSE(refused);
  // The kind sets a note the voice declines apart from an expression that is wrong. The probe may
  // pass over the first but has to report the second.
  EXPECT_EQ(refused.error().kind, compile::EvalError::Kind::Inputs);
}

// The seeds double as sample documents: those whose file name starts with probe- must be refused
// and the others must compile, so a change of the format that leaves them behind is noticed.
TEST(CompileDocument, FuzzSeedsCompile) {
  const auto folder = test::repo_root() / "instrument" / "fuzz" / "seeds" / "instrument";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    const auto ci = compile(text.str());
    // The family probes' variants each hold one fault, so they are refused.
    const bool probe = entry.path().filename().string().starts_with("probe-");
    // Not fatal, so the remaining seeds are still tried. When a seed that should compile is
    // refused, its error is printed with the path.
    EXPECT_EQ(ci.has_value(), !probe) << entry.path() << ": " << (ci ? "compiles" : ci.error().debug());
    ++seen;
  }
  // An empty folder would run no check at all and pass, so at least one seed must have been read.
  EXPECT_GT(seen, 0u) << "no seeds in " << folder;
}

}  // namespace
}  // namespace vorn_instrument
