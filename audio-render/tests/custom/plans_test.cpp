/*
 * Drives a renderer from the host's side of its rings: a test pushes packets, runs one renderer
 * step, then compares the acks, the retired items and the shared fault and counters. Packets wait
 * until commands() runs, so several can be queued and are answered in order. Voice slots count
 * from 1 while the renderer's records count from 0, so slot 5 is read back as record 4. The last
 * tests skip the packets and give outcomes to a batch directly, to see what happens when the batch
 * or the retired ring is full.
 */
#include <gtest/gtest.h>

#include <limits>

#include "audio-render/src/custom/outcomes.h"
#include "audio-render/tests/renderer/renderer_support.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/live/plan.h"
#include "instrument/tests/modal_fixture.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_audio_render {
namespace {

using testing::make_rig;
using testing::Rig;

// The gain chain is attached to the finished plan, and the tests later look for it on the mixer
// bus the plan was given.
PlanBox plan_for(std::uint32_t slot, std::uint64_t id, bool with_chain = false) {
  vorn_instrument::chain::NoFiles files;
  auto plan = live::Plan::with_chain(slot, id, vorn_instrument::test::one_mode(), {}, vorn_base::ProcessSpec{48000.0}, std::nullopt, files);
  VORN_INVARIANT(plan.has_value(), "test plan");
  auto box = std::make_unique<live::Plan>(std::move(*plan));
  if (with_chain) box->bus_chain = testing::gain_chain();
  return box;
}

using testing::only;

// The owner is 50 plus the slot, so slot 3 belongs to owner 53; the legato and stop tests rely on
// this. The note is at key 60 and asks for time 0, which is already past once the engine has
// rendered.
voice::StartCustom custom_start(std::uint32_t slot, std::uint64_t plan_slot, std::uint64_t id, std::uint64_t track) {
  voice::StartCustom c;
  c.voice = {slot, 50 + slot};
  c.plan_slot = plan_slot;
  c.plan_id = id;
  c.track = vorn_base::TrackIndex{track};
  c.note = vorn_instrument::test::note(60, 0.8, 0.0);
  return c;
}

bool send(Rig& rig, Packet packet) { return rig.host.commands.push(packet); }

struct Silent final : vorn_dsp::FrameSink {
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override {}
};

// Steps the engine alone, one frame per call, without reading commands or reporting voices. This
// lets a test move the clock between two renderer steps.
void advance(Rig& rig, std::size_t frames) {
  Silent sink;
  for (std::size_t i = 0; i < frames; ++i) ASSERT_TRUE(rig.r().engine().render_routed_voices(sink).has_value());
}

// Gives back null when the chain cannot be prepared, so the caller must check before using it. The
// chain is prepared for 48 kHz and has to meet a mixer running at that rate.
vorn_dsp::mixer::ChainPtr drawbar_chain(double level) {
  using namespace vorn_dsp;
  std::vector<chain::BlockSpec> blocks;
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Drawbars{}}, chain::Field::Attitude));
  blocks.back().values[9] = level;
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {48000.0});
  if (!c) return nullptr;
  return std::make_unique<chain::Chain>(std::move(*c));
}

TEST(Plans, AnInstalledPlanIsBoundAndPlaysCustomVoices) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(2, 7, true)}));
  ASSERT_TRUE(send(rig, packet::Voice{custom_start(5, 2, 7, 6)}));
  ASSERT_TRUE(send(rig, packet::Voice{custom_start(6, 2, 8, 6)}));  // not the installed id
  {
    // One call covers the install, the accepted start and the refused one, so none of the three
    // paths may allocate.
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  const auto acks = rig.acks();
  const auto plans = only<ack::Plan>(acks);
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<custom::Bound>(plans[0].status));
  // Buses for plans begin at 9 and are handed out by availability, so plan slot 2 gets bus 9 here
  // because it is the first plan installed.
  EXPECT_EQ(std::get<custom::Bound>(plans[0].status).bus, 9u);
  EXPECT_EQ(plans[0].key, (custom::PlanKey{2, 7}));
  EXPECT_TRUE(rig.r().mixer().bus(9).active);
  EXPECT_NE(rig.r().mixer().bus(9).chain, nullptr);

  const auto voices = only<ack::Voice>(acks);
  // The stale start gets two answers, its own ack and an Ended for slot 6, yet raises no fault. A
  // host that tracks voices by Ended can therefore release the slot.
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0].applied, Applied::Ok);
  EXPECT_EQ(voices[1].applied, Applied::Stale);
  const auto ended = only<ack::Ended>(acks);
  ASSERT_EQ(ended.size(), 1u) << "a stale custom start is ended";
  EXPECT_EQ(ended[0].slot, 6u);
  EXPECT_EQ(rig.shared->fault(), 0u);

  EXPECT_TRUE(rig.r().voice_entry(4).started());
  const CustomRecord& record = rig.r().custom_record(4);
  EXPECT_TRUE(record.custom);
  EXPECT_EQ(record.plan_slot, 2u);
  EXPECT_EQ(record.plan_id, 7u);
  EXPECT_EQ(record.key, 60.0);

  // A second start into the tracked slot is refused and ended, with fault 2.
  ASSERT_TRUE(send(rig, packet::Voice{custom_start(5, 2, 7, 6)}));
  rig.r().commands();
  // Reading the acks empties them, so `again` holds only the answers to the second start.
  const auto again = rig.acks();
  EXPECT_EQ(only<ack::Voice>(again).at(0).applied, Applied::Rejected);
  EXPECT_EQ(only<ack::Ended>(again).size(), 1u);
  EXPECT_EQ(rig.shared->fault(), 2u);
}

TEST(Plans, RemovalAcksWhatWasRemovedOrTheSlotWithIdZero) {
  Rig rig = make_rig();
  // Removing from an empty slot is still answered, with id 0 standing in for a plan id, and is not
  // a fault.
  ASSERT_TRUE(send(rig, packet::RemovePlan{4}));
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(4, 11)}));
  ASSERT_TRUE(send(rig, packet::RemovePlan{4}));
  rig.r().commands();
  const auto plans = only<ack::Plan>(rig.acks());
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<custom::Removed>(plans[0].status));
  EXPECT_EQ(plans[0].key, (custom::PlanKey{4, 0}));
  EXPECT_TRUE(std::holds_alternative<custom::Bound>(plans[1].status));
  EXPECT_TRUE(std::holds_alternative<custom::Removed>(plans[2].status));
  EXPECT_EQ(plans[2].key, (custom::PlanKey{4, 11}));
  EXPECT_EQ(rig.retired_count(), 1u) << "the removed plan goes back to the host";
  EXPECT_EQ(rig.shared->fault(), 0u);
}

TEST(Plans, AChainTheMixerRefusesIsStillBoundAndComesBack) {
  Rig rig = make_rig({}, nullptr, 44100.0);  // the mixer refuses 48 kHz chains
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(0, 3, true)}));
  rig.r().commands();
  const auto plans = only<ack::Plan>(rig.acks());
  ASSERT_EQ(plans.size(), 1u);
  // Only the chain is refused. The plan stays bound and plays on without it, so the single retired
  // item is the chain, and fault 2 reports the refusal.
  EXPECT_TRUE(std::holds_alternative<custom::Bound>(plans[0].status));
  EXPECT_EQ(rig.retired_count(), 1u);
  EXPECT_EQ(rig.shared->fault(), 2u);
}

TEST(Plans, PollingWaitsFor84FreeRetiredPlaces) {
  std::size_t filled = 0;
  // Leaves 83 places free. Retiring the removed plan takes one, leaving 82, and the two pops below
  // bring the count to 84, the smallest number at which a poll runs. That is also how many
  // outcomes one batch can hold.
  Rig rig = make_rig([&](RenderEnds& ends) {
    filled = testing::fill(ends.retired, 83, [] { return retired_chain(nullptr); });
  });
  // With 83 free the plan packets still go in (they need 5).
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(1, 1)}));
  ASSERT_TRUE(send(rig, packet::RemovePlan{1}));
  rig.r().commands();
  // Entries are numbered from the first plan bus, so entry 0 is bus 9 whatever slot the plan was
  // installed in.
  const std::size_t k = 0;  // the plan's bus 9
  ASSERT_EQ(rig.r().plans().entry(k).state, live::BusState::Releasing);
  rig.r().poll_plans();
  EXPECT_EQ(rig.r().plans().entry(k).state, live::BusState::Releasing) << "83 free places: no poll";
  // The removal retired the plan: two places must come back for 84.
  ASSERT_TRUE(rig.host.retired.pop());
  ASSERT_TRUE(rig.host.retired.pop());
  {
    VORN_EXPECT_NO_ALLOC(rig.r().poll_plans());
  }
  // No voice ever used the bus, so the first poll that really runs finds it silent. It is not free
  // yet, only counting its silence.
  EXPECT_EQ(rig.r().plans().entry(k).state, live::BusState::Silent);
  EXPECT_EQ(rig.shared->fault(), 0u);
}

TEST(Plans, ALateStartBeginsNowAndIsCounted) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(0, 1)}));
  rig.r().commands();
  // 480 frames at 48 kHz put the engine at 0.01 s, the onset expected below. The late start is
  // still acked Ok; only the counter tells the host that it was moved.
  advance(rig, 480);
  ASSERT_TRUE(send(rig, packet::Voice{custom_start(3, 0, 1, 0)}));  // asks for time 0
  rig.r().commands();
  EXPECT_EQ(only<ack::Voice>(rig.acks()).at(0).applied, Applied::Ok);
  EXPECT_EQ(rig.shared->late_voices.load(), 1u);
  EXPECT_EQ(rig.r().custom_record(2).start.onset, 0.01) << "the start moved to the engine's time";
  const auto slot = rig.r().engine().slot_of(3);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(rig.r().engine().voice(*slot).onset, 0.01);
}

TEST(Plans, AStartPlaysTheValuesItWasSentWithTimedOrNot) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(2, 7)}));
  auto timed = custom_start(5, 2, 7, 1);
  timed.controls.values[0] = 0.25;
  auto first = custom_start(6, 2, 7, 1);
  first.controls.values[0] = 0.75;
  // Three starts carry two sets of values, 0.25 and then 0.75 twice. A start reading its
  // neighbour's values would show up in the records of slots 5 to 7.
  auto second = first;  // shares the values queued just before it
  second.voice = {7, 57};
  ASSERT_TRUE(send(rig, packet::TimedVoice{0.0, timed}));
  ASSERT_TRUE(send(rig, packet::Voice{first}));
  ASSERT_TRUE(send(rig, packet::Voice{second}));
  // This packet names the same plan slot and track with default values and is handled after the
  // starts. The records must still hold what each start carried.
  ASSERT_TRUE(send(rig, packet::Live{2, vorn_base::TrackIndex{1}, {}}));
  {
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  const auto voices = only<ack::Voice>(rig.acks());
  ASSERT_EQ(voices.size(), 3u);
  for (const auto& v : voices) EXPECT_EQ(v.applied, Applied::Ok);
  EXPECT_EQ(rig.r().custom_record(4).controls, timed.controls);
  EXPECT_EQ(rig.r().custom_record(5).controls, first.controls);
  EXPECT_EQ(rig.r().custom_record(6).controls, first.controls);
  EXPECT_EQ(rig.shared->fault(), 0u);
}

TEST(Plans, LiveControlsLeaveVoicesOfAReplacedPlanAlone) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(0, 1)}));
  ASSERT_TRUE(send(rig, packet::Voice{custom_start(3, 0, 1, 2)}));
  // The voice in slot 3 keeps sounding under plan id 1 while plan slot 0 now holds id 2. The live
  // packet names only slot and track, so the id kept in the voice's record is what sets the old
  // voice apart.
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(0, 2)}));
  ASSERT_TRUE(send(rig, packet::Live{0, vorn_base::TrackIndex{2}, {}}));
  ASSERT_TRUE(send(rig, packet::Legato{3, 99, 64.0, {}}));  // another owner: nothing happens
  {
    VORN_EXPECT_NO_ALLOC(rig.r().commands());
  }
  EXPECT_EQ(rig.r().custom_record(2).plan_id, 1u);
  EXPECT_EQ(rig.r().custom_record(2).key, 60.0);
  EXPECT_EQ(rig.shared->fault(), 0u);
  // Owner 53 matches, so the record's key moves to 64 even though the engine refuses the glide and
  // fault 2 is raised.
  ASSERT_TRUE(send(rig, packet::Legato{3, 53, 64.0, {}}));
  rig.r().commands();
  EXPECT_EQ(rig.r().custom_record(2).key, 64.0);
  EXPECT_EQ(rig.shared->fault(), 2u) << "a voice without a glide refuses legato";
}

TEST(Plans, DrawbarLevelsOfABoundBusReachTheEngineOnlyWhenValid) {
  auto good = drawbar_chain(0.5);
  ASSERT_NE(good, nullptr);
  Rig rig = make_rig();
  ASSERT_EQ(rig.r().engine().prepare_organ_with(std::nullopt), vorn_dsp::status_success);
  auto plan = plan_for(0, 1);
  // The chain has to be in place before the plan is sent, because the packet takes ownership of
  // the plan.
  plan->bus_chain = std::move(good);
  ASSERT_TRUE(send(rig, packet::InstallPlan{std::move(plan)}));
  rig.r().commands();
  rig.r().sync_drawbars();
  ASSERT_EQ(rig.shared->fault(), 0u);
  const vorn_dsp::BusDrawbars& bars = rig.r().engine().drawbars(9);
  EXPECT_TRUE(bars.active);
  // The expected level is read from the mixer's own chain, so the check covers the copy from mixer
  // to engine and does not depend on how the chain turns 0.5 into a level.
  const float expected = rig.r().mixer().bus(9).chain->drawbar_levels()->at(0);
  EXPECT_EQ(bars.target[0], expected);
  EXPECT_EQ(bars.current[0], expected) << "no voice sounds: the glide starts there";

}

TEST(Plans, ANegativeOrNonFiniteDrawbarOrMotorIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::array<float, 9> levels{};
  EXPECT_TRUE(custom::drawbars_valid(levels));
  for (float bad : {-1.0f, nan, std::numeric_limits<float>::infinity()}) {
    // Each pass overwrites the same element and leaves the other eight at zero, so a single bad
    // level is enough to refuse the set.
    levels[4] = bad;
    EXPECT_FALSE(custom::drawbars_valid(levels)) << bad;
  }
  using vorn_dsp::chain::motor::BarMotor;
  // This motor sits on two limits and is accepted: its second number may be 0 and its third may be
  // 1. Each motor below breaks one rule only: second negative, third above 1, third below 0, first
  // NaN, second infinite.
  EXPECT_TRUE(custom::motor_valid(BarMotor{0.25, 0.0, 1.0}));
  const BarMotor bad_motors[] = {{0.0, -0.5, 0.5}, {0.0, 1.0, 1.5}, {0.0, 1.0, -0.1}, {double(nan), 1.0, 0.5},
                                 {0.0, std::numeric_limits<double>::infinity(), 0.5}};
  for (const BarMotor& m : bad_motors) EXPECT_FALSE(custom::motor_valid(m)) << m.rate << " " << m.depth;
}

TEST(Plans, VoiceStatusIsReportedOnceAfterTheBlock) {
  Rig rig = make_rig();
  ASSERT_TRUE(send(rig, packet::InstallPlan{plan_for(0, 1)}));
  ASSERT_TRUE(send(rig, packet::Voice{custom_start(8, 0, 1, 0)}));
  rig.r().commands();
  (void)rig.acks();
  // The frame in the Sounding ack is the engine's position when retired() runs, hence 64 after
  // these frames.
  advance(rig, 64);
  {
    VORN_EXPECT_NO_ALLOC(rig.r().retired());
  }
  auto acks = rig.acks();
  ASSERT_EQ(only<ack::Sounding>(acks).size(), 1u);
  EXPECT_EQ(only<ack::Sounding>(acks)[0].slot, 8u);
  EXPECT_EQ(only<ack::Sounding>(acks)[0].frame, 64u);
  EXPECT_EQ(rig.shared->active_voices.load(), 1u);

  voice::Render stop;
  stop.voice = {8, 58};
  stop.command = vorn_dsp::render::EndVoiceNow{};
  ASSERT_TRUE(send(rig, packet::Voice{stop}));
  rig.r().commands();
  EXPECT_EQ(only<ack::Voice>(rig.acks()).at(0).applied, Applied::Ok);
  // The stop is acked when the command is read, but the voice is reported as ended only after the
  // engine has rendered a frame. The second retired() call must add nothing, since the entry was
  // cleared by the first.
  advance(rig, 1);
  rig.r().retired();
  rig.r().retired();
  acks = rig.acks();
  EXPECT_EQ(only<ack::Sounding>(acks).size(), 0u);
  ASSERT_EQ(only<ack::Ended>(acks).size(), 1u) << "a finished voice is ended once";
  EXPECT_EQ(only<ack::Ended>(acks)[0].owner, 58u);
  EXPECT_FALSE(rig.r().voice_entry(7).started());
  EXPECT_EQ(rig.shared->active_voices.load(), 0u);
}

// Keeps the last outcome alive after the batch has passed it on, so a test can still look inside
// the plan it owns.
struct Counting final : custom::Overflow {
  void overflow(live::Outcome&& outcome) noexcept override {
    ++count;
    last = std::move(outcome);
  }
  std::size_t count = 0;
  std::optional<live::Outcome> last;
};

TEST(Plans, ABatchHolds84OutcomesAndHandsTheRestOnWhole) {
  Counting overflow;
  custom::Outcomes outcomes(overflow);
  // Fills the batch exactly; the overflow sink must not be called until the 85th push.
  for (std::uint64_t i = 0; i < 84; ++i) outcomes.push(live::BusFreed{i});
  EXPECT_EQ(outcomes.size(), 84u);
  EXPECT_EQ(overflow.count, 0u);
  outcomes.push(live::Retired{plan_for(3, 85)});
  EXPECT_EQ(outcomes.size(), 84u);
  ASSERT_EQ(overflow.count, 1u);
  const auto* retired = std::get_if<live::Retired>(&*overflow.last);
  ASSERT_NE(retired, nullptr);
  const auto* plan = std::get_if<PlanBox>(&retired->item);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ((*plan)->id, 85u) << "the 85th outcome keeps what it owns";
}

// A batch made by the renderer sends its overflow to the retired ring at once, so fault 3 is
// already set before the outcomes are applied. The 85 items are that one plus the 84 applied from
// the batch.
TEST(Plans, AnOverflowingBatchGoesToTheRetiredRingWithFaultThree) {
  Rig rig = make_rig();
  custom::Outcomes outcomes = rig.r().batch();
  for (std::uint64_t i = 0; i < 85; ++i) outcomes.push(live::Retired{plan_for(0, i)});
  EXPECT_EQ(rig.shared->fault(), 3u);
  rig.r().apply_plan_outcomes(outcomes);
  EXPECT_EQ(rig.retired_count(), 85u) << "nothing is dropped or freed on the audio thread";
}

TEST(Plans, AFullRetiredRingKeepsTheItemAndCountsIt) {
  // The ring has no free place at all. Both plans fit in the batch, so its overflow sink plays no
  // part; each failed handover while applying adds one to `abandoned`.
  Rig rig = make_rig([](RenderEnds& ends) { testing::fill(ends.retired, 0, [] { return retired_chain(nullptr); }); });
  Counting overflow;
  custom::Outcomes outcomes(overflow);
  outcomes.push(live::Retired{plan_for(0, 1)});
  outcomes.push(live::Retired{plan_for(0, 2)});
  rig.r().apply_plan_outcomes(outcomes);
  EXPECT_EQ(rig.shared->fault(), 3u);
  EXPECT_EQ(rig.shared->abandoned.load(), 2u);
}

}  // namespace
}  // namespace vorn_audio_render
