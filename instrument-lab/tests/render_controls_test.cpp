/*
 * Checks how a phrase's control settings reach an instrument's effect chain. A phrase is first
 * turned into control values by control_values, which starts from the instrument's defaults;
 * chain_controls or set_macros then places those values in the chain's slots, along with axes and
 * single parameters. The tests share one shipped kit, compiled anew for each, and compare the
 * resulting positions or the exact error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "instrument-lab/src/render/controls.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"

namespace render = vorn_instrument_lab::render;
using vorn_instrument_lab::phrase::Phrase;

namespace {

// Three macros (k1..k3, each 0..1 from 0.5) and an attitude and environment chain.
vorn_instrument::compile::CompiledInstrument kit() {
  auto compiled = vorn_instrument::compile::compile(*vorn_instrument::kits::kit("vorn-kit-tight"));
  EXPECT_TRUE(compiled);
  return std::move(*compiled);
}

}  // namespace

TEST(RenderControls, DefaultsWithoutPhraseControls) {
  const auto k = kit();
  const auto values = render::control_values(k, Phrase{});
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(*values, k.default_controls());
  const auto controls = render::chain_controls(k, *k.chain, *values, Phrase{}, vorn_base::ProcessSpec{48000});
  ASSERT_TRUE(controls) << controls.error();
  // Only the kit's three macros are compared; the remaining slots belong to no macro of this kit.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(controls->position().macros[i], 0.5);
}

TEST(RenderControls, MacrosFillTheInstrumentsSlotsOnly) {
  const auto k = kit();
  Phrase p;
  // k1 is left out on purpose, so it must keep its default.
  p.controls.macros = {{"k2", 0.9}, {"k3", 7.0}};  // clamped to the macro's range
  const auto values = render::control_values(k, p);
  ASSERT_TRUE(values) << values.error();
  vorn_instrument::chain::ChainControls controls(*k.chain, vorn_base::ProcessSpec{48000.0});
  vorn_instrument::chain::Macros before{};
  // 0.25 differs from each expected macro value, so a slot that set_macros leaves alone can be
  // told from one it wrote.
  before.fill(0.25);
  controls.set_macros(*k.chain, before);
  render::set_macros(k, *k.chain, controls, *values);
  // k1 keeps 0.5, k2 takes 0.9, k3 is clamped from 7.0 to 1.0, and the five slots without a macro
  // still hold the 0.25 set before.
  EXPECT_EQ(controls.position().macros,
            (vorn_instrument::chain::Macros{0.5, 0.9, 1.0, 0.25, 0.25, 0.25, 0.25, 0.25}));
}

TEST(RenderControls, AxesAndParametersReachTheChain) {
  const auto k = kit();
  Phrase p;
  p.controls.attitude = vorn_instrument_lab::phrase::Axes{0.1, 0.2};
  p.controls.environment = vorn_instrument_lab::phrase::Axes{0.7, 0.8};
  const std::string id = k.chain->parameters.front().id;
  // The chain's own first parameter and its own minimum are used, so the test needs no fixed id
  // and the value is in range.
  p.controls.parameters = {{id, k.chain->parameters.front().min}};
  const auto controls = render::chain_controls(k, *k.chain, k.default_controls(), p, vorn_base::ProcessSpec{48000});
  ASSERT_TRUE(controls) << controls.error();
  // Axis pair 0 is the attitude and pair 1 the environment.
  EXPECT_EQ(controls->position().axes[0], (std::pair{0.1, 0.2}));
  EXPECT_EQ(controls->position().axes[1], (std::pair{0.7, 0.8}));
  EXPECT_TRUE(controls->overrides().front().has_value());
}

TEST(RenderControls, Errors) {
  const auto k = kit();
  Phrase macro;
  // A known name comes first and two unknown ones follow: the error names "nope", the first
  // unknown in list order, and "also" goes unreported.
  macro.controls.macros = {{"k1", 0.2}, {"nope", 0.1}, {"also", 0.3}};
  EXPECT_EQ(render::control_values(k, macro).error(), "phrase.controls.macros.nope: UnknownMacro(\"nope\")");
  Phrase variation;
  variation.controls.variation = "loud";
  EXPECT_EQ(render::control_values(k, variation).error(), "phrase.controls.variation: UnknownVariation(\"loud\")");
  Phrase parameter;
  parameter.controls.parameters = {{"attitude.nothing.gain", 1.0}};
  EXPECT_EQ(render::chain_controls(k, *k.chain, k.default_controls(), parameter, vorn_base::ProcessSpec{48000}).error(),
            "phrase.controls.parameters: no chain parameter 'attitude.nothing.gain'");
  // With no name attached, the text is the bare kind, without the parentheses seen in the messages
  // above.
  EXPECT_EQ(render::debug_text({vorn_instrument::compile::ControlError::Kind::NonFinite, {}}), "NonFinite");
}
