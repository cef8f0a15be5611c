/*
 * Tests the compiler that turns a JSON number or expression string into an entry of a parameter
 * table, and the small readers for numbers, texts, identifiers and envelopes beside it. A
 * successful read appends one entry and returns its index, so the expected indices depend on the
 * order of the calls within a test. Constants are held against the range at once, while an
 * expression that reads an input is stored together with its range and an input mask. Failures are
 * compared by kind, JSON path and message.
 */
#include "instrument/src/compile/param.h"

#include <gtest/gtest.h>

#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using compile::Compiler;
using compile::Range;
using error::ErrorKind;
using test::doc;
using test::fails_with;
using test::root;

// The ranges are inclusive, so 10 passes 0..=10. The failing reads are placed between the good
// ones to show that they use up no index: "five" still gets 1 after two refusals.
TEST(ParamCompiler, ConstantsAreRangeTestedExpressionsAreNot) {
  const auto v = doc(R"~({"ten": 10, "over": 10.5, "folds": "2 * 6", "five": "5", "ok": "v * 12",
                         "flag": true, "obj": {}, "nan": "1e999", "bad": "min(v)", "who": "heard",
                         "huge": 30000})~");
  const auto o = *root(v).map();
  Compiler c;
  const Range r = Range::fixed(0, 10);
  // Dereferences the lookup without a check, so the key must exist in the document above.
  const auto at = [&](const char* key) { return *o.get(key); };
  EXPECT_EQ(*c.param(at("ten"), compile::note_inputs, r), 0u);
  EXPECT_TRUE(fails_with(c.param(at("over"), compile::note_inputs, r), {ErrorKind::Range, "$.over", "10.5 is outside 0..=10"}));
  // The text is folded before the test, so the message shows the value 12 and not "2 * 6".
  EXPECT_TRUE(fails_with(c.param(at("folds"), compile::note_inputs, r), {ErrorKind::Range, "$.folds", "12 is outside 0..=10"}));
  EXPECT_EQ(*c.param(at("five"), compile::note_inputs, r), 1u);
  // A quoted number is parsed as an expression and folds to a constant, so it is range tested like
  // a bare number.
  EXPECT_TRUE(c.params[1].ops.is_constant());
  EXPECT_EQ(*c.param(at("ok"), compile::note_inputs, r), 2u);
  // Bit 0 of the mask stands for v, the one input this expression reads.
  EXPECT_EQ(c.params[2].inputs, 1u);
  EXPECT_EQ(c.params[2].path, "$.ok");
  EXPECT_TRUE(fails_with(c.param(at("flag"), compile::note_inputs, r),
                         {ErrorKind::Type, "$.flag", "expected a number or an expression string"}));
  EXPECT_TRUE(fails_with(c.param(at("obj"), compile::note_inputs, r),
                         {ErrorKind::Type, "$.obj", "expected a number or an expression string"}));
  // 1e999 overflows a double. The non-finite result is reported as such and not as a range error,
  // although it is outside 0..=10 as well.
  EXPECT_TRUE(fails_with(c.param(at("nan"), compile::note_inputs, r),
                         {ErrorKind::NonFinite, "$.nan", "constant part evaluates to a non-finite number"}));
  EXPECT_TRUE(fails_with(c.param(at("bad"), compile::note_inputs, r),
                         {ErrorKind::Arity, "$.bad", "function 'min' takes 2 argument(s), found 1"}));
  // The same reader takes a different set of inputs here, and the message lists the names which
  // that set allows.
  EXPECT_TRUE(fails_with(c.param(at("who"), compile::attack_inputs, r),
                         {ErrorKind::UnknownIdentifier, "$.who", "unknown identifier 'heard' (allowed here: attack)"}));
  // Frequency ranges are tested per note only.
  EXPECT_TRUE(c.param(at("huge"), compile::note_inputs, Range::hz10_to_nyquist()).has_value());
  EXPECT_EQ(c.params.size(), 4u);  // failed readers left the table as it was
}

// Texts and expected kinds are parallel lists, matched by index. An unknown function such as
// foo(1) gets the same kind as an unknown variable such as x.
TEST(ParamCompiler, ParseErrorKinds) {
  const auto v = doc(R"~(["(1", "foo(1)", "1e999", "max(1)", ")", "x"])~");
  const auto list = *root(v).array();
  const ErrorKind kinds[] = {ErrorKind::Syntax, ErrorKind::UnknownIdentifier, ErrorKind::NonFinite, ErrorKind::Arity,
                             ErrorKind::Syntax, ErrorKind::UnknownIdentifier};
  Compiler c;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto got = c.param(list[i], compile::note_inputs, Range::fixed(0, 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, kinds[i]) << i;
    EXPECT_EQ(got.error().path, list[i].path());
  }
  // One byte over the limit. The number itself, 513 ones, would overflow a double, so getting a
  // syntax error shows that the length is tested before the value.
  const auto long_text = doc("\"" + std::string(513, '1') + "\"");
  EXPECT_TRUE(fails_with(c.param(root(long_text), compile::note_inputs, Range::fixed(0, 1)),
                         {ErrorKind::Syntax, "$", "expression is longer than 512 bytes"}));
}

TEST(ParamCompiler, DefaultsConstantsAndNames) {
  const auto v = doc(R"({"sweep": {"to": "cutoff * 2"}, "gain": "tone * 2"})");
  // The nested map remembers its own path, which is how defaults for absent members can still be
  // reported as $.sweep.q or $.sweep.from.
  const auto sweep = *root(v).map()->get("sweep")->node().map();
  Compiler c;
  // Names added to the compiler become readable in expressions next to the built-in inputs; "gain"
  // below relies on this one.
  c.names.push_back({"tone", 14});
  // An absent member gets its default even outside the range.
  EXPECT_EQ(*c.opt_param(sweep, "q", compile::note_inputs, 99.0, Range::fixed(0, 1)), 0u);
  EXPECT_EQ(c.params[0].path, "$.sweep.q");
  EXPECT_EQ(c.params[0].ops.constant_value(), 99.0);
  // The member is absent, so the default text "cutoff" is compiled in its place. The reader
  // supplies the range 10..=24000 itself, and bit 10 of the mask stands for cutoff.
  const auto from = *c.opt_param_expr(sweep, "from", compile::note_inputs | compile::cutoff_input, "cutoff");
  EXPECT_EQ(c.params[from].inputs, 1u << 10);
  EXPECT_EQ(c.params[from].range.describe(), "10..=24000");
  EXPECT_EQ(c.params[from].path, "$.sweep.from");
  // This member is present, so its own text is compiled and the default is ignored. It takes index
  // 2, after q and from.
  const auto to = *c.opt_param_expr(sweep, "to", compile::note_inputs | compile::cutoff_input, "cutoff");
  EXPECT_EQ(c.params[to].path, "$.sweep.to");
  EXPECT_EQ(*c.param(root(v).map()->get("gain")->node(), 0, Range::fixed(0, 4)), 3u);  // names are always readable
  // Takes a path and a text directly, with no JSON member behind them and no input mask from the
  // caller. Bit 5 of the resulting mask is sr.
  EXPECT_EQ(c.default_expr("$.x", "0.5 * sr", Range::fixed(0, 1e6)), 4u);
  EXPECT_EQ(c.params[4].inputs, 1u << 5);
  // Like an absent member's default, a constant supplied by code is not held against its range: 7
  // is stored although the range ends at 1.
  EXPECT_EQ(c.constant("partials", Range::fixed(0, 1), 7.0), 5u);
  EXPECT_EQ(c.params[5].ops.constant_value(), 7.0);
  EXPECT_EQ(Range::fixed(-16, 0.001).describe(), "-16..=0.001");
  EXPECT_EQ(Range::hz10_to_nyquist().describe(), "10 Hz..=sr/2");
  EXPECT_EQ(Range::hz0_to_nyquist().describe(), "0 Hz..=sr/2");
}

TEST(ParamReaders, NumbersTextsAndIdentifiers) {
  // The long texts are made of a letter that takes two bytes in UTF-8. The limit counts
  // characters, as a byte count would already refuse the 32-letter text at 64.
  const auto v = doc(R"({"n": 16.5, "s32": "ääääääääääääääääääääääääääääääää", "s33": "äääääääääääääääääääääääääääääääää",
                         "ids": ["", "Tone", "1st", "a-b", "k1", "pad_x", "abcdefghijklmnopqrstuvwxy"]})");
  const auto o = *root(v).map();
  EXPECT_TRUE(fails_with(compile::number_in(o.get("n")->node(), -16, 16), {ErrorKind::Range, "$.n", "16.5 is outside -16..=16"}));
  // The upper bound belongs to the range.
  EXPECT_EQ(*compile::number_in(o.get("n")->node(), 0, 16.5), 16.5);
  EXPECT_TRUE(compile::text(o.get("s32")->node(), 32).has_value());
  EXPECT_TRUE(fails_with(compile::text(o.get("s33")->node(), 32), {ErrorKind::Range, "$.s33", "text is longer than 32 characters"}));
  const auto ids = *o.get("ids")->node().array();
  // In order: empty, upper case, leading digit and hyphen are refused, two plain names pass, and
  // the last has 25 letters where 24 are allowed.
  const bool accepted[] = {false, false, false, false, true, true, false};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto got = compile::ident(ids[i], "macro name", 24);
    EXPECT_EQ(got.has_value(), accepted[i]) << i;
  }
  EXPECT_TRUE(fails_with(compile::ident(ids[1], "macro name", 24),
                         {ErrorKind::Type, "$.ids[1]", "macro name 'Tone' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"}));
}

TEST(ParamReaders, EnvelopeStartAndRewording) {
  struct Case {
    const char* voice;
    test::Expected error;  // empty path: succeeds
  };
  // An omitted curve counts as linear. "exponential" is a known word that this family can't use,
  // so it gives Unsupported, while "log" is no curve at all and gives Type. The level is a
  // parameter with the range 0..=4, and its error comes through with the path of the nested field.
  const Case cases[] = {
      {R"({"envelope": {"level": 1}})", {}},
      {R"({"envelope": {"curve": "linear", "level": "v"}})", {}},
      {R"({})", {ErrorKind::Missing, "$.envelope", "required field 'envelope' is missing"}},
      {R"({"envelope": {"curve": "exponential", "level": 1}})",
       {ErrorKind::Unsupported, "$.envelope.curve",
        "this voice family's output envelope is linear (exponential envelopes are compiled for fm voices)"}},
      {R"({"envelope": {"curve": "log", "level": 1}})",
       {ErrorKind::Type, "$.envelope.curve", "'log' is not one of: linear, exponential"}},
      {R"({"envelope": {"level": 5}})", {ErrorKind::Range, "$.envelope.level", "5 is outside 0..=4"}},
      {R"({"envelope": {"level": 1, "shape": 2}})",
       {ErrorKind::UnknownField, "$.envelope.shape", "unknown field 'shape' (allowed: curve, level)"}},
  };
  for (const auto& c : cases) {
    const auto v = doc(c.voice);
    // A new compiler for each case keeps entries of one case out of the next.
    Compiler compiler;
    const auto got = compile::linear_envelope(compiler, *root(v).map());
    if (c.error.path.empty()) {
      EXPECT_TRUE(got.has_value()) << c.voice;
    } else {
      EXPECT_TRUE(fails_with(got, c.error)) << c.voice;
    }
  }
  const auto first = doc(R"({"parameter_start": "first_pull"})");
  const auto admission = doc(R"({"parameter_start": "admission"})");
  // The result is true for admission and false for first_pull. The second argument says whether
  // the family may use admission at all; it doesn't change the default, which is first_pull even
  // where admission is allowed.
  EXPECT_FALSE(*compile::parameter_start(*root(first).map(), false));
  EXPECT_FALSE(*compile::parameter_start(*root(doc("{}")).map(), true));
  EXPECT_TRUE(*compile::parameter_start(*root(admission).map(), true));
  EXPECT_TRUE(fails_with(compile::parameter_start(*root(admission).map(), false),
                         {ErrorKind::Unsupported, "$.parameter_start",
                          "this voice family starts its parameters at its first rendered quantum only"}));
  // Rewording keeps the path and the original text, changes the kind to Unsupported and appends
  // the reason in parentheses.
  const auto choice = error::DefinitionError::make(ErrorKind::Type, "$.t", "'x' is not one of: a, b");
  EXPECT_TRUE(test::is_error(compile::unsupported_choice(choice, "not yet"),
                             {ErrorKind::Unsupported, "$.t", "'x' is not one of: a, b (not yet)"}));
}

}  // namespace
