/*
 * Runs the plan table against a real instrument engine and checks the outcomes it reports, mostly
 * as text and in order. An installed plan takes one of twelve buses, 9 to 20, or waits when none
 * is free. Removing or replacing it sends the plan back at once, but its bus stays reserved until
 * polling has seen it silent for long enough; then the bus is freed and a waiting plan can take
 * it. Time moves only when the engine renders, so the tests alternate frames and polls.
 */
#include "audio-render/src/live/plans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/live/plan.h"
#include "instrument/tests/definition_text.h"
#include "instrument/tests/modal_fixture.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_audio_render::live {
namespace {

namespace chain = vorn_instrument::chain;
namespace test = vorn_instrument::test;

constexpr double rate = 48000.0;

PlanBox plan_for(std::uint32_t slot, std::uint64_t id, double at = rate) {
  chain::NoFiles files;
  auto plan = Plan::with_chain(slot, id, test::one_mode(), {}, vorn_base::ProcessSpec{at}, std::nullopt, files);
  EXPECT_TRUE(plan.has_value()) << plan.error().text();
  return std::make_unique<Plan>(std::move(*plan));
}

// Lasts 10 ms, or 480 frames at 48 kHz. The value() call throws if the settings are refused, which
// fails the test using it.
vorn_dsp::blocks::PreparedBurst seeded_burst() {
  vorn_dsp::blocks::NoiseBurst settings;
  settings.seconds = 0.01;
  settings.random.kind = vorn_dsp::blocks::Random::Kind::Seed;
  return vorn_dsp::blocks::PreparedBurst::create(settings, {}, vorn_base::ProcessSpec{rate}).value();
}

// The visitor must accept every alternative of Outcome, so a new kind of outcome stops this from
// compiling until it gets a text here.
std::string describe(const Outcome& outcome) {
  using std::to_string;
  struct Visit {
    std::string operator()(const Installed& o) const {
      return "Installed " + to_string(o.slot) + "/" + to_string(o.id) + " bus " + to_string(o.bus);
    }
    std::string operator()(const Waiting& o) const { return "Waiting " + to_string(o.slot) + "/" + to_string(o.id); }
    std::string operator()(const Removed& o) const { return "Removed " + to_string(o.slot) + "/" + to_string(o.id); }
    std::string operator()(const Rejected& o) const {
      return "Rejected " + to_string(o.slot) + "/" + to_string(o.id) + " " +
             std::string(vorn_dsp::debug_name(o.error));
    }
    std::string operator()(const BusFreed& o) const { return "BusFreed " + to_string(o.bus); }
    std::string operator()(const Retired& o) const {
      if (const auto* plan = std::get_if<PlanBox>(&o.item)) {
        // The plan is read through its box, so an outcome must be described before its plan is
        // moved out.
        return "Retired plan " + to_string((*plan)->slot) + "/" + to_string((*plan)->id);
      }
      if (std::holds_alternative<vorn_dsp::blocks::PreparedBurst>(o.item)) return "Retired burst";
      return "Retired other";
    }
  };
  return std::visit(Visit{}, outcome);
}

using Texts = std::vector<std::string>;

// Collects outcomes into room reserved up front, so pushing never allocates.
class Collect final : public OutcomeSink {
 public:
  // The no-allocation test lets 22 outcomes gather here before taking them. Past 256 the vector
  // would grow inside push() and allocate.
  Collect() { items_.reserve(256); }
  void push(Outcome&& outcome) noexcept override { items_.push_back(std::move(outcome)); }
  // The outcomes since the last take, as text; releases what they carry.
  Texts take() {
    Texts out;
    for (const Outcome& o : items_) out.push_back(describe(o));
    items_.clear();
    return out;
  }
  std::size_t size() const noexcept { return items_.size(); }
  std::vector<Outcome>& items() noexcept { return items_; }

 private:
  std::vector<Outcome> items_;
};

class Discard final : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override {}
};

// Engine and table must run at the same rate, or plans are rejected. The helpers empty `out`
// before returning, so each result holds just that call's outcomes, and any plans sent back are
// destroyed there. A test that needs the returned plan itself calls `plans` directly.
struct Table {
  std::unique_ptr<vorn_dsp::InstrumentEngine> engine = vorn_dsp::InstrumentEngine::boxed({rate}).value();
  Plans plans{{rate}};
  Collect out;
  Discard frames;

  Texts install(PlanBox plan) {
    plans.install(*engine, std::move(plan), out);
    return out.take();
  }
  Texts remove(std::uint32_t slot) {
    plans.remove(slot, out);
    return out.take();
  }
  // One frame rendered, then a poll.
  Texts frame() {
    EXPECT_TRUE(engine->render_routed_voices(frames).has_value());
    plans.poll(*engine, out);
    return out.take();
  }
  vorn_dsp::Result<> start(std::uint32_t voice, std::uint32_t slot, std::uint64_t id, std::uint64_t track = 0) {
    // The onset is the engine's current time, so the voice is due on the next rendered frame.
    return plans.start_adjusted(*engine, voice, slot, id, test::note(60, 0.8, engine->now()), {}, {}, false,
                                vorn_base::TrackIndex{track});
  }
  void stop(std::uint32_t voice) {
    (void)engine->command(vorn_dsp::steer::StopVoice{voice});
  }
};

TEST(LivePlans, TheThirteenthPlanWaitsUntilARemovedBusFallsSilent) {
  Table t;
  // Slots are filled in order on an empty table, so slot s gets bus 9 + s, up to bus 20 for slot
  // 11. Later expectations about buses 12 and 14 come from this.
  for (std::uint32_t s = 0; s < plan_slots; ++s) {
    EXPECT_EQ(t.install(plan_for(s, s + 1)),
              Texts{"Installed " + std::to_string(s) + "/" + std::to_string(s + 1) + " bus " + std::to_string(9 + s)});
  }
  EXPECT_EQ(t.plans.free_buses(), 0u);
  // Slot 3 still plays plan 3/4 on bus 12 while 3/13 waits, so a slot can hold one installed and
  // one waiting plan.
  EXPECT_EQ(t.install(plan_for(3, 13)), Texts{"Waiting 3/13"});
  // A newer plan for the same slot replaces the waiting one.
  EXPECT_EQ(t.install(plan_for(3, 14)), (Texts{"Retired plan 3/13", "Waiting 3/14"}));

  ASSERT_TRUE(t.start(1, 5, 6).has_value());
  // The plan goes back to the host at once although its voice still sounds. Only the bus is held,
  // which is why the waiting plan does not move in during the next 100 polls.
  EXPECT_EQ(t.remove(5), (Texts{"Removed 5/6", "Retired plan 5/6"}));
  EXPECT_EQ(t.plans.entry(5).state, BusState::Releasing);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t.frame(), Texts{});
  EXPECT_EQ(t.plans.entry(5).state, BusState::Releasing);  // its voice still sounds

  t.stop(1);
  Texts got;
  // The limit leaves room for the voice to end and for the 4800 silent frames that follow, and
  // stops the loop if the bus is never freed.
  for (int polls = 0; got.empty() && polls < 10000; ++polls) got = t.frame();
  // All three come from a single poll, in this order: the bus is freed, the plan it replaces
  // leaves slot 3, and the waiting plan takes the freed bus 14, not slot 3's old one.
  EXPECT_EQ(got, (Texts{"BusFreed 14", "Retired plan 3/4", "Installed 3/14 bus 14"}));
  EXPECT_EQ(t.plans.bus_of(3), 14u);
  EXPECT_EQ(t.plans.entry(3).state, BusState::Releasing);  // the replaced plan's bus 12
  // Id 4 was valid for slot 3 until the swap. A start that still names it is refused instead of
  // playing the new plan.
  EXPECT_EQ(t.start(2, 3, 4).error(), vorn_dsp::Error::NotPrepared);
  ASSERT_TRUE(t.start(2, 3, 14).has_value());
  EXPECT_EQ(t.engine->voice(*t.engine->slot_of(2)).bus, 14u);
}

TEST(LivePlans, ARemovedBusStaysReservedForTheRampOrTheTailAfterItsLastVoice) {
  struct Case {
    std::uint64_t tail;
    std::uint64_t reserved;
  };
  // The wait is the longer of the ramp, 4800 frames or 0.1 s, and the plan's tail. A tail of 100
  // changes nothing, while 96000 replaces the ramp's length altogether; the two are not added.
  for (const Case c : {Case{0, 4800}, Case{100, 4800}, Case{96000, 96000}}) {
    SCOPED_TRACE(c.tail);
    Table t;
    auto plan = plan_for(0, 1);
    // The tail is set before the install, which carries it over to the bus.
    plan->tail_frames = c.tail;
    t.install(std::move(plan));
    ASSERT_TRUE(t.start(7, 0, 1).has_value());
    for (int i = 0; i < 64; ++i) t.frame();
    t.stop(7);
    // Removing while the voice is still ending shows that the count starts at the end of the
    // voice, not at the removal.
    t.remove(0);
    while (t.engine->any_live()) EXPECT_EQ(t.frame(), Texts{});
    // The poll after the frame the voice ended in started the silence.
    const std::uint64_t silent_from = t.engine->clock();
    Texts got;
    while (got.empty() && t.engine->clock() < silent_from + 200000) got = t.frame();
    EXPECT_EQ(got, Texts{"BusFreed 9"});
    // The match is exact: a poll after every frame frees the bus on the very frame the wait runs
    // out.
    EXPECT_EQ(t.engine->clock() - silent_from, c.reserved);
    EXPECT_EQ(t.plans.free_buses(), plan_slots);
  }
}

TEST(LivePlans, ReplacingAnInstalledPlanReportsTheOldBurstThenTheOldPlanThenTheNewBinding) {
  Table t;
  ASSERT_EQ(t.engine->prepare_organ_with(std::nullopt), vorn_dsp::status_success);  // allows bus bursts
  // Bus 10 is where the second plan will land, since the first still occupies bus 9. Putting a
  // burst there beforehand gives the second install something to displace, which it must hand back
  // rather than free.
  ASSERT_TRUE(t.engine->rebind_bus(10, seeded_burst()).has_value());

  EXPECT_EQ(t.install(plan_for(0, 1)), Texts{"Installed 0/1 bus 9"});
  EXPECT_EQ(t.install(plan_for(0, 2)), (Texts{"Retired burst", "Retired plan 0/1", "Installed 0/2 bus 10"}));
  // A replacement moves to a new bus, so voices of the old plan can finish on bus 9 while new ones
  // start on bus 10.
  EXPECT_EQ(t.plans.entry(0).state, BusState::Releasing);
  EXPECT_EQ(t.plans.entry(1).state, BusState::Bound);
}

TEST(LivePlans, PlansThatCannotPlayHereAreRejectedAndSentBack) {
  Table t;
  EXPECT_EQ(t.install(plan_for(0, 1, 44100.0)), (Texts{"Rejected 0/1 InvalidSampleRate", "Retired plan 0/1"}));
  auto nan_rate = plan_for(0, 2);
  // NaN compares unequal to everything, so the rate check has to refuse it like any other
  // mismatch.
  nan_rate->sample_rate = std::nan("");
  EXPECT_EQ(t.install(std::move(nan_rate)), (Texts{"Rejected 0/2 InvalidSampleRate", "Retired plan 0/2"}));
  auto past = plan_for(0, 3);
  // The slot is changed after building so that 12, one past the last slot, reaches install()
  // itself.
  past->slot = 12;
  EXPECT_EQ(t.install(std::move(past)), (Texts{"Rejected 12/3 InvalidParameter", "Retired plan 12/3"}));

  // The engine refuses a bus burst before any is prepared; the burst stays with the plan.
  auto with_burst = plan_for(0, 4);
  with_burst->burst = seeded_burst();
  // Calls the table directly, because the helper would destroy the returned plan before its burst
  // could be checked.
  t.plans.install(*t.engine, std::move(with_burst), t.out);
  ASSERT_EQ(t.out.size(), 2u);
  EXPECT_EQ(describe(t.out.items()[0]), "Rejected 0/4 NotPrepared");
  EXPECT_TRUE(std::get<PlanBox>(std::get<Retired>(t.out.items()[1]).item)->burst.has_value());
  t.out.take();
  // None of the four refusals may keep a bus, including the last, which failed only once the
  // engine was asked to take the burst.
  EXPECT_EQ(t.plans.free_buses(), plan_slots);
  EXPECT_EQ(t.plans.installed(0), nullptr);
}

TEST(LivePlans, RemovingTakesTheWaitingThenTheInstalledPlan) {
  Table t;
  for (std::uint32_t s = 0; s < plan_slots; ++s) t.install(plan_for(s, s + 1));
  t.install(plan_for(2, 20));
  EXPECT_EQ(t.remove(12), Texts{});
  // One call empties both places of the slot, the waiting plan first. In the other order, the
  // waiting plan would be left behind with nothing to replace.
  EXPECT_EQ(t.remove(2), (Texts{"Removed 2/20", "Retired plan 2/20", "Removed 2/3", "Retired plan 2/3"}));
  EXPECT_EQ(t.remove(2), Texts{});
  EXPECT_EQ(t.plans.entry(2).state, BusState::Releasing);
}

TEST(LivePlans, TailsAreCappedAtSixtySecondsAndOnlyInstrumentBusesTakeThem) {
  Plans plans({rate});
  EXPECT_EQ(plans.ramp_frames(), 4800u);
  // 60 s at 48 kHz is 2880000 frames, which is what the request for 10000000 below is cut to.
  EXPECT_EQ(plans.max_tail(), 2880000u);
  plans.set_tail(9, 10000000);
  EXPECT_EQ(plans.tail(0), 2880000u);
  plans.set_tail(9, 12);
  EXPECT_EQ(plans.tail(0), 12u);  // a shorter tail replaces a longer one
  // set_tail() takes a bus number and tail() an entry index, so bus 20 is entry 11.
  plans.set_tail(20, 5);
  EXPECT_EQ(plans.tail(11), 5u);
  // Buses 8 and 21 lie just outside the range 9 to 20. Both calls must leave every entry alone, as
  // the loop then checks.
  plans.set_tail(8, 7);
  plans.set_tail(21, 7);
  for (std::size_t k = 1; k < 11; ++k) EXPECT_EQ(plans.tail(k), 0u);

  EXPECT_EQ(Plans({44100.0}).ramp_frames(), 4410u);
  // A tenth of 44100.5 is 4410.05, so rounding up gives 4411.
  EXPECT_EQ(Plans({44100.5}).ramp_frames(), 4411u);  // rounded up
  // A NaN or negative rate has no usable length in frames; converting such a value to an unsigned
  // integer would be undefined, so the lengths are 0.
  const Plans broken({std::nan("")});
  EXPECT_EQ(broken.ramp_frames(), 0u);
  EXPECT_EQ(broken.max_tail(), 0u);
  EXPECT_EQ(Plans({-48000.0}).max_tail(), 0u);
}

TEST(LivePlans, StartsNeedTheInstalledPlanTheCallerNames) {
  Table t;
  ASSERT_EQ(t.engine->prepare_routing(6), vorn_dsp::status_success);
  t.install(plan_for(4, 9));
  // A wrong id, an empty slot and a slot past the end all give the same error, so the caller
  // cannot tell them apart from the result.
  EXPECT_EQ(t.start(1, 4, 8).error(), vorn_dsp::Error::NotPrepared);
  EXPECT_EQ(t.start(1, 5, 9).error(), vorn_dsp::Error::NotPrepared);
  EXPECT_EQ(t.start(1, 12, 9).error(), vorn_dsp::Error::NotPrepared);
  ASSERT_TRUE(t.start(1, 4, 9, 2).has_value());
  const auto& voice = t.engine->voice(*t.engine->slot_of(1));
  EXPECT_EQ(voice.bus, 9u);  // the first free bus, whatever the slot
  EXPECT_EQ(voice.track, 2u);
  // The sample bank belongs to sampled voices only.
  EXPECT_EQ(t.plans.start_adjusted(*t.engine, 2, 4, 9, test::note(60), {}, {}, true, vorn_base::TrackIndex{}).error(),
            vorn_dsp::Error::InvalidParameter);
  // The glide comes first: a voice that does not sound is the engine's refusal.
  EXPECT_EQ(t.plans.legato(*t.engine, 3, 4, 9, test::note(62), {}).error(), vorn_dsp::Error::UnknownVoice);
}

TEST(LivePlans, AnOrganNoteInsideASoundingKeyOfItsBusAndTrackIsNoFirstKey) {
  Table t;
  ASSERT_EQ(t.engine->prepare_routing(6), vorn_dsp::status_success);
  ASSERT_EQ(t.engine->prepare_organ_with(std::nullopt), vorn_dsp::status_success);
  const auto organ = compile::compile(test::drawbar_definition("drawbars"));
  ASSERT_TRUE(organ.has_value()) << organ.error().debug();
  chain::NoFiles files;
  t.install(std::make_unique<Plan>(Plan::with_chain(0, 1, *organ, {}, vorn_base::ProcessSpec{rate}, std::nullopt, files).value()));
  t.install(plan_for(1, 2));
  // Moves the clock to about 0.01 s, so that the later question about 1 ms before the key still
  // falls at a positive time.
  for (int i = 0; i < 480; ++i) t.frame();
  const double now = t.engine->now();
  EXPECT_TRUE(organ_keys(*t.engine, 9, vorn_base::TrackIndex{0}, now).first_key);
  ASSERT_TRUE(t.start(1, 0, 1).has_value());
  // Gives bus 10 a sounding voice that is not an organ key. Without it, the check on that bus
  // would pass merely because the bus is empty.
  ASSERT_TRUE(t.start(2, 1, 2).has_value());  // a modal voice on bus 10
  for (int i = 0; i < 48; ++i) t.frame();

  const compile::tonewheel::KeyState inside = organ_keys(*t.engine, 9, vorn_base::TrackIndex{0}, t.engine->now());
  EXPECT_FALSE(inside.first_key);
  // The new note shares the time of the key already down, so it reports that key's onset, not the
  // time of the question.
  EXPECT_EQ(inside.shared_since, now);
  EXPECT_TRUE(organ_keys(*t.engine, 9, vorn_base::TrackIndex{1}, t.engine->now()).first_key) << "another track";
  EXPECT_TRUE(organ_keys(*t.engine, 10, vorn_base::TrackIndex{0}, t.engine->now()).first_key) << "not an organ voice";
  EXPECT_TRUE(organ_keys(*t.engine, 9, vorn_base::TrackIndex{0}, now - 0.001).first_key) << "before the key sounded";
  // A second organ start must also be accepted through the table while the first key is held.
  ASSERT_TRUE(t.start(3, 0, 1).has_value());
}

TEST(LivePlans, AudioThreadOperationsNeitherAllocateNorFree) {
  Table t;
  // Building a plan allocates, so all fourteen are made before the guarded block. The last two
  // cover a plan that has to wait and one that is rejected.
  std::vector<PlanBox> ready;
  for (std::uint32_t s = 0; s < plan_slots; ++s) ready.push_back(plan_for(s, s + 1));
  ready.push_back(plan_for(0, 40));
  ready.push_back(plan_for(0, 41, 44100.0));
  VORN_EXPECT_NO_ALLOC({
    for (PlanBox& p : ready) t.plans.install(*t.engine, std::move(p), t.out);
    (void)t.plans.start_adjusted(*t.engine, 1, 3, 4, test::note(60), {}, {}, false, vorn_base::TrackIndex{});
    (void)t.plans.legato(*t.engine, 1, 3, 4, test::note(61), {});
    t.plans.remove(3, t.out);
    t.plans.remove(0, t.out);
    t.plans.set_tail(10, 100);
    for (int i = 0; i < 6000; ++i) {
      (void)t.engine->render_routed_voices(t.frames);
      t.plans.poll(*t.engine, t.out);
    }
  });
  // Everything that left the table came out: freeing it here is the host's job.
  EXPECT_EQ(t.out.take().size(), 22u);
}

// Random operations: every call stays within its outcome bound, and every
// plan handed in is either still held or has come back exactly once.
TEST(LivePlans, EveryOperationStaysWithinItsOutcomeBoundAndLosesNoPlan) {
  Table t;
  // The fixed seed, used without a library distribution, gives the same operations on every run,
  // so a failure can be repeated.
  std::mt19937 random(7);
  std::uint64_t next_id = 1, handed_in = 0, returned = 0;
  std::uint32_t next_voice = 1;
  std::vector<std::uint32_t> voices;
  // Counts the plans that came back, then clears the sink, which destroys them. It has to run
  // between operations, because the bounds below are checked against the sink's size and so hold
  // for one call only.
  const auto count_returned = [&] {
    for (const Outcome& o : t.out.items()) {
      if (const auto* r = std::get_if<Retired>(&o); r && std::holds_alternative<PlanBox>(r->item)) ++returned;
    }
    t.out.items().clear();
  };
  for (int step = 0; step < 1000; ++step) {
    const auto op = random() % 10;
    if (op < 4) {
      // About one plan in twenty has the wrong rate, and slot 12 of 0 to 12 does not exist, so
      // rejected plans are part of the count too.
      auto plan = plan_for(0, next_id++, random() % 20 == 0 ? 44100.0 : rate);
      plan->slot = static_cast<std::uint32_t>(random() % 13);
      ++handed_in;
      t.plans.install(*t.engine, std::move(plan), t.out);
      EXPECT_LE(t.out.size(), max_install_outcomes);
    } else if (op < 6) {
      t.plans.remove(static_cast<std::uint32_t>(random() % 13), t.out);
      EXPECT_LE(t.out.size(), max_remove_outcomes);
    } else if (op < 8) {
      const auto slot = static_cast<std::uint32_t>(random() % 12);
      // Only voices that really started are remembered for stopping. The number goes up either
      // way, so a voice number is never used twice.
      if (const Plan* p = t.plans.installed(slot); p && t.start(next_voice, slot, p->id)) voices.push_back(next_voice);
      ++next_voice;
    } else if (!voices.empty()) {
      const std::size_t i = random() % voices.size();
      t.stop(voices[i]);
      voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(i));
    }
    count_returned();
    // Up to 1999 frames pass between polls, so the table must also cope with a voice ending, and a
    // wait running out, well before it is asked.
    const auto frames = random() % 2000;
    for (std::uint32_t f = 0; f < frames; ++f) (void)t.engine->render_routed_voices(t.frames);
    t.plans.poll(*t.engine, t.out);
    EXPECT_LE(t.out.size(), max_poll_outcomes);
    count_returned();
  }
  std::uint64_t held = 0;
  for (std::uint32_t s = 0; s < plan_slots; ++s) {
    // A plan is either installed or pending, so the two never count the same one twice. A lost
    // plan would make the sum below too small, and one returned twice too large.
    held += (t.plans.installed(s) != nullptr ? 1 : 0) + (t.plans.pending(s) != nullptr ? 1 : 0);
  }
  EXPECT_EQ(handed_in, returned + held);
  // Makes sure the run sent enough plans back for the balance above to mean something.
  EXPECT_GT(returned, 50u);
}

}  // namespace
}  // namespace vorn_audio_render::live
