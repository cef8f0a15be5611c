/*
 * Drives an InstrumentEngine through its preparation calls and checks the returned status together
 * with the state that can be read back afterwards. The tests follow the engine's order of use:
 * banks, pools, routing and organ destinations are prepared first, then the clock is anchored or a
 * voice is admitted, and from then on a changed or first preparation is refused. Many cases end a
 * voice by writing its state directly, which separates rules about live voices from rules about
 * slots once used. Later tests cover bus bursts, damper events and drawbar overrides without
 * rendering, and the sustain tests render frames and compare peak levels per time window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "base/src/seed.h"
#include "dsp/engine/src/engine.h"
#include "dsp/voices/src/organ/organ_keys.h"
#include "dsp/voices/src/modal/wave_bank.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/voices/voice_fixtures.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using blocks::NoiseBurst;

// The 48 kHz chosen here is the rate that host_noise() sizes its values for and that bursts bound
// to a bus must match.
std::unique_ptr<InstrumentEngine> make_engine() { return std::move(*InstrumentEngine::boxed({48000.0})); }

// Carries its own seeded random source, so two calls with the same seed give equal bursts and a
// different seed alone makes an unequal one.
NoiseBurst thump(std::uint32_t seed = 77) {
  NoiseBurst b;
  b.seconds = 0.01;
  b.fade = blocks::Fade::power(1.5);
  b.random = blocks::Random::seeded(seed);
  return b;
}

// Takes its random values from the host, so the engine needs a vector of noise beside it. That is
// why prepare_tine() gets host_noise() as well, and why prepare_strings() refuses this burst.
NoiseBurst hammer(double seconds = 0.004) {
  NoiseBurst b;
  b.seconds = seconds;
  b.fade = blocks::Fade::power(2.0);
  b.random = blocks::Random::host();
  return b;
}

// Makes as many values as the burst is long at 48 kHz, from a fixed seed, so equal bursts get
// equal noise.
std::vector<double> host_noise(const NoiseBurst& b) {
  std::vector<double> v(b.length(48000.0));
  vorn_base::XorShift32 g{12345};
  // Dropping 8 bits leaves a 24-bit integer, and dividing by 2^24 maps it into 0 up to but not
  // including 1. For example 0x80000000 becomes 8388608, which gives 0.5.
  for (double& x : v) x = static_cast<double>(g.next() >> 8) / 16777216.0;
  return v;
}

TEST(EnginePrepare, BankPreparationsRepeatWithSameArgumentsAndRefuseOthers) {
  auto e = make_engine();
  const auto noise = host_noise(hammer());
  EXPECT_EQ(e->prepare_strings(thump()), status_success);
  EXPECT_EQ(e->prepare_tine(noise, hammer()), status_success);
  // Anchoring is what makes the engine count as started here; no voice is needed for that.
  ASSERT_EQ(e->anchor_initial_frame(480), status_success);
  // The comparison with the prepared state comes before the running check.
  EXPECT_EQ(e->prepare_strings(thump()), status_success);
  EXPECT_EQ(e->prepare_tine(noise, hammer()), status_success);
  // Each refused call differs in one respect from the prepared state: the seed is 78 instead of
  // 77, or the burst lasts 5 ms instead of 4 ms. The error is InvalidParameter, not
  // PreparationAfterStart, because the bank exists and only the arguments disagree.
  EXPECT_EQ(e->prepare_strings(thump(78)), to_status(Error::InvalidParameter));
  EXPECT_EQ(e->prepare_tine(noise, hammer(0.005)), to_status(Error::InvalidParameter));

  // Nothing was prepared on this engine before its start, so there is no equal state to match and
  // the answer is PreparationAfterStart.
  auto late = make_engine();
  ASSERT_EQ(late->anchor_initial_frame(1), status_success);
  EXPECT_EQ(late->prepare_tine(noise, hammer()), to_status(Error::PreparationAfterStart));
  EXPECT_EQ(late->prepare_strings(thump()), to_status(Error::PreparationAfterStart));
  EXPECT_EQ(late->prepare_bowed_voices(), to_status(Error::PreparationAfterStart));
  EXPECT_EQ(late->prepare_routing(2), to_status(Error::PreparationAfterStart));
}

TEST(EnginePrepare, BankErrorsPassThrough) {
  auto e = make_engine();
  // A host-noise burst does not suit strings; too few noise values do not suit tines.
  EXPECT_EQ(e->prepare_strings(hammer()), to_status(Error::InvalidParameter));
  // A 4 ms burst at 48 kHz spans about 192 frames, so three values cannot fill it.
  EXPECT_EQ(e->prepare_tine(std::vector<double>(3, 0.5), hammer()), to_status(Error::InvalidParameter));
  // Nothing was kept: a proper preparation still succeeds.
  EXPECT_EQ(e->prepare_strings(thump()), status_success);
}

TEST(EnginePrepare, RoutingAndPoolsAreRefusedWhileAVoiceIsLive) {
  auto e = make_engine();
  // Zero routes is an invalid argument even on a fresh engine, and the refusal does not stop the
  // next call from setting four.
  EXPECT_EQ(e->prepare_routing(0), to_status(Error::InvalidParameter));
  EXPECT_EQ(e->prepare_routing(4), status_success);
  EXPECT_EQ(e->routes(), 4u);
  EXPECT_EQ(e->prepare_partial_voices(), status_success);
  // The live voice is what blocks the calls below; the clock has not been anchored in this test.
  ASSERT_TRUE(e->admit(1, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, modal_test::sine_profile(), std::nullopt, {}));
  EXPECT_EQ(e->prepare_routing(2), to_status(Error::PreparationAfterStart));
  EXPECT_EQ(e->prepare_bowed_voices(), to_status(Error::PreparationAfterStart));
  EXPECT_EQ(e->prepare_percussion_voices(), to_status(Error::PreparationAfterStart));
  EXPECT_EQ(e->prepare_resonator_voices(), to_status(Error::PreparationAfterStart));
  // Already prepared: nothing to refuse.
  EXPECT_EQ(e->prepare_partial_voices(), status_success);
}

TEST(EnginePrepare, AnchorInitialFrame) {
  auto e = make_engine();
  // The limit is 2^53, the point up to which a double holds every integer exactly. 2^53 itself is
  // refused and 2^53 - 1 is accepted, so an accepted start frame converts to double without
  // rounding.
  EXPECT_EQ(e->anchor_initial_frame(std::uint64_t{1} << 53), to_status(Error::InvalidParameter));
  EXPECT_EQ(e->anchor_initial_frame((std::uint64_t{1} << 53) - 1), status_success);
  EXPECT_EQ(e->clock(), (std::uint64_t{1} << 53) - 1);

  // Even frame 0, where a fresh engine might seem to stand already, cannot be anchored once a slot
  // has been used.
  auto used = make_engine();
  ASSERT_TRUE(used->admit(1, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, modal_test::sine_profile(), std::nullopt, {}));
  EXPECT_EQ(used->anchor_initial_frame(0), to_status(Error::PreparationAfterStart));
  // An ended voice still counts: the slot has held a voice.
  used->voice_mut(0).state = VoiceState::Ended;
  EXPECT_EQ(used->anchor_initial_frame(0), to_status(Error::PreparationAfterStart));
}

// No voice is admitted here, so the number returned by land_followers() counts the events taken
// from the queue, not the voices they reach.
TEST(EnginePrepare, DamperQueueHoldsOneEventPerSlot) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  // Both filling the queue to its limit and emptying it must run without allocating, so the
  // storage has to exist once the resonator voices are prepared.
  VORN_EXPECT_NO_ALLOC({
    for (std::uint32_t id = 1; id <= topology::slots; ++id) EXPECT_TRUE(e->queue_damper(id, 0));
    EXPECT_EQ(e->land_followers(), topology::slots);
  });
  EXPECT_EQ(e->queued_dampers(), 0u);
  // A second complete fill shows that landing gave back all the room. The event after it is
  // refused with false, and the count that follows shows it was not stored in place of an older
  // one.
  for (std::uint32_t id = 1; id <= topology::slots; ++id) ASSERT_TRUE(e->queue_damper(id, 1));
  EXPECT_FALSE(e->queue_damper(999, 0));
  EXPECT_EQ(e->land_followers(), topology::slots);
}

TEST(WaveBank, BuildsFourTablesOrRefusesTheRate) {
  auto ok = WaveBank::create(vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(ok);
  // NaN compares false with every bound, so a rate check made only of "too low" and "too high"
  // comparisons would let it through.
  EXPECT_FALSE(WaveBank::create(vorn_base::ProcessSpec{std::numeric_limits<double>::quiet_NaN()}));
}

TEST(OrganKeys, InsertRules) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  organ_keys::Keys keys;
  // The first argument is refused at 0 and at 97, and the second at 0. These calls use valid
  // times, so Token can only come from the numbers.
  EXPECT_EQ(keys.insert(0, 1, 60, 0.0, 0.0).error(), organ_keys::Error::Token);
  EXPECT_EQ(keys.insert(97, 1, 60, 0.0, 0.0).error(), organ_keys::Error::Token);
  EXPECT_EQ(keys.insert(1, 0, 60, 0.0, 0.0).error(), organ_keys::Error::Token);
  // Times must be finite and not negative, and the fourth argument may not be smaller than the
  // fifth: 0.5 with 1.0 is refused, while the equal pair 1.0 and 1.0 is accepted below.
  EXPECT_EQ(keys.insert(1, 1, 60, inf, 0.0).error(), organ_keys::Error::Time);
  EXPECT_EQ(keys.insert(1, 1, 60, 0.0, -1.0).error(), organ_keys::Error::Time);
  EXPECT_EQ(keys.insert(1, 1, 60, 0.5, 1.0).error(), organ_keys::Error::Time);

  // The refused attempts above left slot 1 free. A successful insert carries a bool, true when the
  // key was not sounding before, so the result is compared with a value and not merely tested for
  // success.
  EXPECT_EQ(keys.insert(1, 1, 60, 1.0, 1.0), true);
  // A key starts out with an infinite end, which marks it as held until something gives it a
  // finite one.
  EXPECT_EQ(keys.entry(1).end, inf);
  // The same key held in another slot was already sounding.
  EXPECT_EQ(keys.insert(2, 1, 60, 2.0, 2.0), false);
  // Key 61 is new although key 60 is held, so the answer depends on the key and not on whether
  // anything sounds.
  EXPECT_EQ(keys.insert(3, 1, 61, 2.0, 2.0), true);
  // A held slot stays occupied.
  EXPECT_EQ(keys.insert(1, 2, 62, 3.0, 3.0).error(), organ_keys::Error::Occupied);
  EXPECT_EQ(organ_keys::debug_name(organ_keys::Error::Occupied), "Occupied");
}

}  // namespace
}  // namespace vorn_dsp

namespace vorn_dsp {
namespace {

TEST(EngineDrawbars, TrackOverrides) {
  auto e = make_engine();
  std::array<float, organ::drawbar_count> levels{};
  levels.fill(0.5f);
  // Overrides need the organ to be prepared first; the same arguments succeed further down.
  EXPECT_EQ(e->set_track_drawbars(0, levels), to_status(Error::NotPrepared));
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  // Repeating the preparation with the same empty burst succeeds, while supplying a burst
  // afterwards counts as a different preparation.
  EXPECT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  EXPECT_EQ(e->prepare_organ_with(thump()), to_status(Error::InvalidParameter));
  EXPECT_EQ(e->set_track_drawbars(6, levels), to_status(Error::InvalidParameter));
  // One bad level among good ones is enough to refuse the whole set. Negative values and NaN are
  // refused, but -0.0f passes because it compares equal to zero.
  auto bad = levels;
  bad[3] = -1.0f;
  EXPECT_EQ(e->set_track_drawbars(0, bad), to_status(Error::InvalidParameter));
  bad[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(e->set_track_drawbars(0, bad), to_status(Error::InvalidParameter));
  bad[3] = -0.0f;
  EXPECT_EQ(e->set_track_drawbars(2, bad), status_success);
  EXPECT_EQ(e->set_track_drawbars(1, levels), status_success);
  // Entry 22 is where the override of track 1 shows up. With no voice playing, the current levels
  // equal the new ones at once.
  EXPECT_TRUE(e->drawbars(22).active);
  EXPECT_EQ(e->drawbars(22).current[0], 0.5f);
  // Passing no levels removes the override: the entry goes inactive and its target returns to 1.0,
  // not to the last levels set.
  EXPECT_EQ(e->set_track_drawbars(1, std::nullopt), status_success);
  EXPECT_FALSE(e->drawbars(22).active);
  EXPECT_EQ(e->drawbars(22).target[0], 1.0f);
}

// A new override jumps unless the track's entry is already on and a live
// voice plays on the track; then it glides from where it was.
TEST(EngineDrawbars, TrackOverridesGlideOnlyUnderALiveVoiceOfTheTrack) {
  std::array<float, organ::drawbar_count> half{}, quarter{};
  half.fill(0.5f);
  quarter.fill(0.25f);
  const struct {
    const char* what;
    std::uint64_t voice_track;  // the track of the one voice, 1 is the override's
    bool ended;
    bool glides;
  } cases[] = {{"live voice on the track", 1, false, true},
               {"live voice on another track", 2, false, false},
               {"ended voice on the track", 1, true, false}};
  for (const auto& c : cases) {
    auto e = make_engine();
    ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
    // Routing has to be prepared before the admission below, because a live voice would make it
    // refuse.
    ASSERT_EQ(e->prepare_routing(3), status_success);
    ASSERT_TRUE(e->admit(1, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{c.voice_track}, 0, modal_test::sine_profile(),
                         std::nullopt, {}));
    if (c.ended) e->voice_mut(0).state = VoiceState::Ended;
    // The first override jumps even under a live voice: the entry was off.
    ASSERT_EQ(e->set_track_drawbars(1, half), status_success);
    EXPECT_EQ(e->drawbars(22).current, half) << c.what;
    ASSERT_EQ(e->set_track_drawbars(1, quarter), status_success);
    EXPECT_EQ(e->drawbars(22).target, quarter) << c.what;
    // Nothing is rendered between the two overrides, so a glide has not moved yet: current is
    // still 0.5 while target is already 0.25. In the other cases both are 0.25 straight away.
    EXPECT_EQ(e->drawbars(22).current, c.glides ? half : quarter) << c.what;
  }
}

}  // namespace
}  // namespace vorn_dsp

#include "test-support/src/engine/engine_family_support.h"

namespace vorn_dsp {
namespace {

namespace et = engine_test;

TEST(EnginePrepare, OrganDestinations) {
  auto e = make_engine();
  const organ_cabinet::Profile rotary = et::rotary();
  // Bus 27 is reported as a bad argument even though the organ is missing too, so the bus is
  // checked before the organ. With the valid bus 20 the missing organ is what gets reported.
  EXPECT_EQ(e->prepare_organ_destinations_with(2, rotary, 27), to_status(Error::InvalidParameter));
  EXPECT_EQ(e->prepare_organ_destinations_with(2, rotary, 20), to_status(Error::NotPrepared));
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  EXPECT_EQ(e->prepare_organ_destinations_with(0, rotary, 20), to_status(Error::InvalidParameter));
  // The refused calls must not leave partly built destinations behind.
  EXPECT_FALSE(e->destinations());
  ASSERT_EQ(e->prepare_organ_destinations_with(4, rotary, 20), status_success);
  ASSERT_NE(e->destinations(), nullptr);
  EXPECT_EQ(e->destinations()->destinations().size(), 4u);
  EXPECT_EQ(e->destinations_bus(), 20u);

  // Repeating with equal arguments succeeds even once running; anything else is refused.
  ASSERT_TRUE(e->admit(1, et::note(), vorn_base::TrackIndex{0}, 0, modal_test::sine_profile(), std::nullopt, {}));
  EXPECT_EQ(e->prepare_organ_destinations_with(4, rotary, 20), status_success);
  // The profile is compared by its contents, so a copy with a single changed field counts as
  // another argument.
  auto other = rotary;
  other.horn.width = 0.8f;
  // Each row changes exactly one of the count, the profile and the bus from the prepared 4, rotary
  // and 20, so a comparison that skipped one of them would fail its row.
  const struct {
    std::size_t count;
    const organ_cabinet::Profile* profile;
    std::uint64_t bus;
  } changed[] = {{3, &rotary, 20}, {4, &other, 20}, {4, &rotary, 19}};
  for (const auto& c : changed) {
    EXPECT_EQ(e->prepare_organ_destinations_with(c.count, *c.profile, c.bus), to_status(Error::PreparationAfterStart))
        << c.count << " " << c.bus;
  }

  // Even a valid first preparation of the destinations is too late once a voice is live.
  auto live = make_engine();
  ASSERT_EQ(live->prepare_organ_with(std::nullopt), status_success);
  ASSERT_TRUE(live->admit(1, et::note(), vorn_base::TrackIndex{0}, 0, modal_test::sine_profile(), std::nullopt, {}));
  EXPECT_EQ(live->prepare_organ_destinations_with(2, rotary, 20), to_status(Error::PreparationAfterStart));
}

TEST(EnginePrepare, RoutingMustCoverTheOrganDestinations) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  ASSERT_EQ(e->prepare_organ_destinations_with(4, et::rotary(), 20), status_success);
  // Four destinations need at least four routes, so three are refused. The count then stays at 1,
  // its value before any routing was prepared, which shows the refusal changed nothing.
  EXPECT_EQ(e->prepare_routing(3), to_status(Error::InvalidParameter));
  EXPECT_EQ(e->routes(), 1u);
  EXPECT_EQ(e->prepare_routing(4), status_success);
  EXPECT_EQ(e->routes(), 4u);
}

TEST(EnginePrepare, ResonatorVoicesBringFourOpenStringBanks) {
  auto e = make_engine();
  EXPECT_TRUE(e->open_strings().empty());
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  ASSERT_EQ(e->open_strings().size(), open_strings_banks);
  EXPECT_EQ(e->open_strings().size(), 4u);
  for (const open_strings::Bank& b : e->open_strings()) {
    EXPECT_EQ(b.rate(), 48000.0f);
    EXPECT_FALSE(b.assignment);
    EXPECT_EQ(b.count(), 0u);
  }
  // A bank serving a track makes the track routed.
  EXPECT_FALSE(e->has_routed_voice(3));
  // The two numbers differ on purpose: only the first, 3, names the track, so track 4 must stay
  // unrouted.
  e->open_strings()[2].assignment = open_strings::Assignment{3, 4};
  EXPECT_TRUE(e->has_routed_voice(3));
  EXPECT_FALSE(e->has_routed_voice(4));
  // Prepared already: nothing is replaced.
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  // The assignment written above would be lost if the second preparation had rebuilt the banks.
  EXPECT_TRUE(e->open_strings()[2].assignment);
}

// Throws on failure because the fatal gtest assertions cannot be used in a function that returns a
// value.
blocks::PreparedBurst seeded_burst(double rate, std::uint32_t seed = 9) {
  auto b = blocks::PreparedBurst::create(et::seeded(seed), {}, vorn_base::ProcessSpec{rate});
  if (!b) throw std::runtime_error("burst refused");
  return std::move(*b);
}

TEST(EngineBuses, RebindRefusalsGiveTheBurstBack) {
  auto e = make_engine();
  // Without a burst table only "no burst" can be bound.
  auto early = e->rebind_bus(5, seeded_burst(48000.0));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().error, Error::NotPrepared);
  // The burst is moved into rebind_bus(), so a refusal has to hand it back inside the error or the
  // caller would lose it.
  ASSERT_TRUE(early.error().burst);
  EXPECT_TRUE(e->rebind_bus(5, std::nullopt));

  // With these preparations done the answer is no longer NotPrepared, and each case below is
  // refused for its own bus or rate.
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  ASSERT_EQ(e->prepare_organ_destinations_with(1, et::rotary(), 20), status_success);
  const struct {
    const char* what;
    std::uint64_t bus;
    double rate;
    Error error;
  } cases[] = {{"bus 27", 27, 48000.0, Error::InvalidParameter},
               {"the destinations' bus", 20, 48000.0, Error::InvalidParameter},
               {"a 44.1 kHz burst", 5, 44100.0, Error::InvalidSampleRate}};
  for (const auto& c : cases) {
    auto r = e->rebind_bus(c.bus, seeded_burst(c.rate, 11));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().error, c.error) << c.what;
    ASSERT_TRUE(r.error().burst) << c.what;
    // Seed 11 identifies the burst, so this proves that the very burst passed in came back, not
    // just some burst.
    EXPECT_EQ(r.error().burst->burst, et::seeded(11)) << c.what;
  }
  EXPECT_EQ(e->bus_burst(5), nullptr);

  // A releasing voice still plays on its bus; an ended one does not.
  auto s = et::admit_organ(*e, 1, 5, std::nullopt);
  ASSERT_TRUE(s);
  // Release alone does not end the voice, so the bus remains in use and even unbinding is refused
  // until the state becomes Ended.
  e->voice_mut(*s).release_note(e->now(), e->now());
  ASSERT_FALSE(e->voice(*s).ended());
  EXPECT_EQ(e->rebind_bus(5, std::nullopt).error().error, Error::PreparationAfterStart);
  e->voice_mut(*s).state = VoiceState::Ended;
  EXPECT_TRUE(e->rebind_bus(5, std::nullopt));
}

TEST(EngineBuses, RebindResetsTheBusAndReturnsThePreviousBurst) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_strings(et::seeded(77)), status_success);
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  const auto strings = et::strings_profile(et::seeded(9));
  // The strings bank was prepared with seed 77, but a burst bound to the bus takes its place as
  // the reference. That is why a profile with seed 9 can be admitted on bus 2.
  ASSERT_TRUE(e->rebind_bus(2, seeded_burst(48000.0, 9)));
  ASSERT_NE(e->bus_burst(2), nullptr);
  EXPECT_EQ(e->bus_burst(2)->burst, et::seeded(9));
  auto s = et::admit_strings(*e, 1, 2, strings);
  ASSERT_TRUE(s);
  ASSERT_NE(e->bus_scope(2), nullptr);
  // The drawbar entry is moved away from its defaults by hand so that the reset done by
  // rebind_bus() can be seen.
  BusDrawbars& d = *e->drawbars_mut(2);
  d.active = true;
  d.target.fill(0.25f);
  e->voice_mut(*s).state = VoiceState::Ended;

  auto old = e->rebind_bus(2, std::nullopt);
  ASSERT_TRUE(old);
  // Two layers are checked: the outer result says the rebind succeeded, and the inner optional
  // says that a burst had been bound before.
  ASSERT_TRUE(*old);
  EXPECT_EQ((*old)->burst, et::seeded(9));
  EXPECT_EQ(e->bus_burst(2), nullptr);
  EXPECT_EQ(e->bus_scope(2), nullptr);
  EXPECT_FALSE(e->drawbars(2).active);
  EXPECT_EQ(e->drawbars(2).target[0], 1.0f);
  // Now the strings bank's thump is the bus's reference again.
  EXPECT_EQ(et::admit_strings(*e, 2, 2, strings).error(), Error::NotPrepared);
  EXPECT_TRUE(et::admit_strings(*e, 3, 2, et::strings_profile(et::seeded(77))));
}

}  // namespace
}  // namespace vorn_dsp

namespace vorn_dsp {
namespace {

TEST(EngineDampers, EventsLandOnTheLeadersFollowersOnly) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  const ResonatorFamily family{0.4f, 0.2f};
  for (std::uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(e->admit(id, et::note(), vorn_base::TrackIndex{0}, 0, modal_test::sine_profile(), std::nullopt, family));
  }
  ASSERT_TRUE(e->voice(0).resonator);
  // Slots 1 and 2 follow voice 1; slot 0 follows nobody.
  e->voice_mut(1).resonator->damper_owner = 1;
  e->voice_mut(2).resonator->damper_owner = 1;
  e->voice_mut(2).state = VoiceState::Ended;  // ended followers still land

  // Voice id 0 names no leader: nothing may land on voices without one.
  ASSERT_TRUE(e->queue_damper(0, 1));
  ASSERT_TRUE(e->queue_damper(1, 0));
  // The count is of events: the one for id 0 is counted though it reaches nobody, and the one for
  // id 1 is counted once though it lands on slots 1 and 2.
  VORN_EXPECT_NO_ALLOC(EXPECT_EQ(e->land_followers(), 2u));
  EXPECT_FALSE(e->voice(0).resonator->landed);
  EXPECT_FALSE(e->voice(0).resonator->absorbed);
  for (std::size_t s : {1u, 2u}) {
    EXPECT_TRUE(e->voice(s).resonator->landed) << s;
    EXPECT_TRUE(e->voice(s).resonator->pending) << s;
  }

  // A second release changes nothing; a cut absorbs.
  e->voice_mut(1).resonator->pending = false;
  ASSERT_TRUE(e->queue_damper(1, 0));
  EXPECT_EQ(e->land_followers(), 1u);
  EXPECT_FALSE(e->voice(1).resonator->pending);
  // The second argument selects the kind of event: 0 is a release and 1 is a cut, which takes
  // effect even on a voice whose damper has already landed.
  ASSERT_TRUE(e->queue_damper(1, 1));
  EXPECT_EQ(e->land_followers(), 1u);
  EXPECT_TRUE(e->voice(1).resonator->absorbed);
  EXPECT_EQ(e->voice(1).resonator->kind, 1u);
  EXPECT_FALSE(e->voice(0).resonator->absorbed);
}

}  // namespace
}  // namespace vorn_dsp

namespace vorn_dsp {
namespace {

TEST(WaveBank, EachTableIsItsOwnWaveform) {
  // The lowest and highest rates the engine accepts are tried along with a common one.
  for (double rate : {8000.0, 48000.0, 384000.0}) {
    auto bank = WaveBank::create(vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(bank) << rate;
    for (auto w : {waveform::Waveform::Sine, waveform::Waveform::Square, waveform::Waveform::Saw,
                   waveform::Waveform::Triangle}) {
      auto alone = waveform::WaveTable::create(w, vorn_base::ProcessSpec{rate});
      ASSERT_TRUE(alone);
      const auto got = bank->table(w).samples();
      const auto want = alone->samples();
      // The sizes must match before std::equal runs, since it reads as many samples from the
      // second range as the first one holds.
      ASSERT_EQ(got.size(), want.size()) << rate;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
          << "waveform " << static_cast<int>(w) << " at " << rate;
    }
  }
}

}  // namespace
}  // namespace vorn_dsp

#include "base/src/frame_of.h"
#include "dsp/engine/tests/engine_render_support.h"
#include "test-support/src/engine/engine_start_support.h"

namespace vorn_dsp {
namespace {

// The loudest frame of voice 1 in each window of `window` frames from the
// engine's clock on, with the pedal pressed before frame `press` when given.
std::vector<float> voice_peaks(InstrumentEngine& e, std::uint64_t frames, std::uint64_t window,
                               std::optional<std::uint64_t> press) {
  // There is room for two sink frames per engine frame. The sink never grows; once full it drops
  // frames and sets overflowed.
  render_test::RecordingSink sink(2 * frames);
  const std::uint64_t start = e.clock();
  for (std::uint64_t n = 0; n < frames; ++n) {
    if (press && n == *press) e.set_sustain(true);
    // The sink stamps single frames with this clock, so it has to be set before each render call.
    sink.clock = e.clock();
    if (!e.render_routed_voices(sink)) throw std::runtime_error("render refused");
  }
  // The division rounds up so that a partial last window gets its own entry: 100 frames in windows
  // of 30 give 4. Windows in which voice 1 delivers nothing keep 0, so an ended voice reads as
  // silence.
  std::vector<float> peaks((frames + window - 1) / window, 0.0f);
  for (const auto& f : sink.frames) {
    if (f.kind != SourceKind::Voice || f.voice != 1) continue;
    // Subtracting the start lets a later call on the same engine begin at index 0 again. With
    // start 9600 and window 2400, clock 12000 falls in entry 1.
    float& p = peaks[(f.clock - start) / window];
    p = std::max({p, std::fabs(f.frame.left), std::fabs(f.frame.right)});
  }
  return peaks;
}

// The pedal pressed while a released tine voice fades catches it: the voice
// rings on well past the end its key-up gave it.
TEST(EngineSustain, PedalAfterKeyUpLetsAReleasedTineRingOn) {
  for (double rate : {8000.0, 48000.0, 96000.0}) {
    const std::uint64_t window = vorn_base::frame_of(0.05, rate);
    // Each run builds a fresh engine and releases the same note, so the pedal press is the only
    // difference between the two results.
    const auto play = [&](std::optional<std::uint64_t> press) {
      auto e = start_test::tine_engine(rate);
      EXPECT_EQ(vorn_dsp::to_status(e->start_tine(1, start_test::note(60), start_test::tine(), vorn_base::TrackIndex{0}, 0)), status_success);
      steer::ReleaseVoice up{1, 0.05};
      EXPECT_EQ(e->command(up), status_success);
      return voice_peaks(*e, 16 * window, window, press);
    };
    const std::vector<float> free = play(std::nullopt);
    // The press comes two windows in, at 0.1 s, while the released voice is still fading.
    const std::vector<float> caught = play(2 * window);
    // 0.5 s to 0.55 s: well after the plain release has ended.
    EXPECT_LT(free[10], 1e-6f) << rate << " Hz: without the pedal the voice has ended";
    EXPECT_GT(caught[10], 1e-3f) << rate << " Hz: the pedal should hold the ring, got " << caught[10];
  }
}

// The pedal's down edge lifts a landed resonator damper again, so the key
// rings on at its string decay; pressing it while already down, or on an
// absorbed voice, lifts nothing.
TEST(EngineSustain, PedalDownLiftsLandedResonatorDampers) {
  // One key whose strings a felt damper stops within a few tenths of a second.
  resonator_piano::Key key = voice_fixture::middle_c();
  key.damper.damped = true;
  key.damper.partial_rates = {25.0f, 25.0f, 25.0f};
  key.damper.landing_s = 0.01f;
  auto made = resonator_piano::Tables::make({key}, 0.5f);
  ASSERT_TRUE(made);
  const resonator_piano::Tables& tables = *made;
  const std::uint64_t window = 2400;  // 50 ms at 48 kHz
  enum class Pedal { Up, Down, DownTwice, Absorbed };
  // Returns 16 windows of peaks, 4 from before the pedal action and 12 from after it, and reports
  // through landed_after whether the damper is still marked as landed.
  const auto play = [&](Pedal pedal, bool& landed_after) {
    auto e = start_test::engine();
    EXPECT_EQ(e->prepare_resonator_voices(), status_success);
    EXPECT_EQ(vorn_dsp::to_status(e->start_resonator(1, start_test::note(60.0), resonator_voice::ResonatorProfile{}, tables, vorn_base::TrackIndex{0}, 0)),
              status_success);
    steer::ReleaseVoice up{1, 0.05};
    EXPECT_EQ(e->command(up), status_success);
    std::vector<float> peaks = voice_peaks(*e, 4 * window, window, std::nullopt);
    ResonatorPart& part = *e->voice_mut(0).resonator;
    EXPECT_TRUE(part.landed) << "the damper should have landed by 0.2 s";
    if (pedal == Pedal::DownTwice) {
      e->set_sustain(true);
      part.landed = true;  // as if it landed again while the pedal stayed down
    }
    if (pedal == Pedal::Absorbed) part.absorbed = true;
    if (pedal != Pedal::Up) e->set_sustain(true);
    // Read before any further frame is rendered, so the mark must be cleared by set_sustain()
    // itself.
    landed_after = part.landed;
    const std::vector<float> later = voice_peaks(*e, 12 * window, window, std::nullopt);
    peaks.insert(peaks.end(), later.begin(), later.end());
    return peaks;
  };
  bool landed = false;
  const std::vector<float> damped = play(Pedal::Up, landed);
  EXPECT_TRUE(landed);
  const std::vector<float> lifted = play(Pedal::Down, landed);
  EXPECT_FALSE(landed) << "the landed mark is cleared";
  play(Pedal::DownTwice, landed);
  EXPECT_TRUE(landed) << "only the down edge lifts";
  play(Pedal::Absorbed, landed);
  EXPECT_TRUE(landed) << "an absorbed voice is not lifted";
  // 0.6 s to 0.65 s: the damped string has died away, the lifted one rings.
  EXPECT_GT(lifted[12], 100.0f * damped[12]) << "lifted " << lifted[12] << " against damped " << damped[12];
  EXPECT_GT(lifted[12], 1e-3f) << lifted[12];
}

}  // namespace
}  // namespace vorn_dsp
