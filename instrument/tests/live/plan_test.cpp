/*
 * Checks how a compiled instrument becomes a plan for a numbered slot at a given sample rate. Each
 * test calls Plan::with_chain and looks either at the finished plan, with its bus chain and tail
 * length, or at the error and the sentence it turns into. Files are supplied by an object that
 * loads none, so a chain that needs an impulse file must be refused at this stage, after compiling
 * has succeeded.
 */
#include "instrument/src/live/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/document.h"
#include "instrument/tests/definition_text.h"
#include "instrument/tests/modal_fixture.h"

namespace vorn_instrument::live {
namespace {

constexpr double rate = 48000.0;
constexpr vorn_base::ProcessSpec spec{rate};

TEST(LivePlanPreparation, PlanErrorsReadAsSentences) {
  chain::NoFiles files;
  // Slots run from 0 to 11: 12 is the first one refused, and 11 is accepted below.
  const auto past = Plan::with_chain(12, 1, test::one_mode(), {}, spec, std::nullopt, files);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, PlanError::Kind::SlotOutOfRange);
  EXPECT_EQ(past.error().text(), "plan slot 12 is not below 12");
  const auto last = Plan::with_chain(11, 1, test::one_mode(), {}, spec, std::nullopt, files);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->slot, 11u);
  EXPECT_EQ(last->sample_rate, rate);
  // The one-mode fixture sets no chain, so there is nothing to prepare and no tail to wait for.
  EXPECT_EQ(last->bus_chain, nullptr);
  EXPECT_EQ(last->tail_frames, 0u);

  EXPECT_EQ((PlanError{PlanError::Kind::OrganCabinet, 0, {}, {}}).text(),
            "a custom tonewheel (Organ-family) definition cannot use the bus blocks scanner_chorus and "
            "rotary_cabinet: those cabinets are prepared once per engine for the built-in Organ. Put a rotary block "
            "in the attitude instead");
  EXPECT_EQ((PlanError{PlanError::Kind::Prepare, 0, vorn_dsp::Error::InvalidSampleRate, {}}).text(),
            "cannot prepare the plan: sample rate must be finite and positive");
  EXPECT_EQ((PlanError{PlanError::Kind::BusChain, 0, {}, "impulse 'hall.wav': no such file"}).text(),
            "cannot prepare the bus chain: impulse 'hall.wav': no such file");
  // The cap is 60 seconds of frames at this rate: 44100 times 60 is 2646000.
  EXPECT_EQ(max_tail_frames(44100.0), 2646000u);

  compile::CompiledInstrument organ;
  organ.plan = compile::tonewheel::Plan{};
  EXPECT_TRUE(Plan::with_chain(0, 1, organ, {}, spec, std::nullopt, files).has_value())
      << "a tonewheel voice without the cabinet plays";
  // Adding the cabinet is the only change from the accepted organ above, so the refusal comes from
  // it alone.
  std::get<compile::tonewheel::Plan>(organ.plan).cabinet.emplace();
  EXPECT_EQ(Plan::with_chain(0, 1, organ, {}, spec, std::nullopt, files).error().kind, PlanError::Kind::OrganCabinet);

  compile::CompiledInstrument strings;
  strings.plan = compile::strings::Plan{};
  // NaN has to be caught as well as zero or negative rates. The whole error is compared, including
  // its empty detail text.
  EXPECT_EQ(Plan::with_chain(0, 1, strings, {}, vorn_base::ProcessSpec{std::nan("")}, std::nullopt, files).error(),
            (PlanError{PlanError::Kind::Prepare, 0, vorn_dsp::Error::InvalidSampleRate, {}}));
}

// The argument is pasted in as raw JSON and must be a complete array of blocks.
std::string definition(std::string_view environment) {
  return test::sine_definition("test-sine", R"("environment": {"chain": )" + std::string(environment) + "}");
}

TEST(LivePlanPreparation, TheBusChainIsPreparedAtTheRateWithItsTail) {
  chain::NoFiles files;
  const auto reverb = compile::compile(definition(R"([{"type": "reverb", "decay": 3}])"));
  ASSERT_TRUE(reverb.has_value()) << reverb.error().debug();
  ASSERT_TRUE(reverb->chain.has_value());
  const auto plan = Plan::with_chain(2, 7, *reverb, {}, spec, std::nullopt, files);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  ASSERT_NE(plan->bus_chain, nullptr);
  EXPECT_EQ(plan->bus_chain->rate(), rate);
  EXPECT_GT(plan->tail_frames, 0u);
  // The plan takes the chain's own tail, cut to the cap for the rate.
  EXPECT_EQ(plan->tail_frames, std::min(plan->bus_chain->tail(), max_tail_frames(rate)));

  // Given values replace the chain's defaults.
  std::vector<double> values = reverb->chain->values(reverb->chain->default_position(), rate);
  // Changes just the last of the default values, so finding 0.25 at the end of the prepared chain
  // shows that the given list was used.
  values.back() = 0.25;
  const auto valued = Plan::with_chain(2, 7, *reverb, {}, spec, std::span<const double>(values), files);
  ASSERT_TRUE(valued.has_value());
  EXPECT_EQ(valued->bus_chain->values().back(), 0.25);

  // Compiling does not open the impulse file, so this succeeds. The refusal comes from with_chain,
  // and its sentence nests the reasons from the outside in: the chain, the impulse, then the
  // missing library folder.
  const auto hall = compile::compile(
      definition(R"([{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "rooms/hall.wav"}}])"));
  ASSERT_TRUE(hall.has_value()) << hall.error().debug();
  const auto refused = Plan::with_chain(2, 7, *hall, {}, spec, std::nullopt, files);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "cannot prepare the bus chain: impulse 'rooms/hall.wav': impulse file 'rooms/hall.wav' needs the host's "
            "library folder; this host loads none");
}

}  // namespace
}  // namespace vorn_instrument::live
