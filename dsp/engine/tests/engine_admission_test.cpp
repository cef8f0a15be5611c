/*
 * Checks which voices the engine admits, which slot they get, and what a refusal leaves behind.
 * The first tests use plain sine voices to cover slots, ids, start order and capacity; later ones
 * cover finishing a block, attaching piano sources, and the banks, bus bursts, bus scopes and
 * destinations that tine, strings and organ voices need. Tests tell refusals apart by their error
 * code, so the order of the engine's checks matters here. Preparation calls come before the voices
 * that rely on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_fixture_common.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using modal_test::sine_profile;

using engine_fixture::make_engine;

// Returns the result unchecked, so a test can look at either the slot or the refusal.
Result<std::size_t> start(InstrumentEngine& e, std::uint32_t id, double onset = 0.0) {
  return e.admit(id, VoiceParams::with(60.0, onset, 1.0), vorn_base::TrackIndex{0}, 0, sine_profile(), std::nullopt, {});
}

// Stops the voice and renders it in place until it has ended.
void end_voice(InstrumentEngine& e, std::size_t slot) {
  // The voice is sampled directly, not through the engine, so the engine's clock and its other
  // voices do not move. The start order is not tidied either, which lets tests see an ended voice
  // still holding its slot. The frame limit turns a voice that never ends into a failure instead
  // of a hang.
  ModalVoice& v = e.voice_mut(slot);
  v.stop(e.now());
  RenderContext ctx;
  ctx.rate = e.rate();
  for (std::uint64_t f = 0; f < 480000 && !v.ended(); ++f) v.sample(f, ctx);
  ASSERT_TRUE(v.ended()) << "voice in slot " << slot << " never ended";
}

// Being positive and finite is not enough: 1e-300 is both and is still refused, with the same
// error as zero or NaN.
TEST(EngineAdmission, RateRefusals) {
  const struct {
    double rate;
    bool ok;
  } cases[] = {{0.0, false},
               {-48000.0, false},
               {std::numeric_limits<double>::infinity(), false},
               {std::numeric_limits<double>::quiet_NaN(), false},
               {1e-300, false},
               {8000.0, true},
               {48000.0, true}};
  for (const auto& c : cases) {
    auto e = InstrumentEngine::boxed({c.rate});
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

// Ids start at 10 so that a mix-up of ids and slots shows: id 11 must be found in slot 1, and the
// start order holds slots, not ids.
TEST(EngineAdmission, TakesLowestSlotsAndRecordsStartOrder) {
  auto e = make_engine();
  for (std::uint32_t id = 10; id < 13; ++id) {
    auto s = start(*e, id);
    // gtest evaluates the streamed message just when the check fails, so `error()` is not called
    // on a result that holds a slot.
    ASSERT_TRUE(s) << message(s.error());
    EXPECT_EQ(*s, id - 10u);
    EXPECT_EQ(e->voice_id(*s), id);
  }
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
  ASSERT_FALSE(e->voice(0).ended());
  // A release does not end the voice by itself, and its id stays taken for as long as it sounds.
  EXPECT_EQ(start(*e, 7).error(), Error::DuplicateVoice);

  end_voice(*e, 0);
  auto again = start(*e, 7);
  ASSERT_TRUE(again) << message(again.error());
  // Slot 0 is free again once its voice has ended, and being the lowest free slot it is the one
  // reused.
  EXPECT_EQ(*again, 0u);
}

// Ids equal slot numbers here, so comparing `voice_id(s)` with `s` after the refusal shows that no
// sounding voice was replaced.
TEST(EngineAdmission, FullEngineRefusesWithoutStealingAndReusesEndedSlots) {
  auto e = make_engine();
  for (std::uint32_t id = 0; id < topology::slots; ++id) ASSERT_TRUE(start(*e, id));
  auto full = start(*e, 1000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::Capacity);
  EXPECT_EQ(message(full.error()), "preallocated voice capacity exhausted");
  for (std::size_t s = 0; s < topology::slots; ++s) {
    EXPECT_EQ(e->voice_id(s), s);
    EXPECT_FALSE(e->voice(s).ended());
  }
  EXPECT_EQ(e->order_size(), topology::slots);

  // Slot 1 ends before slot 0, yet slot 0 is taken next: the choice goes by lowest slot, not by
  // which ended first.
  end_voice(*e, 1);
  end_voice(*e, 0);
  auto s = start(*e, 1000);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 0u);
  // Reusing slot 0 drops its old entry from the start order and appends a new one, so the size
  // stays the same. Slot 1 has ended but is not reused, so it keeps its entry and moves up to the
  // front.
  EXPECT_EQ(e->order_size(), topology::slots);
  EXPECT_EQ(e->order_at(topology::slots - 1), 0u);
  EXPECT_EQ(e->order_at(0), 1u);
}

TEST(EngineAdmission, RefusedStartsLeaveSlotsUntouched) {
  auto e = make_engine();
  ASSERT_TRUE(start(*e, 1));
  const double onset = e->voice(0).onset;
  // A NaN note and an unknown piano bank both fail before a slot is chosen.
  EXPECT_EQ(e->admit(2, VoiceParams::with(std::nan(""), 0.0, 1.0), vorn_base::TrackIndex{0}, 0, sine_profile(), std::nullopt, {}).error(),
            Error::InvalidParameter);
  // No piano samples were prepared on this engine, so a start that names this profile is refused
  // as not prepared.
  piano::SampledProfile piano_profile{};
  EXPECT_EQ(e->admit(3, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, sine_profile(), PianoStart{&piano_profile, false},
                     {})
                .error(),
            Error::NotPrepared);
  // Slot 1 is where either refused voice would have gone, so it must still be empty.
  EXPECT_FALSE(e->occupied(1));
  EXPECT_EQ(e->voice_id(0), 1u);
  EXPECT_EQ(e->voice(0).onset, onset);
  EXPECT_EQ(e->order_size(), 1u);
}

TEST(EngineAdmission, FamiliesNeedTheirBanks) {
  auto e = make_engine();
  rhodes::TineProfile tine{};
  ice::StringProfile strings{};
  const FamilyPart families[] = {TineFamily{&tine, 1.0}, StringsFamily{&strings}};
  // Both rounds use id 1 on the same engine. That works because a refused start does not claim the
  // id.
  for (const FamilyPart& f : families) {
    auto r = e->admit(1, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, sine_profile(), std::nullopt, f);
    ASSERT_FALSE(r);
    // An invalid default profile may be refused by construction first.
    EXPECT_TRUE(r.error() == Error::NotPrepared || r.error() == Error::InvalidParameter) << message(r.error());
  }
  EXPECT_FALSE(e->occupied(0));
}

// An id that was never admitted is an error, while the id of an ended voice still resolves to its
// slot.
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
  // The new engine's clock stands at 0, so an onset of minus one second is already behind it.
  EXPECT_EQ(start(*e, 1, -1.0).error(), Error::StartInPast);
}

TEST(EngineAdmission, AdmissionDoesNotAllocate) {
  auto e = make_engine();
  // Built before the guarded region, so that what is measured is the engine's work and not the
  // making of the profile.
  const instrument::InstrumentProfile profile = sine_profile();
  // The loop runs one id past the slot count, so its last start is refused for capacity, and the
  // start after it repeats a live id. Both refusal paths are thus held to the no-allocation rule
  // along with the successful ones.
  VORN_EXPECT_NO_ALLOC({
    for (std::uint32_t id = 0; id < topology::slots + 1; ++id) {
      (void)e->admit(id, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, profile, std::nullopt, {});
    }
    (void)e->admit(0, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, profile, std::nullopt, {});
    (void)e->slot_of(3);
    e->reclaim_ended();
  });
  // The guarded calls discard their results, so this confirms that the starts really filled the
  // engine.
  EXPECT_TRUE(e->occupied(topology::slots - 1));
}

}  // namespace
}  // namespace vorn_dsp

namespace vorn_dsp {
namespace {

TEST(EngineBlock, FinishingABlockDropsEndedVoicesFromTheStartOrder) {
  auto e = make_engine();
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(start(*e, id));
  end_voice(*e, 1);
  // Finishing the block closes the gap in the start order and keeps the rest in sequence. The
  // voices stay in their slots: the third is still in slot 2, now at position 1.
  e->finish_routed_block();
  ASSERT_EQ(e->order_size(), 2u);
  EXPECT_EQ(e->order_at(0), 0u);
  EXPECT_EQ(e->order_at(1), 2u);
}

TEST(EngineBlock, SustainIsStoredWithoutAllocating) {
  auto e = make_engine();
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

// The same empty source list gets four answers as the engine's state changes. An unknown id is
// reported first, then the missing sample preparation, then the empty list itself.
TEST(EnginePiano, AttachRefusals) {
  auto e = make_engine();
  EXPECT_EQ(e->attach_piano_sources(9, {}).error(), Error::UnknownVoice);
  ASSERT_TRUE(start(*e, 9));
  EXPECT_EQ(e->attach_piano_sources(9, {}).error(), Error::NotPrepared);
  e->prepare_piano_samples();
  EXPECT_EQ(e->attach_piano_sources(9, {}).error(), Error::InvalidParameter);
  e->voice_mut(0).release_note(e->now(), e->now());
  // For a released voice the call succeeds with `false` instead of failing, so a caller has to
  // tell this result apart from an error.
  EXPECT_EQ(e->attach_piano_sources(9, {}), false);
  EXPECT_TRUE(e->has_routed_voice(0));
  EXPECT_FALSE(e->has_routed_voice(1));
}

}  // namespace
}  // namespace vorn_dsp

#include "test-support/src/engine/engine_family_support.h"

namespace vorn_dsp {
namespace {

namespace et = engine_test;

// A burst prepared at `rate` for a bus of an engine.
blocks::PreparedBurst prepared(const blocks::NoiseBurst& b, double rate = 48000.0) {
  // Host noise is supplied just for bursts of the `Host` kind; other kinds get an empty list.
  const std::vector<double> host =
      b.random.kind == blocks::Random::Kind::Host ? et::host_noise(b, rate) : std::vector<double>{};
  auto p = blocks::PreparedBurst::create(b, host, vorn_base::ProcessSpec{rate});
  if (!p) throw std::runtime_error("burst refused");
  return std::move(*p);
}

std::unique_ptr<InstrumentEngine> tine_engine() {
  auto e = et::make_engine();
  // The bank receives the hammer burst twice, as noise samples made at 48 kHz and as its
  // description. The description is what a voice's profile is later matched against.
  if (e->prepare_tine(et::host_noise(et::hammer(), 48000.0), et::hammer()) != status_success)
    throw std::runtime_error("tine refused");
  return e;
}

TEST(EngineAdmission, ValidFamilyVoicesWithoutTheirBankAreNotPrepared) {
  auto e = et::make_engine();
  const auto tine = et::tine_profile();
  const auto strings = et::strings_profile();
  EXPECT_EQ(et::admit_tine(*e, 1, 0, tine).error(), Error::NotPrepared);
  EXPECT_EQ(et::admit_strings(*e, 1, 0, strings).error(), Error::NotPrepared);
  // The strings bank does not serve tine voices, nor the other way round.
  ASSERT_EQ(e->prepare_strings(et::seeded()), status_success);
  EXPECT_EQ(et::admit_tine(*e, 1, 0, tine).error(), Error::NotPrepared);
  EXPECT_TRUE(et::admit_strings(*e, 1, 0, strings));
  // Counts the strings voice alone, so the three refused tine and strings starts left nothing in
  // the start order.
  EXPECT_EQ(e->order_size(), 1u);
}

TEST(EngineAdmission, TineAndStringBurstsMustMatchTheBusOrTheBank) {
  auto e = tine_engine();
  ASSERT_EQ(e->prepare_strings(et::seeded(77)), status_success);
  // Bus 3 gets a hammer burst that differs from the tine bank's, and bus 4 a seeded burst that
  // differs from the strings bank's. A bus's own burst replaces the bank's for voices on that bus
  // and is not added to it, so the bank's burst is refused there.
  ASSERT_TRUE(e->rebind_bus(3, prepared(et::hammer(0.006))));
  ASSERT_TRUE(e->rebind_bus(4, prepared(et::seeded(90))));

  const auto bank_tine = et::tine_profile(et::hammer());
  const auto bus_tine = et::tine_profile(et::hammer(0.006));
  const auto bank_strings = et::strings_profile(et::seeded(77));
  const auto bus_strings = et::strings_profile(et::seeded(90));
  const struct {
    const char* what;
    const rhodes::TineProfile* tine;
    const ice::StringProfile* strings;
    std::uint64_t bus;
    bool ok;
  } cases[] = {
      {"tine, bank burst, plain bus", &bank_tine, nullptr, 0, true},
      {"tine, other burst, plain bus", &bus_tine, nullptr, 0, false},
      {"tine, bank burst, bus with its own", &bank_tine, nullptr, 3, false},
      {"tine, the bus's burst", &bus_tine, nullptr, 3, true},
      {"strings, bank burst, plain bus", nullptr, &bank_strings, 1, true},
      {"strings, other burst, plain bus", nullptr, &bus_strings, 1, false},
      {"strings, bank burst, bus with its own", nullptr, &bank_strings, 4, false},
      {"strings, the bus's burst", nullptr, &bus_strings, 4, true},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    // A row sets exactly one of the two profiles, which picks the family. The id goes up on every
    // row, so no refusal can come from a duplicate.
    auto r = c.tine ? et::admit_tine(*e, id++, c.bus, *c.tine) : et::admit_strings(*e, id++, c.bus, *c.strings);
    if (c.ok) {
      EXPECT_TRUE(r) << c.what << ": " << message(r.error());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), Error::NotPrepared) << c.what;
    }
  }
}

// The first admitted voice that brings modulators fixes the bus's scope; later ones must match its
// kind and its modulators.
TEST(EngineAdmission, BusScopeIsSetByTheFirstVoiceAndMustBeAgreedWith) {
  auto e = tine_engine();
  ASSERT_EQ(e->prepare_strings(et::seeded()), status_success);
  ASSERT_EQ(e->anchor_initial_frame(1000), status_success);
  const auto tine = et::tine_profile();
  const auto strings = et::strings_profile();

  EXPECT_EQ(e->bus_scope(2), nullptr);
  // The onset is one second away, yet the scope is already set: it belongs to admission and does
  // not wait for the voice to sound.
  ASSERT_TRUE(et::admit_tine(*e, 1, 2, tine, 1.0));
  const BusScope* set = e->bus_scope(2);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->kind, tine_scope);
  // Integer division gives 7, the 128-frame block that holds frame 1000 (frames 896 to 1023).
  EXPECT_EQ(set->scope.start_block, 1000u / 128u);
  EXPECT_EQ(set->scope.count, 1u);
  EXPECT_EQ(set->scope.modulators[0], tine.modulators.modulators[0]);
  EXPECT_EQ(set->scope.rings[0][5], 0.0f);

  // Another tine voice with the same modulators shares the scope.
  EXPECT_TRUE(et::admit_tine(*e, 2, 2, tine, 1.0));

  auto faster = tine;
  faster.modulators.modulators[0].terms[0].frequency = 6.0f;
  auto two = tine;
  two.modulators.count = 2;
  two.modulators.modulators[1] = tine.modulators.modulators[0];
  auto hidden = tine;  // differs only in the uncounted second modulator
  // The comparison covers the whole modulator array, so entries beyond `count` must agree too.
  // Profiles meant to share a bus should leave unused entries alike.
  hidden.modulators.modulators[1].terms[0].depth = 1.0f;
  for (const auto* p : {&faster, &two, &hidden}) {
    auto r = et::admit_tine(*e, 3, 2, *p, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::InvalidParameter);
  }
  // The same modulators in a strings voice: the kind differs.
  auto r = et::admit_strings(*e, 4, 2, strings, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidParameter);

  // A strings voice on a fresh bus sets a strings scope once it is admitted.
  ASSERT_TRUE(et::admit_strings(*e, 5, 6, strings, 1.0));
  ASSERT_NE(e->bus_scope(6), nullptr);
  EXPECT_EQ(e->bus_scope(6)->kind, strings_scope);
  EXPECT_EQ(e->bus_scope(7), nullptr);
}

// The free slot has to be found before the scope is written. Otherwise a refused voice would fix
// the modulators of a bus on which nothing plays, and later voices could be turned away because of
// it.
TEST(EngineAdmission, RefusedStartsLeaveTheBusScopeUnset) {
  auto e = tine_engine();
  const auto tine = et::tine_profile();
  for (std::uint32_t id = 0; id < topology::slots; ++id) ASSERT_TRUE(start(*e, id));
  EXPECT_EQ(et::admit_tine(*e, 500, 9, tine).error(), Error::Capacity);
  EXPECT_EQ(e->bus_scope(9), nullptr);
}

TEST(EngineAdmission, TineVoicesStartWithAQuietDelayLine) {
  auto e = tine_engine();
  // Leave an echo in slot 0's line, as an earlier voice would.
  rhodes::Delay& line = const_cast<rhodes::Bank*>(e->tine_bank())->delay(0);
  for (int i = 0; i < 64; ++i) line.process(0.5f, 10.0);
  ASSERT_NE(line.buffer()[3], 0.0f);
  ASSERT_TRUE(et::admit_tine(*e, 1, 0, et::tine_profile()));
  // The voice lands in slot 0, whose line this is. The whole buffer must be zero and the write
  // position back at the start, or the new voice would sound an earlier one's echo.
  for (float x : line.buffer()) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(line.position(), 0u);
}

// A bus's own burst is looked at before the bank's, and a voice's click must equal the burst that
// applies. A voice without a click has nothing to match, but still needs a bank or a bus burst.
TEST(EngineAdmission, OrganVoicesNeedABankOrABusBurstAndAMatchingClick) {
  const auto click = et::seeded(5, 0.005);
  {
    // No organ bank and no bus burst: refused before the click is looked at.
    auto e = tine_engine();
    EXPECT_EQ(et::admit_organ(*e, 1, 0, click).error(), Error::NotPrepared);
    EXPECT_EQ(et::admit_organ(*e, 1, 0, std::nullopt).error(), Error::NotPrepared);
    // A bus burst stands in for the bank; the click must be that burst.
    ASSERT_TRUE(e->rebind_bus(1, prepared(click)));
    EXPECT_TRUE(et::admit_organ(*e, 2, 1, click));
    EXPECT_EQ(et::admit_organ(*e, 3, 1, et::seeded(6, 0.005)).error(), Error::InvalidParameter);
    EXPECT_TRUE(et::admit_organ(*e, 4, 1, std::nullopt));
  }
  {
    auto e = et::make_engine();
    ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
    // The bank was prepared without a burst, which is enough for a voice without a click and not
    // for one with a click.
    EXPECT_TRUE(et::admit_organ(*e, 1, 0, std::nullopt));
    // Neither the bank nor the bus has a burst for the click.
    EXPECT_EQ(et::admit_organ(*e, 2, 0, click).error(), Error::InvalidParameter);
  }
  {
    auto e = et::make_engine();
    ASSERT_EQ(e->prepare_organ_with(click), status_success);
    EXPECT_TRUE(et::admit_organ(*e, 1, 0, click));
    EXPECT_EQ(et::admit_organ(*e, 2, 0, et::seeded(6, 0.005)).error(), Error::InvalidParameter);
    // The bus's own burst overrides the bank's.
    ASSERT_TRUE(e->rebind_bus(2, prepared(et::seeded(6, 0.005))));
    // This click matches the bank and was accepted on bus 0, but bus 2 has its own burst, so here
    // it is refused.
    EXPECT_EQ(et::admit_organ(*e, 3, 2, click).error(), Error::InvalidParameter);
    EXPECT_TRUE(et::admit_organ(*e, 4, 2, et::seeded(6, 0.005)));
  }
}

// Preparation goes in steps: with the organ bank alone a voice that names a destination is still
// refused. Id 1 serves for each attempt because the refusals leave it free.
TEST(EngineAdmission, OrganVoicesActivateTheirDestination) {
  auto e = et::make_engine();
  EXPECT_EQ(et::admit_organ(*e, 1, 0, std::nullopt, 0u).error(), Error::NotPrepared);
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  EXPECT_EQ(et::admit_organ(*e, 1, 0, std::nullopt, 0u).error(), Error::NotPrepared);
  ASSERT_EQ(e->prepare_organ_destinations_with(2, et::rotary(), 20), status_success);
  ASSERT_EQ(e->prepare_routing(2), status_success);
  // Two destinations were prepared, numbered 0 and 1, so 2 is the first index out of range. The
  // refusal must leave the slot empty and no track routed.
  EXPECT_EQ(et::admit_organ(*e, 1, 0, std::nullopt, 2u).error(), Error::InvalidParameter);
  EXPECT_FALSE(e->occupied(0));
  EXPECT_FALSE(e->has_routed_voice(1));

  auto s = et::admit_organ(*e, 1, 0, std::nullopt, 1u);
  ASSERT_TRUE(s) << message(s.error());
  EXPECT_EQ(e->voice(*s).organ_destination, std::optional<std::uint32_t>{1u});
  EXPECT_TRUE(e->destinations()->destinations()[1].active);
  EXPECT_FALSE(e->destinations()->destinations()[0].active);
  // The destination's track counts as routed, whatever track the voice is on.
  EXPECT_TRUE(e->has_routed_voice(1));
  // A voice without the flag records no destination.
  auto plain = et::admit_organ(*e, 2, 0, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(e->voice(*plain).organ_destination);
}

TEST(EngineAdmission, FamilyAdmissionsDoNotAllocate) {
  auto e = tine_engine();
  ASSERT_EQ(e->prepare_strings(et::seeded()), status_success);
  ASSERT_EQ(e->prepare_organ_with(et::seeded(5, 0.005)), status_success);
  ASSERT_EQ(e->prepare_organ_destinations_with(1, et::rotary(), 20), status_success);
  // The profiles are made ahead of the guarded region. The organ's click is the burst its bank was
  // prepared with, so that its start is accepted.
  const auto tine = et::tine_profile();
  const auto strings = et::strings_profile();
  const auto tine_modes = et::tine_modes();
  const auto string_modes = et::string_modes();
  const auto organ = et::organ_modes(et::seeded(5, 0.005));
  // The last start is meant to fail: bus 0 already has a tine scope, so a strings voice cannot
  // join it. This holds the refusal path to the no-allocation rule as well.
  VORN_EXPECT_NO_ALLOC({
    EXPECT_TRUE(e->admit(1, et::note(), vorn_base::TrackIndex{0}, 0, tine_modes, std::nullopt, TineFamily{&tine, 0.8}));
    EXPECT_TRUE(e->admit(2, et::note(), vorn_base::TrackIndex{0}, 1, string_modes, std::nullopt, StringsFamily{&strings}));
    EXPECT_TRUE(e->admit(3, et::note(), vorn_base::TrackIndex{0}, 2, organ, std::nullopt, {}, 0u));
    EXPECT_FALSE(e->admit(4, et::note(), vorn_base::TrackIndex{0}, 0, string_modes, std::nullopt, StringsFamily{&strings}));
  });
}

}  // namespace
}  // namespace vorn_dsp
