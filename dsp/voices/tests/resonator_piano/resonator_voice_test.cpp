/*
 * Tests the layer that holds voices in a pool and starts, merges and damps them by slot. Profiles
 * are checked against their limits and made into a Chain, which is handed to start along with the
 * tables and a key. Later tests read the slots back to see what they cost, whether two may be
 * merged and which events a State records when the damper falls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "dsp/voices/src/resonator_piano/engaged.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace rp = vorn_dsp::resonator_piano;
namespace rv = vorn_dsp::resonator_voice;

namespace {

constexpr double rate = 48000.0;

rv::Pool pool(std::size_t n = 4) {
  auto p = rv::Pool::make(n, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

}  // namespace

// The cast relies on the library's layout of an optional frame.
TEST(ResonatorVoice, EngagedFrameIsTheLibrarysOptional) {
  const vorn_base::Frame f{-0.25f, 3.5f};
  // The flag alone decides whether the optional holds a value. An all-zero frame still counts as
  // present, which the last check pins down.
  const std::optional<vorn_base::Frame> some = rp::engaged(true, f);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, f);
  EXPECT_FALSE(rp::engaged(false, f).has_value());
  EXPECT_EQ(rp::engaged(true, {}), std::optional<vorn_base::Frame>(vorn_base::Frame{}));
}

TEST(ResonatorVoice, ProfileValidity) {
  struct Case { const char* name; std::function<void(rv::ResonatorProfile&)> edit; bool ok; };
  // Limits are inclusive, so centre 500 passes and 500.1 does not. -0.0 equals 0 and passes a
  // lower bound of 0. 1e300 is finite as a double but would overflow a float, so it is refused.
  const Case cases[] = {
      {"defaults", [](auto&) {}, true},
      {"centre 500", [](auto& p) { p.centre = 500.0; }, true},
      {"centre 500.1", [](auto& p) { p.centre = 500.1; }, false},
      {"sympathy -0", [](auto& p) { p.sympathy = -0.0; }, true},
      {"sympathy -0.1", [](auto& p) { p.sympathy = -0.1; }, false},
      {"hardness -3", [](auto& p) { p.hardness = -3.0; }, true},
      {"hardness beyond float", [](auto& p) { p.hardness = 1e300; }, false},
      {"attack 0", [](auto& p) { p.attack = 0.0; }, false},
      {"lift 1", [](auto& p) { p.lift = 1.0; }, true},
      {"velocity 1.01", [](auto& p) { p.velocity = 1.01; }, false},
      {"lowpass Q 0", [](auto& p) { p.lowpass = rv::Lowpass{1000.0, 0.0}; }, false},
      {"low shelf", [](auto& p) { p.low_shelf = rv::LowShelf{200.0, 0.7, -3.0}; }, true},
  };
  for (const auto& c : cases) {
    rv::ResonatorProfile p;
    c.edit(p);
    EXPECT_EQ(p.valid(), c.ok) << c.name;
  }
}

TEST(ResonatorVoice, KeyOfANote) {
  // Notes round to the nearest key, halves away from zero, and the range is checked after
  // rounding: 127.5 becomes 128 and -0.5 becomes -1, and both give no key.
  EXPECT_EQ(rv::ResonatorProfile::key(60.5), 61);
  EXPECT_EQ(rv::ResonatorProfile::key(-0.5), std::nullopt);
  EXPECT_EQ(rv::ResonatorProfile::key(127.4), 127);
  EXPECT_EQ(rv::ResonatorProfile::key(127.5), std::nullopt);
  EXPECT_EQ(rv::ResonatorProfile::key(std::nan("")), std::nullopt);
}

TEST(ResonatorVoice, StartCostAndSilence) {
  const auto t = vorn_dsp::voice_fixture::middle_c_tables(true);
  rv::Pool p = pool();
  // An idle slot has a cost of its own; the 8 units of the started voice add just 1 to it.
  EXPECT_EQ(p.slot(0).render_cost(), 2);  // silent
  EXPECT_FALSE(p.is_active(0));
  rv::Chain chain;
  EXPECT_TRUE(p.start(0, t, 60, 7u, 0.5f, 0.0f, 0.0f, 0.0f, chain));
  EXPECT_TRUE(p.is_active(0));
  // 3 modes + knock (1 mode, 1 band × 4) = 8 → 1 + 2.
  EXPECT_EQ(p.slot(0).render_cost(), 3);
  // The slot is still sounding here. A start without a key returns false and also silences what
  // was playing.
  EXPECT_FALSE(p.start(0, t, std::nullopt, 7u, 0.5f, 0.0f, 0.0f, 0.0f, chain));
  EXPECT_FALSE(p.slot(0).voice->active());

  const auto big = vorn_dsp::voice_fixture::middle_c_tables(true, 96);
  rp::Key k = big.keys()[0];
  (void)k;
  // Slot 1 has not been started, so this threshold comes from the pool's own set-up.
  EXPECT_EQ(p.slot(1).voice->cull_threshold(), 1e-11f);
}

TEST(ResonatorVoice, CostOf320Modes) {
  std::vector<rp::Key> keys(1);
  // Tables look a key up by its midi number, so it must match the 40 passed to start.
  keys[0].midi = 40;
  for (int i = 0; i < 96; ++i) {
    rp::Partial part;
    part.hz = 50.0f + 10.0f * static_cast<float>(i);
    part.strings = {{0.0f, 3.0f, 1.0f, 0.0f}, {0.1f, 3.0f, 1.0f, 0.0f}, {0.2f, 3.0f, 1.0f, 0.0f}};
    keys[0].partials.push_back(part);
  }
  for (int i = 0; i < 40; ++i) {
    rp::Partial body;
    body.hz = 100.0f + static_cast<float>(i);
    body.strings = {{0.0f, 1.0f, 1.0f, 0.0f}};
    keys[0].body.push_back(body);
  }
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  ASSERT_TRUE(t.has_value());
  rv::Pool p = pool(1);
  ASSERT_TRUE(p.start(0, *t, 40, 1u, 0.5f, 0.0f, 0.0f, 0.0f, {}));
  EXPECT_EQ(p.slot(0).voice->mode_count(), 320u);
  EXPECT_EQ(p.slot(0).render_cost(), 42);
}

TEST(ResonatorVoice, AbsorbRules) {
  const auto t = vorn_dsp::voice_fixture::middle_c_tables(true);
  rv::Pool p = pool();
  rv::ResonatorProfile a, b;
  // The two profiles differ only in cutoff, which is enough to keep their voices from being
  // merged: one chain could not filter both.
  a.lowpass = rv::Lowpass{4000.0, 0.7};
  b.lowpass = rv::Lowpass{5000.0, 0.7};
  const auto ca = rv::Chain::make(a, vorn_base::ProcessSpec{rate}), cb = rv::Chain::make(b, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(ca && cb);
  p.start(0, t, 60, 1u, 0.5f, 0.0f, 0.0f, 0.0f, *ca);
  p.start(1, t, 60, 1u, 0.5f, 0.0f, 0.0f, 0.0f, *cb);
  p.start(2, t, 60, 1u, 0.5f, 0.0f, 0.0f, 0.0f, *ca);
  // Refused only because of timing: the same pair merges below, once a block of 64 frames has
  // carried the voices past their onset.
  EXPECT_FALSE(p.absorb(0, 2, 0.5f));  // the into voice has not finished its onset
  float l[64], r[64];
  for (std::size_t i : {0u, 1u, 2u}) p.slot(i).voice->next_frames(l, 64, r, 64);
  // A voice cannot absorb itself, or it would be emptied by its own merge.
  EXPECT_FALSE(p.absorb(0, 0, 1.0f));
  EXPECT_FALSE(p.absorb(0, 1, 1.0f));  // different low-pass
  EXPECT_TRUE(p.absorb(0, 2, 0.5f));
  EXPECT_FALSE(p.slot(2).voice->active());
  // Merges refused by the rules are normal and leave the fault count alone; only the index beyond
  // the pool's 4 slots raises it.
  EXPECT_EQ(p.faults(), 0u);
  EXPECT_FALSE(p.absorb(0, 99, 1.0f));  // beyond the pool: ignored and counted
  EXPECT_EQ(p.faults(), 1u);
}

TEST(ResonatorVoice, DamperEvents) {
  const auto t = vorn_dsp::voice_fixture::middle_c_tables(true);
  rv::Pool p = pool();
  p.start(0, t, 60, 1u, 0.5f, 0.0f, 0.0f, 0.0f, {});
  rv::State s;
  // With the state already released, a plain key-up must not raise a second release event. The
  // call with true still stops the voice at once and sets both stop flags.
  s.released = true;
  VORN_EXPECT_NO_ALLOC({
    s.apply_damper(p.slot(0), false);
    EXPECT_FALSE(s.release_event);  // already released: nothing
    s.apply_damper(p.slot(0), true);
  });
  EXPECT_TRUE(s.stopped && s.stop_event);
  EXPECT_FALSE(p.slot(0).voice->active());

  p.start(1, t, 60, 1u, 0.5f, 0.0f, 0.0f, 0.0f, {});
  rv::State f;
  // Read before the damper acts, because the release changes the radius without a frame being
  // rendered. A smaller radius means a faster decay.
  const float free = p.slot(1).voice->current_radius(0);
  f.apply_damper(p.slot(1), false);
  EXPECT_TRUE(f.released && f.release_event);
  // A key without damper data gets the plain damper's T60 (0.3 s by default).
  EXPECT_LT(p.slot(1).voice->current_radius(0), free);
}
