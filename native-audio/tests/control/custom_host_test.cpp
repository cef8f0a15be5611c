#include "native-audio/src/control/custom_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "instrument/src/builtins/shipped.h"
#include "instrument/tests/definition_text.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace ar = vorn_audio_render;
namespace json = vorn_base::json;
using custom_host::Instruments;
using instrument_host::Choice;
using vorn_instrument::test::sine_definition;
using vorn_test::host::Rig;

Rig rig_of(const Instruments& instruments) {
  auto made = vorn_test::host::make({true, false, 0.0, instruments});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::string last_event(const Host& host) { return json::dump(host.events().rows.back()); }

TEST(CustomPlans, AThirteenthInstrumentIsRefusedAndChangesNothing) {
  const auto instruments = Instruments::create();
  Rig rig = rig_of(instruments);
  Host& host = *rig.host;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "custom-" + std::to_string(i);
    const auto put = host.put_instrument(id, sine_definition(id));
    ASSERT_TRUE(put.has_value()) << put.error();
    EXPECT_EQ((*put)["slot"], i);
  }
  EXPECT_TRUE(instruments.read([](const auto& set) { return set.loaded_count() > 11; }));
  const std::size_t queued = host.port().commands().pending();
  const auto refused = host.put_instrument("custom-12", sine_definition("custom-12"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "12 instruments are already playing at once; stop using one first");
  EXPECT_FALSE(instruments.has("custom-12"));
  EXPECT_EQ(host.port().commands().pending(), queued);
  EXPECT_EQ(host.commands().rows.size(), 12u);
  EXPECT_EQ(host.commands_sent(), 0u) << "plans are acknowledged apart from counted commands";
}

TEST(CustomPlans, ARefusedVersionIsPutBackOnceThenRemoved) {
  Rig rig = rig_of(Instruments::create());
  Host& host = *rig.host;
  const auto first = host.put_instrument("alpha", sine_definition("alpha"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::dump(host.commands().rows.back()),
            R"({"intent":{"kind":"install-plan","id":"alpha","slot":0,"generation":1},"status":"Sent"})");
  rig.render();
  ASSERT_EQ(rig.acknowledge_plans(), 1u);
  ASSERT_TRUE(host.custom().slots[0].bound.has_value());
  const auto bus = std::get<ar::custom::Bound>(*host.custom().slots[0].ack_status).bus;
  EXPECT_EQ(json::dump(host.commands().rows.back()),
            R"j({"intent":{"kind":"plan","slot":0,"generation":1},"appliedFrame":0,"status":"Bound()j" +
                std::to_string(bus) + ")\"}");
  EXPECT_EQ(host.plan_outcome("alpha"), (custom_host::PlanOutcome{ar::custom::Bound{bus}}));

  const auto second = host.put_instrument("alpha", sine_definition("alpha", R"("description": "v2")"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(json::dump(*second), R"({"id":"alpha","slot":0,"generation":2,"replaced":true,"cost":)" +
                                     std::to_string((*second)["cost"].get<std::uint32_t>()) + "}");
  EXPECT_EQ(host.custom().slots[0].bound->generation, 1u) << "the earlier version plays until the answer";
  EXPECT_EQ(host.plan_outcome("alpha"), (custom_host::PlanOutcome{ar::custom::Pending{}}));

  const ar::custom::Refused refused{vorn_dsp::Error::NotPrepared};
  host.plan_acknowledged(0, 2, refused, 10);
  EXPECT_EQ(last_event(host), R"({"kind":"plan-refused","id":"alpha","slot":0,"generation":2,"error":")" +
                                  std::string(vorn_dsp::message(refused.error)) +
                                  R"(","restored":3,"removed":false})");
  EXPECT_EQ(host.refusal("alpha"), (custom_host::RefusalView{2, refused.error, 3}));
  EXPECT_EQ(host.custom_status("alpha"), (custom_host::Status{0, 3}));
  EXPECT_EQ(host.plan_outcome("alpha"), (custom_host::PlanOutcome{ar::custom::Pending{}}));

  host.plan_acknowledged(0, 3, refused, 20);
  EXPECT_EQ(last_event(host), R"({"kind":"plan-refused","id":"alpha","slot":0,"generation":3,"error":")" +
                                  std::string(vorn_dsp::message(refused.error)) +
                                  R"(","restored":null,"removed":true})");
  EXPECT_FALSE(host.custom_status("alpha").has_value());
  EXPECT_EQ(host.plan_outcome("alpha"), (custom_host::PlanOutcome{refused})) << "the slot still holds its refusal";
  EXPECT_EQ(json::dump(host.commands().rows.back()),
            R"({"intent":{"kind":"remove-plan","id":"alpha","slot":0,"generation":3},"status":"Sent"})");
}

TEST(CustomPlans, AcknowledgementsThatMatchNothingOnlyLeaveTheirRecord) {
  Rig rig = rig_of(Instruments::create());
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_instrument("alpha", sine_definition("alpha")).has_value());
  rig.render();
  rig.acknowledge_plans();
  const auto before = host.custom().slots[0].ack_status;
  host.plan_acknowledged(0, 7, ar::custom::Removed{}, 5);
  EXPECT_EQ(host.custom().slots[0].ack_generation, 1u);
  EXPECT_EQ(host.custom().slots[0].ack_status, before);
  EXPECT_TRUE(host.custom().slots[0].bound.has_value());
  const std::size_t events = host.events().rows.size();
  host.plan_acknowledged(12, 1, ar::custom::Refused{}, 5);
  EXPECT_EQ(json::dump(host.commands().rows.back()),
            R"j({"intent":{"kind":"plan","slot":12,"generation":1},"appliedFrame":5,"status":"Refused(InvalidParameter)"})j");
  EXPECT_EQ(host.events().rows.size(), events);
}

TEST(CustomPlans, AParkedIdIsPendingAndAnUnknownOneHasNoOutcome) {
  const auto instruments = Instruments::create();
  Rig rig = rig_of(instruments);
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_instrument("alpha", sine_definition("alpha")).has_value());
  { ASSERT_TRUE(instruments.lock().set().park("alpha").has_value()); }
  EXPECT_EQ(host.plan_outcome("alpha"), (custom_host::PlanOutcome{ar::custom::Pending{}}));
  EXPECT_FALSE(host.plan_outcome("nobody").has_value());
  EXPECT_FALSE(host.custom_status("alpha").has_value());
  const auto gone = host.remove_instrument("nobody");
  ASSERT_FALSE(gone.has_value());
}

TEST(CustomPlans, OnlyAShippedSampledInstrumentOnTheBankPlaysIt) {
  Rig rig = rig_of(Instruments::create());
  Host& host = *rig.host;
  const auto felt = vorn_instrument::signature("bedroom-felt");
  ASSERT_TRUE(felt.has_value());
  const auto put = host.put_instrument("bedroom-felt", *felt);
  ASSERT_TRUE(put.has_value()) << put.error();
  EXPECT_TRUE(host.custom_plays_bank("bedroom-felt"));
  const auto piano = vorn_instrument::suite::suite("vorn-piano");
  ASSERT_TRUE(piano.has_value());
  ASSERT_TRUE(host.put_instrument("vorn-piano", *piano).has_value());
  EXPECT_FALSE(host.custom_plays_bank("vorn-piano")) << "the stock piano is synthesized";
  ASSERT_TRUE(host.put_instrument("alpha", sine_definition("alpha")).has_value());
  EXPECT_FALSE(host.custom_plays_bank("alpha"));
  EXPECT_FALSE(host.custom_plays_bank("vorn-organ")) << "shipped, but not in the set";
}

// A custom instrument starts from its own control defaults over the live
// sound; without defaults, or unknown, it starts from the live sound at full
// brightness. The level is always the live one.
TEST(CustomPlans, ACustomStartsFromItsOwnDefaultsOverTheLiveSound) {
  Rig rig = rig_of(Instruments::create());
  Host& host = *rig.host;
  std::string warm = sine_definition("warm");
  const std::string controls = R"("release": {"seconds": "release", "inverse": "heard"}})";
  warm.replace(warm.find(controls), controls.size(),
               R"("release": {"seconds": "release", "inverse": "heard"},
                  "defaults": {"attack_ms": 250, "release_ms": 1500, "brightness": 4250, "reverb": 0.4}})");
  ASSERT_TRUE(host.put_instrument("warm", warm).has_value());
  ASSERT_TRUE(host.put_instrument("plain", sine_definition("plain")).has_value());
  SoundSettings live{.attack = 0.02, .release = 0.6, .brightness = 0.7, .volume = 0.55, .reverb = 0.3};
  ASSERT_TRUE(host.set_sound(live).has_value());

  const SoundSettings own = host.sound_for_choice(*Choice::from_id("warm"));
  EXPECT_DOUBLE_EQ(own.attack, 0.25);
  EXPECT_DOUBLE_EQ(own.release, 1.5);
  EXPECT_DOUBLE_EQ(own.brightness, 0.5);
  EXPECT_DOUBLE_EQ(own.reverb, 0.4);
  EXPECT_DOUBLE_EQ(own.volume, 0.55);
  for (const char* id : {"plain", "not-in-the-set"}) {
    const SoundSettings s = host.sound_for_choice(*Choice::from_id(id));
    EXPECT_EQ(s, (SoundSettings{.attack = 0.02, .release = 0.6, .brightness = 1.0, .volume = 0.55, .reverb = 0.3})) << id;
  }
}

TEST(CustomSet, DetachedCopiesShareNothingWithTheLiveSet) {
  const auto live = Instruments::create();
  {
    auto held = live.lock();
    for (const std::string id : {"kept", "parked", "other"}) {
      auto staged = held.set().stage(id, sine_definition(id));
      ASSERT_TRUE(staged.has_value());
      ASSERT_TRUE(held.set().commit(std::move(*staged)).has_value());
    }
    ASSERT_TRUE(held.set().park("parked").has_value());
  }
  const auto copy = live.detached_with(
      [](const vorn_instrument::set::Custom& c) { return (c.id == "kept" || c.id == "parked") && c.loaded(); });
  EXPECT_FALSE(copy.same(live));
  EXPECT_TRUE(copy.has("kept"));
  EXPECT_FALSE(copy.has("parked"));
  EXPECT_FALSE(copy.has("other"));
  EXPECT_FALSE(copy.has("vorn-piano")) << "built-ins are never customs";
  EXPECT_EQ(copy.read([](const auto& set) { return set.last_sequence(); }),
            live.read([](const auto& set) { return set.last_sequence(); }));
  { (void)copy.lock().set().remove("kept"); }
  EXPECT_TRUE(live.has("kept"));
}

}  // namespace
}  // namespace vorn_native_audio::control
