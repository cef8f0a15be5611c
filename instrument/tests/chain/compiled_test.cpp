/*
 * Tests how a CompiledChain becomes a chain that renders audio, and how ChainControls moves its
 * parameters afterwards. two_fields() builds the chain under test from JSON, and chain::prepare()
 * evaluates its expressions at a position, obtains the impulse data and returns the chain to
 * render with. ChainControls keeps the axes, overrides and current values, and take_updates()
 * passes the values that moved to a sink in batches. A value is found there by the index that the
 * compiled chain's parameter carries, so controls and chain belong together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "instrument/src/chain/controls.h"
#include "instrument/src/audition/chain.h"
#include "instrument/tests/helpers.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

namespace {

using namespace vorn_instrument;
using chain::Builder;
using chain::Field;
using test::doc;
using test::root;
namespace dc = vorn_dsp::chain;

// A chain of an attitude and an environment section.
chain::CompiledChain two_fields(std::string_view attitude, std::string_view environment, double ax = 0.3,
                                double ay = 0.6) {
  const auto a = doc(attitude), e = doc(environment);
  Builder b = Builder::create({}, {});
  // Members carries the axes of one section. The environment is given none and so sits at 0.5,
  // 0.5.
  Builder::Members am;
  am.x = ax;
  am.y = ay;
  EXPECT_TRUE(b.chain(Field::Attitude, root(a), am).has_value());
  EXPECT_TRUE(b.chain(Field::Environment, root(e), {}).has_value());
  // finish() consumes the builder. Its result has two layers, an error and then a chain that may
  // be absent; either failure is recorded and an empty CompiledChain comes back. The owner text
  // decides the identity.
  auto c = std::move(b).finish("owner", chain::chain_budget, "$");
  EXPECT_TRUE(c && *c) << (c ? "" : c.error().text());
  return c && *c ? std::move(**c) : chain::CompiledChain{};
}

// Answers each path with the same data and counts the calls, so a test can tell whether the
// resolver was asked at all. answer can be replaced between calls.
struct Counting final : chain::ImpulseResolver {
  std::size_t calls = 0;
  chain::ImpulseData answer{{1.0f}, std::nullopt, 48000.0};
  std::expected<chain::ImpulseData, std::string> load(std::string_view) override {
    ++calls;
    return answer;
  }
};

TEST(CompiledChain, PreparesTheSpecItDescribesBitForBit) {
  // The second literal needs the delimiter j, because the closing parenthesis of lerp is followed
  // by a quote, which would end a plain raw string.
  const auto c = two_fields(
      R"([{"type": "eq", "bands": [{"shape": "low_shelf", "frequency": 200, "gain_db": "6 * x - 3"}]},
          {"type": "saturation", "drive_db": "4 + 8 * y", "curve": "tube"},
          {"type": "compressor", "threshold_db": -20, "ratio": 4}])",
      R"j([{"type": "reverb", "decay": "lerp(0.5, 3, y)", "mix": 0.3},
          {"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 44100, "left": [1, 0.5, 0.25, 0.1]}}])j");
  chain::NoFiles files;
  const chain::ControlPosition position = c.default_position();
  auto compiled = chain::prepare(c, position, files, vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(compiled.has_value()) << compiled.error().text();

  // The same chain written by hand.
  dc::ChainSpec spec;
  // The seed has to be the identity that two_fields() gets from its owner text, or whatever is
  // drawn from the seed would differ.
  spec.seed = chain::fnv1a64("owner");
  auto eq = dc::BlockSpec::make(dc::Kind::Eq{{dc::EqBand{2, 12}}}, dc::Field::Attitude);
  eq = *dc::BlockSpec::with(eq, "frequency", 0, 200.0);
  // Written as the same sums the expressions hold, so that rounding agrees to the last bit: 6 *
  // 0.3 - 3 is about -1.2, and the drive below, 4 + 8 * 0.6, about 8.8. The argument before the
  // value is the band, with std::nullopt for a parameter of the block itself.
  eq = *dc::BlockSpec::with(eq, "gain_db", 0, 6 * 0.3 - 3);
  auto sat = dc::BlockSpec::make(dc::Kind::Saturation{2, 1}, dc::Field::Attitude);
  sat = *dc::BlockSpec::with(sat, "drive_db", std::nullopt, 4 + 8 * 0.6);
  auto comp = dc::BlockSpec::make(dc::Kind::Compressor{}, dc::Field::Attitude);
  comp = *dc::BlockSpec::with(comp, "threshold_db", std::nullopt, -20.0);
  comp = *dc::BlockSpec::with(comp, "ratio", std::nullopt, 4.0);
  auto reverb = dc::BlockSpec::make(dc::Kind::Reverb{}, dc::Field::Environment);
  // This is lerp(0.5, 3, y) at the environment's default y of 0.5, which gives 1.75.
  reverb = *dc::BlockSpec::with(reverb, "decay", std::nullopt, 0.5 + 2.5 * 0.5);
  reverb = *dc::BlockSpec::with(reverb, "mix", std::nullopt, 0.3);
  auto data = std::make_shared<const dc::ImpulseData>(dc::ImpulseData{{1.0f, 0.5f, 0.25f, 0.1f}, std::nullopt, 44100.0});
  auto impulse = dc::BlockSpec::make(dc::Kind::Impulse{data}, dc::Field::Environment);
  spec.blocks = {eq, sat, comp, reverb, impulse};
  auto by_hand = dc::Chain::prepare(spec, {48000.0});
  ASSERT_TRUE(by_hand.has_value()) << by_hand.error();

  const auto signal = audition::test_signal(0.5);
  const auto a = audition::render(**compiled, signal);
  const auto b = audition::render(*by_hand, signal);
  ASSERT_EQ(a.size(), b.size());
  // first stays at a.size() as long as no frame differs and otherwise keeps the index of the first
  // that does. memcmp compares bits, so 0.0 against -0.0 counts as a difference, which == would
  // let through.
  std::size_t first = a.size();
  for (std::size_t i = 0; i < a.size() && first == a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(vorn_base::Frame)) != 0) first = i;
  }
  EXPECT_EQ(first, a.size()) << "first differing frame";
}

TEST(CompiledChain, ImpulsePathsGoThroughTheResolver) {
  const auto c = two_fields("[]", R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "irs/room.wav"}}])");
  chain::NoFiles files;
  auto refused = chain::prepare(c, c.default_position(), files, vorn_base::ProcessSpec{48000.0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "impulse 'irs/room.wav': impulse file 'irs/room.wav' needs the host's library folder; this host loads none");

  Counting resolver;
  EXPECT_TRUE(chain::prepare(c, c.default_position(), resolver, vorn_base::ProcessSpec{48000.0}).has_value());
  EXPECT_EQ(resolver.calls, 1u);

  // A file may claim any rate; one that would resample beyond what the
  // convolver takes is refused before any resampling, with the chain's sentence.
  resolver.answer = chain::ImpulseData{std::vector<float>(100000, 0.1f), std::nullopt, 1.0};
  // At 48 kHz the 100000 samples claimed to be at 1 Hz would become 4.8 billion.
  auto one_hertz = chain::prepare(c, c.default_position(), resolver, vorn_base::ProcessSpec{48000.0});
  ASSERT_FALSE(one_hertz.has_value());
  ASSERT_TRUE(std::holds_alternative<dc::ChainError>(one_hertz.error().error));
  EXPECT_EQ(one_hertz.error().text(), dc::message(std::get<dc::ChainError>(one_hertz.error().error)));

  const auto inline_chain =
      two_fields("[]", R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 48000, "left": [1, 0.5]}}])");
  // An impulse written inline needs no file, so the resolver must not be asked and no path is
  // listed.
  Counting untouched;
  EXPECT_TRUE(chain::prepare(inline_chain, inline_chain.default_position(), untouched, vorn_base::ProcessSpec{48000.0}).has_value());
  EXPECT_EQ(untouched.calls, 0u);
  EXPECT_TRUE(inline_chain.impulse_paths().empty());

  auto bad_rate = chain::prepare(inline_chain, inline_chain.default_position(), untouched, vorn_base::ProcessSpec{4000.0});
  ASSERT_FALSE(bad_rate.has_value());
  EXPECT_EQ(bad_rate.error().text(), "chains run at 8-384 kHz");
}

TEST(CompiledChain, EvaluationClampsAndFaultsGiveTheMinimum) {
  // No compiled chain holds a division by an axis (the probes refuse it), so
  // the parameter is made by hand.
  const expr::Name names[] = {{"x", chain::x_slot}, {"y", chain::y_slot}};
  chain::ChainParameter p;
  p.expression = *expr::Expr::parse("30 * x / x", expr::Scope{names, 0});
  p.min = -60;
  p.max = 24;
  chain::ControlPosition at;
  // At x = 0 the term is 0 / 0, a fault, and reads as the minimum of -60. At x = 1 it is 30, an
  // ordinary value, and is clamped to 24.
  at.of(Field::Attitude) = {0.0, 0.0};
  EXPECT_EQ(p.evaluate(at, 48000.0), -60.0);
  at.of(Field::Attitude) = {1.0, 0.0};
  EXPECT_EQ(p.evaluate(at, 48000.0), 24.0);
  // The parameter reads the attitude's axes, so moving the environment's leaves it at 24; had it
  // read these, it would have dropped to -60.
  at.of(Field::Environment) = {0.0, 0.0};
  EXPECT_EQ(p.evaluate(at, 48000.0), 24.0);
}

// A value that is not a number never leaves a parameter: every fault, an
// infinity as much as a NaN, reads as the minimum, never as a clamped bound.
TEST(CompiledChain, NonFiniteValuesGiveTheMinimum) {
  const expr::Name names[] = {{"x", chain::x_slot}, {"y", chain::y_slot}};
  struct Case {
    const char* expression;
    double x;
  };
  // y is 0 in each case, so the last one has a lower bound of 1 above an upper bound of 0. A
  // +infinity clamped like a number would give 24, so in those cases -60 tells a fault from a
  // clamp.
  const Case cases[] = {
      {"x", NAN},                   // a NaN axis
      {"x + 1", INFINITY},          // an infinite axis
      {"1e300 * x * 1e300", 1.0},   // overflow to +infinity
      {"-1e300 * x * 1e300", 1.0},  // and to -infinity
      {"x / (y - y)", 1.0},         // a division by zero
      {"clamp(y, x, 0)", 1.0},      // a clamp with its bounds reversed
  };
  for (const Case& c : cases) {
    chain::ChainParameter p;
    auto parsed = expr::Expr::parse(c.expression, expr::Scope{names, 0});
    ASSERT_TRUE(parsed) << c.expression;
    p.expression = *parsed;
    p.min = -60;
    p.max = 24;
    chain::ControlPosition at;
    at.of(Field::Attitude) = {c.x, 0.0};
    const double value = p.evaluate(at, 48000.0);
    EXPECT_EQ(value, -60.0) << c.expression << " at x = " << c.x;
  }
}

TEST(ChainControls, OverridesAxesBatchesAndDescriptions) {
  const auto c = two_fields(
      R"([{"type": "compressor", "id": "glue", "threshold_db": "-10 - 10 * y", "ratio": "1 + x", "makeup_db": "sr / 48000"},
          {"type": "width", "width": "2 * x"}])",
      R"([{"type": "reverb", "mix": "0.5 * x", "decay": "1 + y"}])");
  chain::ChainControls controls(c, vorn_base::ProcessSpec{48000.0});
  std::vector<chain::Batch> batches;
  const auto sink = [&](const chain::Batch& b) { batches.push_back(b); };
  // Fresh controls have nothing pending: the values at the default position aren't reported as
  // changes.
  EXPECT_EQ(controls.take_updates(sink), 0u);
  EXPECT_TRUE(batches.empty());

  // Overrides clamp, survive macro and axis changes and are reset to the expression.
  EXPECT_EQ(*controls.set_parameter(c, "attitude.glue.ratio", 99.0), 30.0);
  controls.set_macros(c, chain::Macros{1, 2, 3, 4, 5, 6, 7, 8});
  // 1.5 and -2 clamp to 1 and 0. The threshold follows to -10 - 10 * 0 = -10, while the overridden
  // ratio stays at 30 until the reset brings back its expression, 1 + 1 = 2.
  controls.set_axes(c, Field::Attitude, 1.5, -2.0);
  EXPECT_EQ(controls.position().of(Field::Attitude), (std::pair{1.0, 0.0}));
  EXPECT_EQ(controls.values()[c.parameter("attitude.glue.ratio")->index], 30.0);
  EXPECT_EQ(controls.values()[c.parameter("attitude.glue.threshold_db")->index], -10.0);
  ASSERT_TRUE(controls.reset_parameter(c, "attitude.glue.ratio").has_value());
  EXPECT_EQ(controls.values()[c.parameter("attitude.glue.ratio")->index], 2.0);

  EXPECT_EQ(controls.set_parameter(c, "attitude.glue.ratio", NAN).error(), "attitude.glue.ratio: value is not finite");
  // The name is checked before the value: with both wrong, the unknown name is reported.
  EXPECT_EQ(controls.set_parameter(c, "attitude.nope", NAN).error(), "no chain parameter 'attitude.nope'");
  EXPECT_EQ(controls.reset_parameter(c, "attitude.nope").error(), "no chain parameter 'attitude.nope'");

  // Describe: defaults at the chain's own position, values from the controls.
  const auto states = controls.describe(c);
  ASSERT_EQ(states.size(), c.parameters.size());
  const auto& threshold = states[c.parameter("attitude.glue.threshold_db")->index];
  EXPECT_EQ(threshold.default_value, -16.0);
  EXPECT_EQ(threshold.value, -10.0);
  EXPECT_TRUE(threshold.mapped);
  EXPECT_EQ(threshold.block, "glue");
  EXPECT_EQ(threshold.type, "compressor");
  EXPECT_EQ(threshold.unit, "dB");
  const auto& makeup = states[c.parameter("attitude.glue.makeup_db")->index];
  EXPECT_FALSE(makeup.mapped);
  EXPECT_EQ(makeup.default_value, 1.0);
  EXPECT_FALSE(states[c.parameter("attitude.glue.attack")->index].mapped);
  const auto& width = states[c.parameter("attitude.width.width")->index];
  EXPECT_EQ(width.default_value, 0.6);
  EXPECT_EQ(width.value, 2.0);
  EXPECT_EQ(states[c.parameter("environment.reverb.mix")->index].field, Field::Environment);
  EXPECT_EQ(states[c.parameter("environment.reverb.mix")->index].default_value, 0.25);

  // The changes so far leave the threshold, ratio and width moved: three entries.
  EXPECT_EQ(controls.take_updates(sink), 3u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].count, 3);
  EXPECT_EQ(controls.take_updates(sink), 0u);
}

TEST(ChainControls, ThirteenChangesMakeTwoBatchesWithoutAllocating) {
  std::string list = "[";
  for (int i = 0; i < 13; ++i) list += std::string(i ? ", " : "") + R"({"type": "gain", "gain_db": "6 * x"})";
  const auto c = two_fields(list + "]", "[]");
  chain::ChainControls controls(c, vorn_base::ProcessSpec{48000.0});
  // The counts go into a fixed array, since a vector growing inside the guard would itself
  // allocate. The modulo keeps an unexpected fifth batch within bounds.
  std::array<std::uint8_t, 4> counts{};
  std::size_t batches = 0, changed = 0;
  const auto sink = [&](const chain::Batch& b) { counts[batches++ % 4] = b.count; };
  // x goes from 0.3 to 0.9, so each of the 13 gains moves from 1.8 to 5.4. A batch holds at most
  // 12 changes, hence one of 12 and one of 1.
  VORN_EXPECT_NO_ALLOC({
    controls.set_axes(c, Field::Attitude, 0.9, 0.5);
    changed = controls.take_updates(sink);
  });
  EXPECT_EQ(changed, 13u);
  ASSERT_EQ(batches, 2u);
  EXPECT_EQ(counts[0], 12);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(controls.take_updates(sink), 0u);
  EXPECT_EQ(batches, 2u);
}

// A sink that refuses (a full queue) leaves that batch and the ones after it
// pending; the next call hands them out.
TEST(ChainControls, ARefusedBatchAndTheRestStayPending) {
  std::string list = "[";
  for (int i = 0; i < 13; ++i) list += std::string(i ? ", " : "") + R"({"type": "gain", "gain_db": "6 * x"})";
  const auto c = two_fields(list + "]", "[]");
  chain::ChainControls controls(c, vorn_base::ProcessSpec{48000.0});
  controls.set_axes(c, Field::Attitude, 0.9, 0.5);
  std::vector<std::uint8_t> counts;
  EXPECT_EQ(controls.take_updates([&](const chain::Batch&) { return false; }), 0u);
  // This sink takes the first batch and refuses the second. counts lists both as offered, 12 and
  // 1, but the return value counts just the 12 accepted, and the one left over comes alone in the
  // next call.
  EXPECT_EQ(controls.take_updates([&](const chain::Batch& b) {
    counts.push_back(b.count);
    return counts.size() < 2;
  }), 12u);
  EXPECT_EQ(counts, (std::vector<std::uint8_t>{12, 1}));
  counts.clear();
  EXPECT_EQ(controls.take_updates([&](const chain::Batch& b) {
    counts.push_back(b.count);
    return true;
  }), 1u);
  EXPECT_EQ(counts, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(controls.take_updates([](const chain::Batch&) { return true; }), 0u);
}

TEST(CompiledChain, LookUps) {
  const auto c = two_fields(R"([{"type": "dynamic_eq", "key": {"track": 3}, "bands": [{"shape": "peak"}]}])",
                            R"([{"type": "reverb"}])");
  EXPECT_EQ(c.key_track(), 3u);
  ASSERT_NE(c.field(Field::Environment), nullptr);
  EXPECT_EQ(c.field(Field::Environment)->first, 1u);
  // The block has no id of its own, so its type serves as one in the path. band is the index that
  // stands after bands.
  EXPECT_EQ(c.parameter("attitude.dynamic_eq.bands.0.ratio")->band, 0u);
  EXPECT_EQ(c.parameter("attitude.nope"), nullptr);
  const auto p = c.default_position();
  EXPECT_EQ(p.of(Field::Attitude), (std::pair{0.3, 0.6}));
  EXPECT_EQ(p.of(Field::Environment), (std::pair{0.5, 0.5}));
}

}  // namespace
