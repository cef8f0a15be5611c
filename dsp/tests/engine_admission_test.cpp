/*
 * Drives an InstrumentEngine through voice admission: which slot a start takes, in what order
 * starts are recorded, which error a refusal gives and what it leaves unchanged. Starts go through
 * admit, mostly by way of a small helper that plays one plain sine voice. Voices are ended by
 * sampling them directly, outside the engine's own render calls, so a test can free a chosen slot
 * and then look at reuse or at the cleanup done when a block is finished. The last tests cover
 * sustain and the refusals of piano source attachment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "dsp/src/engine.h"
#include "dsp/tests/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using modal_test::sine_profile;

std::unique_ptr<InstrumentEngine> make_engine(double rate = 48000.0) {
  auto e = InstrumentEngine::boxed(rate);
  if (!e) throw std::runtime_error("engine refused");
  // The move is needed because the engine sits in a unique_ptr inside the result, which can't be
  // copied out.
  return std::move(*e);
}

// The two zeros are track and bus; the nullopt and the empty braces mean no piano start and no
// family part, so this is a purely modal voice. The result is the slot, or the error that refused
// the start.
Result<std::size_t> start(InstrumentEngine& e, std::uint32_t id, double onset = 0.0) {
  return e.admit(id, VoiceParams::with(60.0, onset, 1.0), 0, 0, sine_profile(), std::nullopt, {});
}

// Stops the voice and renders it in place until it has ended.
void end_voice(InstrumentEngine& e, std::size_t slot) {
  ModalVoice& v = e.voice_mut(slot);
  v.stop(e.now());
  RenderContext ctx;
  ctx.rate = e.rate();
  // The cap of 480000 frames, ten seconds at 48 kHz, turns a voice that never ends into a failure
  // instead of a hang.
  for (std::uint64_t f = 0; f < 480000 && !v.ended(); ++f) v.sample(f, ctx);
  // A failed ASSERT returns from this helper only; the calling test carries on with the voice
  // still live.
  ASSERT_TRUE(v.ended()) << "voice in slot " << slot << " never ended";
}

TEST(EngineAdmission, RateRefusals) {
  // Zero, negative and non-finite rates are refused, while any tiny positive rate such as 1e-300
  // is expected to pass.
  const struct {
    double rate;
    bool ok;
  } cases[] = {{0.0, false},
               {-48000.0, false},
               {std::numeric_limits<double>::infinity(), false},
               {std::numeric_limits<double>::quiet_NaN(), false},
               {1e-300, true},
               {48000.0, true}};
  for (const auto& c : cases) {
    auto e = InstrumentEngine::boxed(c.rate);
    EXPECT_EQ(e.has_value(), c.ok) << "rate " << c.rate;
    if (!c.ok) {
      EXPECT_EQ(e.error(), Error::InvalidSampleRate);
    } else {
      EXPECT_EQ((*e)->routes(), 1u);
      EXPECT_FALSE((*e)->sustain());
      EXPECT_EQ((*e)->clock(), 0u);
    }
  }
}

TEST(EngineAdmission, TakesLowestSlotsAndRecordsStartOrder) {
  auto e = make_engine();
  for (std::uint32_t id = 10; id < 13; ++id) {
    auto s = start(*e, id);
    ASSERT_TRUE(s) << message(s.error());
    // Ids 10, 11 and 12 must land in slots 0, 1 and 2, hence the subtraction.
    EXPECT_EQ(*s, id - 10u);
    EXPECT_EQ(e->voice_id(*s), id);
  }
  // The start order holds slots, not ids: its last entry is 2, although the voice there has id 12.
  EXPECT_EQ(e->order_size(), 3u);
  EXPECT_EQ(e->order_at(0), 0u);
  EXPECT_EQ(e->order_at(2), 2u);
  EXPECT_EQ(*e->slot_of(11), 1u);
}

TEST(EngineAdmission, DuplicatesOfLiveVoicesAreRefusedButEndedIdsMayReturn) {
  auto e = make_engine();
  ASSERT_TRUE(start(*e, 7));
  auto dup = start(*e, 7);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), Error::DuplicateVoice);
  EXPECT_EQ(message(dup.error()), "voice id already exists");

  // Released but still sounding: still a duplicate.
  e->voice_mut(0).release_note(e->now(), e->now());
  // Guards the check below: if the release had already ended the voice, id 7 would be free again
  // and no refusal could be expected.
  ASSERT_FALSE(e->voice(0).ended());
  EXPECT_EQ(start(*e, 7).error(), Error::DuplicateVoice);

  end_voice(*e, 0);
  auto again = start(*e, 7);
  ASSERT_TRUE(again) << message(again.error());
  EXPECT_EQ(*again, 0u);
}

TEST(EngineAdmission, FullEngineRefusesWithoutStealingAndReusesEndedSlots) {
  auto e = make_engine();
  for (std::uint32_t id = 0; id < engine_slots; ++id) ASSERT_TRUE(start(*e, id));
  // Id 1000 has to be one the loop has not used, which holds while engine_slots is at most 1000;
  // otherwise the refusal could be for a duplicate.
  auto full = start(*e, 1000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::Capacity);
  EXPECT_EQ(message(full.error()), "preallocated voice capacity exhausted");
  for (std::size_t s = 0; s < engine_slots; ++s) {
    EXPECT_EQ(e->voice_id(s), s);
    EXPECT_FALSE(e->voice(s).ended());
  }
  EXPECT_EQ(e->order_size(), engine_slots);

  // Slot 1 is ended before slot 0, so getting slot 0 back shows that the lowest ended slot wins,
  // not the one that ended first.
  end_voice(*e, 1);
  end_voice(*e, 0);
  auto s = start(*e, 1000);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 0u);
  // Reusing slot 0 drops its old entry and appends a new one, so 0, 1, 2, ... becomes 1, 2, ..., 0
  // with the size unchanged. Slot 1 has ended but stays listed.
  EXPECT_EQ(e->order_size(), engine_slots);
  EXPECT_EQ(e->order_at(engine_slots - 1), 0u);
  EXPECT_EQ(e->order_at(0), 1u);
}

TEST(EngineAdmission, RefusedStartsLeaveSlotsUntouched) {
  auto e = make_engine();
  ASSERT_TRUE(start(*e, 1));
  const double onset = e->voice(0).onset;
  // A NaN note and an unknown piano bank both fail before a slot is chosen.
  EXPECT_EQ(e->admit(2, VoiceParams::with(std::nan(""), 0.0, 1.0), 0, 0, sine_profile(), std::nullopt, {}).error(),
            Error::InvalidParameter);
  piano::SampledProfile piano_profile{};
  EXPECT_EQ(e->admit(3, VoiceParams::with(60.0, 0.0, 1.0), 0, 0, sine_profile(), PianoStart{&piano_profile, false},
                     {})
                .error(),
            Error::NotPrepared);
  // Slot 1 is where the next voice would have gone, so a half-made start would show up here.
  EXPECT_FALSE(e->occupied(1));
  EXPECT_EQ(e->voice_id(0), 1u);
  EXPECT_EQ(e->voice(0).onset, onset);
  EXPECT_EQ(e->order_size(), 1u);
}

TEST(EngineAdmission, FamiliesNeedTheirBanks) {
  auto e = make_engine();
  rhodes::TineProfile tine{};
  ice::StringProfile strings{};
  const FamilyPart families[] = {TineFamily{&tine, 1.0}, IceFamily{&strings}};
  // Both starts can use id 1 because a refused start leaves no voice behind to clash with.
  for (const FamilyPart& f : families) {
    auto r = e->admit(1, VoiceParams::with(60.0, 0.0, 1.0), 0, 0, sine_profile(), std::nullopt, f);
    ASSERT_FALSE(r);
    // An invalid default profile may be refused by construction first.
    EXPECT_TRUE(r.error() == Error::NotPrepared || r.error() == Error::InvalidParameter) << message(r.error());
  }
  EXPECT_FALSE(e->occupied(0));
}

TEST(EngineAdmission, UnknownIds) {
  auto e = make_engine();
  auto r = e->slot_of(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::UnknownVoice);
  EXPECT_EQ(message(r.error()), "unknown voice id");
  ASSERT_TRUE(start(*e, 5));
  end_voice(*e, 0);
  // Ended voices keep their id until the slot is reused.
  EXPECT_EQ(*e->slot_of(5), 0u);
}

TEST(EngineAdmission, StartsInPastAreRefused) {
  auto e = make_engine();
  EXPECT_EQ(start(*e, 1, -1.0).error(), Error::StartInPast);
}

TEST(EngineAdmission, AdmissionDoesNotAllocate) {
  auto e = make_engine();
  // Built before the guarded region, so that only the engine's own work is measured.
  const instrument::InstrumentProfile profile = sine_profile();
  VORN_EXPECT_NO_ALLOC({
    for (std::uint32_t id = 0; id < engine_slots + 1; ++id) {
      (void)e->admit(id, VoiceParams::with(60.0, 0.0, 1.0), 0, 0, profile, std::nullopt, {});
    }
    (void)e->admit(0, VoiceParams::with(60.0, 0.0, 1.0), 0, 0, profile, std::nullopt, {});
    (void)e->slot_of(3);
    e->reclaim_ended();
  });
  // The results above are thrown away, so this shows that the loop really filled the engine and
  // its last start met the full case.
  EXPECT_TRUE(e->occupied(engine_slots - 1));
}

}  // namespace
}  // namespace vorn_dsp

namespace vorn_dsp {
namespace {

TEST(EngineBlock, FinishingABlockDropsEndedVoicesFromTheStartOrder) {
  auto e = make_engine();
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(start(*e, id));
  // Ending the voice does not touch the start order by itself; finish_routed_block removes slot 1,
  // and the survivors 0 and 2 keep their relative order.
  end_voice(*e, 1);
  e->finish_routed_block();
  ASSERT_EQ(e->order_size(), 2u);
  EXPECT_EQ(e->order_at(0), 0u);
  EXPECT_EQ(e->order_at(1), 2u);
}

TEST(EngineBlock, SustainIsStoredWithoutAllocating) {
  auto e = make_engine();
  // Preparation happens outside the guard; only the sustain changes and the retired sample query
  // must run without allocating.
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  ASSERT_TRUE(start(*e, 1));
  VORN_EXPECT_NO_ALLOC({
    e->set_sustain(true);
    EXPECT_TRUE(e->sustain());
    e->set_sustain(false);
    EXPECT_FALSE(e->take_retired_piano_sample().has_value());
  });
  EXPECT_FALSE(e->sustain());
}

}  // namespace
}  // namespace vorn_dsp

namespace vorn_dsp {
namespace {

TEST(EnginePiano, AttachRefusals) {
  auto e = make_engine();
  // The same empty argument meets a different answer at each stage: no such voice, then no
  // prepared piano samples, then a bad argument for a live voice.
  EXPECT_EQ(e->attach_piano_sources(9, {}).error(), Error::UnknownVoice);
  ASSERT_TRUE(start(*e, 9));
  EXPECT_EQ(e->attach_piano_sources(9, {}).error(), Error::NotPrepared);
  e->prepare_piano_samples();
  EXPECT_EQ(e->attach_piano_sources(9, {}).error(), Error::InvalidParameter);
  e->voice_mut(0).release_note(e->now(), e->now());
  // After the release the call succeeds and returns false, where the sounding voice gave an error.
  EXPECT_EQ(e->attach_piano_sources(9, {}), false);
  EXPECT_TRUE(e->has_routed_voice(0));
  EXPECT_FALSE(e->has_routed_voice(1));
}

}  // namespace
}  // namespace vorn_dsp
