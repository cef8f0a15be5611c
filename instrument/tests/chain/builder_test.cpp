/*
 * Checks the chain Builder, which turns JSON lists of effect blocks into a compiled chain with
 * block ids, parameters and a cost. Lists go in through chain, body or rack_units, which report
 * errors in the shape of the input; finish then uses up the builder, evaluates the expressions at
 * probe points, applies the budget and yields the chain. The helpers run that sequence on a list
 * given as text, so most tests are one list and its expected result or its error kind, path and
 * message. Costs are counted in fine units while building and come out of finish divided by 100
 * and rounded up.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/src/json.h"
#include "instrument/src/chain/builder.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using chain::Builder;
using chain::Field;
using error::ErrorKind;
using test::doc;
using test::fails_with;
using test::root;
namespace dc = vorn_dsp::chain;

// Compiles one section's chain list at "$" and finishes it.
json::Result<std::optional<chain::CompiledChain>> compile(std::string_view list, Field field = Field::Attitude,
                                                          std::uint32_t budget = chain::chain_budget) {
  const auto v = doc(list);
  // No input names and no macros are given, so expressions in these lists can use just sr, x and
  // y.
  Builder b = Builder::create({}, {});
  if (auto done = b.chain(field, root(v), {}); !done) return std::unexpected(done.error());
  // The name "test" is what the chain's identity is hashed from, and "$" is the path that errors
  // about the whole chain carry.
  return std::move(b).finish("test", budget, "$");
}

chain::CompiledChain compiled(std::string_view list, Field field = Field::Attitude) {
  auto c = compile(list, field);
  // finish can fail, succeed without a chain, or succeed with one. The first two are both test
  // failures here, hence the double check before the double dereference.
  if (!c || !*c) {
    ADD_FAILURE() << (c ? "no chain" : c.error().text());
    return {};
  }
  return std::move(**c);
}

// The block should carry no id when n is above 1, or the copies would be refused as duplicates.
// With n = 0 the result is "[]".
std::string repeat_blocks(std::string_view block, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::string(block);
  return out + "]";
}

// Both the names and their order matter, since the error for an unknown type is compared with this
// text word for word, twice in one message.
const std::string type_list =
    "eq, dynamic_eq, compressor, limiter, saturation, tape, noise_floor, reverb, delay, chorus, ensemble, width, "
    "gain, trim, envelope_filter, rotary, motion, drawbars, motor, soundboard, string_resonance, tremolo, "
    "transient, scanner, plate, phaser, flanger, spring, amp, crush";

TEST(ChainBuilder, EveryTypeCompilesToItsKindAndCost) {
  struct Case {
    const char* block;
    Field field;
    dc::KindId kind;
    // In the builder's fine units, before finish scales them: 6500 here is a chain cost of 65.
    std::uint32_t cost;
  };
  // A string resonance costs 160 plus 45 for each string. Keys 21 to 108 in steps of 2 make 44
  // strings, so 160 + 45 * 44 = 2140; the default row is priced at 48 strings, the most allowed.
  // Types that share a kind, such as chorus and ensemble, can still differ in cost.
  const Case cases[] = {
      {R"({"type": "eq", "bands": [{"shape": "peak"}, {"shape": "highpass", "slope": 24}]})", Field::Attitude, dc::KindId::Eq, 135 + 30 + 45},
      {R"({"type": "dynamic_eq", "bands": [{"shape": "peak"}, {"shape": "low_shelf", "mode": "expand"}]})", Field::Attitude, dc::KindId::DynamicEq, 800},
      {R"({"type": "compressor", "detector": "rms"})", Field::Attitude, dc::KindId::Compressor, 420},
      {R"({"type": "limiter"})", Field::Environment, dc::KindId::Limiter, 800},
      {R"({"type": "saturation", "oversampling": 1, "curve": "tube"})", Field::Attitude, dc::KindId::Saturation, 300},
      {R"({"type": "saturation", "oversampling": 4})", Field::Attitude, dc::KindId::Saturation, 6500},
      {R"({"type": "tape"})", Field::Attitude, dc::KindId::Tape, 850},
      {R"({"type": "noise_floor"})", Field::Attitude, dc::KindId::NoiseFloor, 580},
      {R"({"type": "reverb"})", Field::Environment, dc::KindId::Reverb, 1600},
      {R"({"type": "reverb", "algorithm": "impulse", "impulse": {"path": "rooms/hall.WAV"}})", Field::Environment, dc::KindId::Impulse, 5000},
      {R"({"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 8000, "left": [1, 0.5], "right": [0, 0]}})", Field::Environment, dc::KindId::Impulse, 4401},
      {R"({"type": "delay"})", Field::Environment, dc::KindId::Delay, 500},
      {R"({"type": "chorus"})", Field::Attitude, dc::KindId::Chorus, 520},
      {R"({"type": "ensemble"})", Field::Attitude, dc::KindId::Chorus, 1300},
      {R"({"type": "width"})", Field::Environment, dc::KindId::Width, 100},
      {R"({"type": "gain"})", Field::Attitude, dc::KindId::Gain, 80},
      {R"({"type": "trim"})", Field::Environment, dc::KindId::Gain, 80},
      {R"({"type": "envelope_filter", "shape": "bandpass"})", Field::Attitude, dc::KindId::EnvelopeFilter, 200},
      {R"({"type": "rotary"})", Field::Attitude, dc::KindId::Rotary, 1400},
      {R"({"type": "motion"})", Field::Attitude, dc::KindId::Motion, 250},
      {R"({"type": "drawbars"})", Field::Attitude, dc::KindId::Drawbars, 10},
      {R"({"type": "motor"})", Field::Attitude, dc::KindId::Motor, 230},
      {R"({"type": "soundboard"})", Field::Environment, dc::KindId::Soundboard, 900},
      {R"({"type": "string_resonance"})", Field::Environment, dc::KindId::StringResonance, 160 + 45 * 48},
      {R"({"type": "string_resonance", "lowest": 21, "highest": 108, "step": 2})", Field::Attitude, dc::KindId::StringResonance, 2140},
      {R"({"type": "tremolo"})", Field::Attitude, dc::KindId::Tremolo, 100},
      {R"({"type": "transient"})", Field::Attitude, dc::KindId::Transient, 400},
      {R"({"type": "scanner"})", Field::Attitude, dc::KindId::Scanner, 250},
      {R"({"type": "plate"})", Field::Environment, dc::KindId::Plate, 1600},
      {R"({"type": "phaser", "stages": 8})", Field::Attitude, dc::KindId::Phaser, 700},
      {R"({"type": "flanger", "through_zero": true})", Field::Attitude, dc::KindId::Flanger, 950},
      {R"({"type": "spring", "springs": 3})", Field::Environment, dc::KindId::Spring, 2350},
      {R"({"type": "spring"})", Field::Attitude, dc::KindId::Spring, 1800},
      {R"({"type": "amp", "cabinet": "none"})", Field::Attitude, dc::KindId::Amp, 3400},
      {R"({"type": "crush", "filter": "sampler"})", Field::Attitude, dc::KindId::Crush, 450},
  };
  for (const Case& c : cases) {
    const auto v = doc(c.block);
    Builder b = Builder::create({}, {});
    // The second call to block sits in the failure message, which is evaluated only when the
    // assertion fails. A passing row therefore adds exactly one block, as the next line requires.
    ASSERT_TRUE(b.block(c.field, root(v), 0).has_value()) << c.block << ": " << b.block(c.field, root(v), 0).error();
    ASSERT_EQ(b.blocks().size(), 1u);
    const chain::ChainBlock& block = b.blocks()[0];
    EXPECT_EQ(block.kind.id(), c.kind) << c.block;
    // Read from the builder without calling finish, so neither rounding nor the budget plays a
    // part.
    EXPECT_EQ(b.cost(), c.cost) << c.block;
    // Members left out of the JSON still become parameters, so the count follows the kind and not
    // the text of the block.
    EXPECT_EQ(block.count, block.kind.params().size());
    EXPECT_EQ(b.parameters().size(), block.count);
  }
}

TEST(ChainBuilder, KindOptionsTypeTextsAndPlaceholders) {
  const auto c = compiled(R"([{"type": "trim"}, {"type": "ensemble"}, {"type": "chorus"},
      {"type": "string_resonance", "lowest": 40, "highest": 60, "step": 2},
      {"type": "compressor", "key": {"track": 2}, "detector": "rms"}])");
  // The block remembers the type as written, while "trim" and "gain" share one kind. Code that
  // needs the written name must read type, not kind.
  EXPECT_EQ(c.blocks[0].type, "trim");
  EXPECT_EQ(c.blocks[0].kind.id(), dc::KindId::Gain);
  // An ensemble is a chorus with a flag set, so the kind id alone does not tell the two apart.
  EXPECT_TRUE(std::get<dc::Kind::Chorus>(c.blocks[1].kind.config).ensemble);
  EXPECT_FALSE(std::get<dc::Kind::Chorus>(c.blocks[2].kind.config).ensemble);
  const auto& s = std::get<dc::Kind::StringResonance>(c.blocks[3].kind.config);
  EXPECT_EQ(std::tuple(s.lowest, s.highest, s.step), std::tuple(40, 60, 2));
  const auto& comp = std::get<dc::Kind::Compressor>(c.blocks[4].kind.config);
  // The text "rms" is stored as the number 1.
  EXPECT_EQ(comp.detector, 1);
  EXPECT_EQ(comp.key, dc::dynamics::KeySource::track_key(2));
  // The compressor's key makes track 2 the key of the whole chain.
  EXPECT_EQ(c.key_track(), 2u);

  const auto env = compiled(R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "a/b.wav"}}])",
                            Field::Environment);
  const auto& placeholder = *std::get<dc::Kind::Impulse>(env.blocks[0].kind.config).impulse;
  EXPECT_EQ(placeholder.left, std::vector<float>{1.0f});
  EXPECT_FALSE(placeholder.right.has_value());
  EXPECT_EQ(placeholder.rate, 48000.0);
  EXPECT_EQ(env.impulse_paths(), std::vector<std::string_view>{"a/b.wav"});
  EXPECT_EQ(env.cost, 50u);
}

TEST(ChainBuilder, BlockIdsNumberFromTheSectionStart) {
  const auto c = compiled(R"([{"type": "eq", "bands": [{"shape": "peak"}]}, {"type": "eq", "bands": [{"shape": "peak"}]}])");
  EXPECT_EQ(c.blocks[0].id, "eq");
  EXPECT_EQ(c.blocks[1].id, "eq_2");
  // The explicit "eq_2" is taken before the unnamed blocks are numbered: the first becomes "eq",
  // and the second skips 2 and becomes "eq_3".
  const auto d = compiled(R"([{"type": "eq", "id": "eq_2", "bands": [{"shape": "peak"}]},
      {"type": "eq", "bands": [{"shape": "peak"}]}, {"type": "eq", "bands": [{"shape": "peak"}]}])");
  EXPECT_EQ(d.blocks[1].id, "eq");
  EXPECT_EQ(d.blocks[2].id, "eq_3");

  // One id in each field is allowed; twice in one is not.
  const auto v = doc(R"({"attitude": [{"type": "gain", "id": "level"}], "environment": [{"type": "gain", "id": "level"}]})");
  // One builder receives both sections, so the ids of the first are already known when the second
  // repeats "level".
  Builder b = Builder::create({}, {});
  ASSERT_TRUE(b.chain(Field::Attitude, json::Node(v.at("attitude"), "$.attitude"), {}).has_value());
  ASSERT_TRUE(b.chain(Field::Environment, json::Node(v.at("environment"), "$.environment"), {}).has_value());
  // The path points at the second use. The two blocks differ in type, which does not matter: ids
  // are shared by all types in a field.
  EXPECT_TRUE(fails_with(compile(R"([{"type": "gain", "id": "level"}, {"type": "trim", "id": "level"}])"),
                         {ErrorKind::Duplicate, "$[1].id", "block id 'level' is used twice in the attitude"}));
  EXPECT_TRUE(fails_with(compile(R"([{"type": "gain", "id": "Level"}])"),
                         {ErrorKind::Type, "$[0].id",
                          "block id 'Level' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"}));
}

TEST(ChainBuilder, ParameterIdsPathsAndDefaults) {
  // The band leaves out its frequency, and its gain is an expression. This shows that defaults and
  // expressions end up in the same parameter list.
  const auto c = compiled(R"([{"type": "eq", "id": "tone", "bands": [{"shape": "peak", "gain_db": "3 * x"}], "mix": 0.5}])");
  // The peak band gives the first three parameters and the block's mix the fourth.
  ASSERT_EQ(c.parameters.size(), 4u);
  // An id is made of field, block id and place in the block, and so uses "tone", while the path
  // gives the position in the JSON. Renaming a block changes its parameter ids but not the paths.
  EXPECT_EQ(c.parameters[0].id, "attitude.tone.bands.0.frequency");
  EXPECT_EQ(c.parameters[0].path, "$[0].bands[0].frequency");
  // An omitted value becomes a constant expression holding the default.
  EXPECT_EQ(c.parameters[0].expression.constant_value(), 1000.0);
  EXPECT_EQ(c.parameters[2].id, "attitude.tone.bands.0.gain_db");
  EXPECT_EQ(c.parameters[2].path, "$[0].bands[0].gain_db");
  EXPECT_EQ(c.parameters[2].band, 0u);
  EXPECT_EQ(c.parameters[3].id, "attitude.tone.mix");
  EXPECT_EQ(c.parameters[3].path, "$[0].mix");
  // mix belongs to the whole block and so has no band. Its index goes on counting after the band
  // parameters.
  EXPECT_FALSE(c.parameters[3].band.has_value());
  EXPECT_EQ(c.parameters[3].index, 3u);
  EXPECT_EQ(c.fields.size(), 1u);
  // The identity depends on the name handed to finish, which the compile helper sets to "test".
  EXPECT_EQ(c.identity, chain::fnv1a64("test"));

  // A body and a rack prefix their ids.
  const auto v = doc(R"({"chain": [{"type": "amp"}]})");
  Builder b = Builder::create({}, {});
  // A body takes an object with a chain member, whereas rack_units below takes the bare list.
  ASSERT_TRUE(b.body(root(v)).has_value());
  EXPECT_EQ(b.parameters()[0].id, "body.amp.drive_db");
  const auto r = doc(R"([{"type": "eq", "bands": [{"shape": "peak", "gain_db": 2}]}, {"type": "reverb"}])");
  Builder rack = Builder::create({}, {});
  ASSERT_TRUE(rack.rack_units(root(r)).has_value());
  EXPECT_EQ(rack.parameters()[2].id, "rack.eq.bands.0.gain_db");
  // A rack unit plays in its type's home field.
  EXPECT_EQ(rack.blocks()[1].field, Field::Environment);
  // Only parameters of the block itself are named here; those of the bands are left out, although
  // the block has them.
  EXPECT_EQ(chain::block_param_names(rack.blocks()[0].kind), std::vector<std::string_view>{"mix"});
}

TEST(ChainBuilder, InputNamesKeepTheMacroSlots) {
  // "level", at slot 9, is dropped, while the names at slots 14 and 21 are kept in the order
  // given. x and y come first without being asked for.
  const expr::Name names[] = {{"k1", 14}, {"level", 9}, {"k8", 21}};
  const Builder b = Builder::create(names, {});
  std::vector<std::string> got;
  for (const expr::Name& n : b.inputs()) got.push_back(n.name);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "k1", "k8"}));
}

TEST(ChainBuilder, BlockMessages) {
  struct Case {
    const char* list;
    Field field;
    // Kind, path and message are all compared, so rewording an error in the builder means changing
    // its row here.
    test::Expected error;
  };
  // Shared by the rows for a path that climbs out of the folder and for a file that is not a .wav,
  // as both break the same rule.
  const std::string plain_rule =
      "an impulse path is a .wav file as a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, "
      "'.', '_' and '-' (not starting with '.') joined by '/', at most 4 parts and 200 characters";
  // Some pairs of rows pin the order of checks. Oversampling 5 fails the range 1..=4 first, while
  // 3 passes it and is then refused because only 1, 2 and 4 are accepted. The expression "1 + 2"
  // is constant, so it is refused like the plain number 30, with its value and no probe point in
  // the message.
  const Case cases[] = {
      {R"([{"type": "fuzz"}])", Field::Attitude,
       {ErrorKind::Unsupported, "$[0].type", "'fuzz' is not one of: " + type_list + " (chain blocks: " + type_list + ")"}},
      {R"([{"id": "x"}])", Field::Attitude, {ErrorKind::Missing, "$[0].type", "required field 'type' is missing"}},
      {R"([3])", Field::Attitude, {ErrorKind::Type, "$[0]", "expected an object, found a number"}},
      {R"([{"type": "compressor", "preset": "vocal"}])", Field::Attitude,
       {ErrorKind::Unsupported, "$[0]",
        "a preset compressor belongs in the instrument's bus head; a chain compressor takes threshold_db, ratio, "
        "knee_db, attack, release ..."}},
      {R"([{"type": "saturation", "oversampling": 3}])", Field::Attitude,
       {ErrorKind::Range, "$[0].oversampling", "oversampling is 1, 2 or 4"}},
      {R"([{"type": "saturation", "oversampling": 5}])", Field::Attitude,
       {ErrorKind::Range, "$[0].oversampling", "5 is outside 1..=4"}},
      {R"([{"type": "reverb", "impulse": {"path": "a.wav"}}])", Field::Environment,
       {ErrorKind::UnknownField, "$[0].impulse", "an impulse response needs \"algorithm\": \"impulse\""}},
      {R"([{"type": "string_resonance", "lowest": 60, "highest": 40}])", Field::Attitude,
       {ErrorKind::Range, "$[0]", "highest (40) is below lowest (60)"}},
      {R"([{"type": "string_resonance", "lowest": 21, "highest": 108, "step": 1}])", Field::Attitude,
       {ErrorKind::Range, "$[0]", "a string resonance holds at most 48 strings: keys 21..=108 every 1 make 88"}},
      {R"([{"type": "phaser", "stages": 5}])", Field::Attitude, {ErrorKind::Range, "$[0].stages", "a phaser has 4, 6 or 8 stages"}},
      {R"([{"type": "reverb"}])", Field::Attitude,
       {ErrorKind::Unsupported, "$[0].type", "reverb belongs in the environment (where it lives), not the attitude"}},
      {R"([{"type": "tape"}])", Field::Environment,
       {ErrorKind::Unsupported, "$[0].type", "tape belongs in the attitude (how it is treated), not the environment"}},
      {R"([{"type": "eq", "bands": []}])", Field::Attitude, {ErrorKind::Range, "$[0].bands", "1-8 bands"}},
      {R"([{"type": "eq", "bands": [{"shape": "peak", "slope": 24}]}])", Field::Attitude,
       {ErrorKind::UnknownField, "$[0].bands[0].slope", "only high-pass and low-pass bands have a slope"}},
      {R"([{"type": "eq", "bands": [{"shape": "lowpass", "slope": 18}]}])", Field::Attitude,
       {ErrorKind::Range, "$[0].bands[0].slope", "slope is 12 or 24 (dB per octave)"}},
      {R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "a.wav", "left": [1]}}])", Field::Environment,
       {ErrorKind::Type, "$[0].impulse", "an impulse is a file path or inline samples, not both"}},
      {R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "../a.wav"}}])", Field::Environment,
       {ErrorKind::Type, "$[0].impulse.path", plain_rule}},
      {R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "a.flac"}}])", Field::Environment,
       {ErrorKind::Type, "$[0].impulse.path", plain_rule}},
      {R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 8000, "left": []}}])", Field::Environment,
       {ErrorKind::Range, "$[0].impulse.left", "1 to 768000 samples"}},
      {R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 4000, "left": [1]}}])", Field::Environment,
       {ErrorKind::Range, "$[0].impulse.rate", "4000 is outside 8000..=384000"}},
      {R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 8000, "left": [17]}}])", Field::Environment,
       {ErrorKind::Range, "$[0].impulse.left[0]", "17 is outside -16..=16"}},
      {R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 8000, "left": [1], "right": [1, 0]}}])", Field::Environment,
       {ErrorKind::Range, "$[0].impulse", "left and right have different lengths"}},
      {R"([{"type": "width", "bogus": 1}])", Field::Attitude,
       {ErrorKind::UnknownField, "$[0].bogus", "unknown field 'bogus' (allowed: type, id, width, bass_mono, mix)"}},
      {R"([{"type": "dynamic_eq", "bands": [{"shape": "peak"}], "gain_db": 1}])", Field::Attitude,
       {ErrorKind::UnknownField, "$[0].gain_db",
        "unknown field 'gain_db' (allowed: type, id, bands, key, knee_db, key_highpass, key_lowpass, key_decay, "
        "key_gain_db, mix)"}},
      {R"([{"type": "width", "width": true}])", Field::Attitude,
       {ErrorKind::Type, "$[0].width", "expected a number or an expression string"}},
      {R"([{"type": "width", "width": 30}])", Field::Attitude, {ErrorKind::Range, "$[0].width", "30 is outside 0..=2"}},
      {R"([{"type": "width", "width": "1 + 2"}])", Field::Attitude, {ErrorKind::Range, "$[0].width", "3 is outside 0..=2"}},
      {R"([{"type": "gain", "gain_db": "tone"}])", Field::Attitude,
       {ErrorKind::UnknownIdentifier, "$[0].gain_db", "unknown identifier 'tone' (allowed here: sr, x, y)"}},
  };
  for (const Case& c : cases) EXPECT_TRUE(fails_with(compile(c.list, c.field), c.error)) << c.list;
  // One block over the limit. Twenty-five gains cost only 2000 units, or 20 of the 160, so the
  // count is the reason and not the budget.
  EXPECT_TRUE(fails_with(compile(repeat_blocks(R"({"type": "gain"})", 25)),
                         {ErrorKind::Range, "$", "a bus chain holds at most 24 blocks"}));
}

TEST(ChainBuilder, ProbesProveEveryExpression) {
  // x * 2 is still allowed at x = 0.5, where it gives exactly 1, and fails at 0.75 with 1.5. The
  // message ends in a space because mix has no unit to print there, unlike time further down,
  // which ends in "s".
  EXPECT_TRUE(fails_with(compile(R"([{"type": "width", "mix": "x * 2"}])"),
                         {ErrorKind::Range, "$[0].mix", "evaluates to 1.5 at x = 0.75, y = 0, sr = 44100; mix takes 0..=1 "}));
  // The raw string needs the delimiter j because the expression ends in a parenthesis followed by
  // a quote, which would close a plain one. The logarithm of 0 is not finite, so the probe at x =
  // 0 catches it.
  EXPECT_TRUE(fails_with(compile(R"j([{"type": "gain", "gain_db": "log(x)"}])j"),
                         {ErrorKind::NonFinite, "$[0].gain_db", "NonFinite at x = 0, y = 0, sr = 44100"}));
  // With y as the lower bound and 0.5 as the upper, the bounds cross at y = 0.75. That counts as
  // an error even though the value being clamped is a harmless 0.
  EXPECT_TRUE(fails_with(compile(R"j([{"type": "gain", "gain_db": "clamp(0, y, 0.5)"}])j"),
                         {ErrorKind::NonFinite, "$[0].gain_db", "ClampBounds at x = 0, y = 0.75, sr = 44100"}));
  // About 0.92 s at 44100 Hz is fine, but 192000 / 48000 = 4 is over the limit of 2. An expression
  // that uses sr must hold at high sample rates too.
  EXPECT_TRUE(fails_with(compile(R"([{"type": "delay", "time": "sr / 48000"}])", Field::Environment),
                         {ErrorKind::Range, "$[0].time", "evaluates to 4 at x = 0, y = 0, sr = 192000; time takes 0.01..=2 s"}));
  EXPECT_TRUE(compile(R"j([{"type": "gain", "gain_db": "lerp(-6, 6, x * y)"}])j").has_value());

  // Macros are probed at their defaults, each at its ends, then all at their ends.
  compile::MacroSpec tone;
  // Range 0 to 2 with default 1, so tone * 0.6 is in range at the default and breaks the limit
  // only at the upper end.
  tone.name = "tone";
  tone.min = 0;
  tone.max = 2;
  tone.default_value = 1;
  const expr::Name names[] = {{"tone", 14}};
  const auto v = doc(R"([{"type": "width", "mix": "tone * 0.6"}])");
  Builder b = Builder::create(names, std::span(&tone, 1));
  // The chain is accepted at this point because expressions are not probed before finish.
  ASSERT_TRUE(b.chain(Field::Attitude, root(v), {}).has_value());
  // The order is the defaults, then the macro at its minimum and maximum, then all macros at
  // theirs. With a single macro the last pair repeats the one before it, and the repeats are kept.
  EXPECT_EQ(Builder::macro_sets(std::span(&tone, 1)),
            (std::vector<chain::Macros>{{1}, {0}, {2}, {0}, {2}}));
  // The three values of tone give 0.6, 0 and 1.2, and the last is refused.
  EXPECT_TRUE(fails_with(std::move(b).finish("t", 160, "$"),
                         {ErrorKind::Range, "$[0].mix", "evaluates to 1.2 at x = 0, y = 0, sr = 44100; mix takes 0..=1 "}));
}

TEST(ChainBuilder, SaturationDrivenAboveTwelveCostsItsHeavyPath) {
  // drive is pasted in as JSON, so an expression must bring its own quotes.
  const auto cost_of = [](std::string_view drive) {
    return compiled(std::string(R"([{"type": "saturation", "drive_db": )") + std::string(drive) + "}]").cost;
  };
  EXPECT_EQ(cost_of("12"), 23u);
  // The step lies just above 12. The heavy path costs 65, the same as oversampling 4.
  EXPECT_EQ(cost_of("12.5"), 65u);
  EXPECT_EQ(cost_of(R"("12 * x")"), 23u);
  // The highest value reached counts, not the form of the expression: at x = 1 this gives 12.5,
  // whereas the line above stops at exactly 12 and stays cheap.
  EXPECT_EQ(cost_of(R"("12.5 * x")"), 65u);
  // Without oversampling there is no heavy path, so even 30 dB stays at 300 units.
  EXPECT_EQ(compiled(R"([{"type": "saturation", "oversampling": 1, "drive_db": 30}])").cost, 3u);
}

TEST(ChainBuilder, BudgetTrackKeysAndEmptySections) {
  // Ten reverbs cost 16000 units; a one-sample impulse, seven reverbs and four widths 16001.
  EXPECT_EQ(compiled(repeat_blocks(R"({"type": "reverb"})", 10), Field::Environment).cost, 160u);
  // The sum is 4401 + 7 * 1600 + 4 * 100 = 16001. Rounding up turns the single extra unit into
  // 161, which pins both the rounding direction and the exact limit.
  std::string list = R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 8000, "left": [1]}})";
  for (int i = 0; i < 7; ++i) list += R"(, {"type": "reverb"})";
  for (int i = 0; i < 4; ++i) list += R"(, {"type": "width"})";
  list += "]";
  EXPECT_TRUE(fails_with(compile(list, Field::Environment),
                         {ErrorKind::OverBudget, "$", "bus chain cost 161 exceeds the budget of 160 (1006.25 ns per bus-sample)"}));
  // The same list passes once the limit is lifted, so nothing but its cost was wrong.
  EXPECT_TRUE(compile(list, Field::Environment, chain::no_budget).has_value());

  // The two keys sit in blocks of different types, so the rule is checked across the whole chain.
  // Two blocks may share one track, as the next check shows.
  EXPECT_TRUE(fails_with(compile(R"([{"type": "compressor", "key": {"track": 1}}, {"type": "dynamic_eq", "key": {"track": 2}, "bands": [{"shape": "peak"}]}])"),
                         {ErrorKind::Unsupported, "$", "a chain listens to at most one track key"}));
  EXPECT_TRUE(compile(R"([{"type": "compressor", "key": {"track": 1}}, {"type": "compressor", "key": {"track": 1}}])").has_value());
  // "notes" and "beat" are keys but not tracks, so they neither clash with each other nor set the
  // chain's track key.
  EXPECT_EQ(compiled(R"([{"type": "compressor", "key": "notes"}, {"type": "compressor", "key": "beat"}])").key_track(), std::nullopt);

  // An empty list still counts as a section: there is a chain with one field and no blocks. A
  // builder that was given no section at all finishes without an error but also without a chain.
  const auto empty = compiled("[]");
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_EQ(empty.fields.size(), 1u);
  EXPECT_FALSE(Builder::create({}, {}).finish("t", 160, "$")->has_value());
}

TEST(ChainBuilder, RackUnits) {
  const auto rack = [](std::string_view list) {
    const auto v = doc(list);
    Builder b = Builder::create({}, {});
    // The result type is spelled out because both returns of the lambda must deduce the same type.
    if (auto done = b.rack_units(root(v)); !done) return json::Result<std::optional<chain::CompiledChain>>(std::unexpected(done.error()));
    return std::move(b).finish("rack", chain::no_budget, "$");
  };
  // The same text would be a valid constant expression in a chain; a rack refuses it for being a
  // string, not for its value.
  EXPECT_TRUE(fails_with(rack(R"([{"type": "width", "width": "0.5"}])"),
                         {ErrorKind::Type, "$[0].width", "a rack unit's values are plain numbers"}));
  // A width and a reverb can sit side by side here, while a reverb in an attitude chain is
  // refused, because each unit goes to its own field.
  EXPECT_TRUE(rack(R"([{"type": "width", "width": 0.5}, {"type": "reverb"}])").has_value());
  EXPECT_TRUE(fails_with(rack(R"([{"type": "compressor", "key": "notes"}])"),
                         {ErrorKind::Unsupported, "$[0]", "a rack unit listens only to its own input (no key)"}));
  EXPECT_TRUE(fails_with(rack(R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "a.wav"}}])"),
                         {ErrorKind::Unsupported, "$[0]", "a rack's reverb is the algorithmic one (no impulse files)"}));
  // One unit over the limit. The full 24 are used below at 6500 units each, 156000 in all, or 1560
  // against a chain's budget of 160.
  EXPECT_TRUE(fails_with(rack(repeat_blocks(R"({"type": "gain"})", 25)),
                         {ErrorKind::Range, "$", "a rack holds at most 24 units"}));
  // The rack's cost is not limited.
  EXPECT_TRUE(rack(repeat_blocks(R"({"type": "saturation", "oversampling": 4})", 24)).has_value());
}

// Pins the hash itself, so a change to the algorithm, which would change every chain's identity,
// shows up here.
TEST(ChainBuilder, IdentityIsFnv1a64) {
  // The 64-bit FNV-1a reference values of "" and "a".
  EXPECT_EQ(chain::fnv1a64(""), 0xcbf29ce484222325ull);
  // One byte is enough to fix the order of the steps: FNV-1a mixes the byte in before it
  // multiplies, and the reverse order gives another value.
  EXPECT_EQ(chain::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

}  // namespace
