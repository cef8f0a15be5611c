/*
 * Checks the piano sample cache by playing the host's part: a key is requested, begun with a
 * token, planned with its byte size and committed, after which its sample is resident. Eviction
 * takes a sample out of the live set, but its bytes stay in the total until it is unpinned, marked
 * as retiring and returned. The tests drive these steps in and out of order, at the count and byte
 * limits and after close, and read the outcome from states, queues, snapshots and error codes.
 * Each test builds its own Cache, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio-assets/src/cache.h"

namespace {

using namespace vorn_audio_assets::cache;

constexpr std::uint64_t MiB = 1024 * 1024;

// Four consecutive indices share a root and step through the layers: index 5 gives root 21 + 1 * 3
// = 24 with layer 7, and index 119 gives root 108 with layer 15. Index 120 would give root 111,
// which the cache refuses.
Key key_of(std::size_t index) {
  // The inverse of key_index, so tests can walk all 120 keys.
  constexpr std::uint8_t layers[] = {3, 7, 11, 15};
  return Key{static_cast<std::uint8_t>(21 + (index / 4) * 3), layers[index % 4]};
}

// Drives a key from Absent to Resident through the host's calling order.
SampleToken load(Cache& c, Key k, std::uint16_t slot, std::uint64_t bytes, std::uint32_t generation = 1) {
  // The generation defaults to 1 and a slot takes only rising generations, so a test that loads
  // several keys into one cache must pass a new slot each time.
  const SampleToken t{generation, slot};
  // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
  // function that returns a token.
  EXPECT_TRUE(c.request(k).has_value());
  EXPECT_TRUE(c.begin(k, t).has_value()) << k;
  auto p = c.plan(t, bytes);
  EXPECT_TRUE(p.has_value());
  // The helper suits only samples that fit at once. Where the total limit holds the install back,
  // a test has to run the steps itself.
  EXPECT_TRUE(p->install);
  EXPECT_TRUE(c.commit(*p).has_value());
  return t;
}

TEST(PianoCache, KeysAndFileNames) {
  Cache c;
  struct Case { int root, layer; bool piano; const char* file; };
  // The refused keys each break one rule: 22 is not a multiple of 3 above 21, 111 is on the step
  // but past 108, 5 is not a layer, and 0 lies below the lowest root.
  const Case cases[] = {
      {21, 3, true, "A0v3.flac"},    {108, 15, true, "C8v15.flac"}, {60, 7, true, "C4v7.flac"},
      {63, 11, true, "Eb4v11.flac"}, {66, 3, true, "Gb4v3.flac"},   {22, 3, false, nullptr},
      {111, 3, false, nullptr},      {60, 5, false, nullptr},       {0, 3, false, nullptr},
  };
  for (const auto& cs : cases) {
    const Key k{static_cast<std::uint8_t>(cs.root), static_cast<std::uint8_t>(cs.layer)};
    auto r = c.request(k);
    // A valid key that is not resident still gives a value, an empty optional; only a bad key
    // gives an error.
    EXPECT_EQ(r.has_value(), cs.piano) << k;
    if (!cs.piano) {
      EXPECT_EQ(r.error(), Error::Invalid) << k;
    }
    EXPECT_EQ(file_name(k), cs.piano ? std::optional<std::string>(cs.file) : std::nullopt) << k;
  }
  for (std::size_t i = 0; i < key_count; ++i) EXPECT_EQ(key_index(key_of(i)), i);
  EXPECT_EQ(message(Error::StalePlan), "Piano cache: StalePlan");
  EXPECT_EQ(message(Error::NotCurrent), "Piano cache: NotCurrent");
}

TEST(PianoCache, RequestQueueOrder) {
  Cache c;
  const Key a{21, 3}, b{24, 3}, d{27, 3};
  EXPECT_EQ(c.request(a), std::nullopt);
  EXPECT_EQ(c.request(b), std::nullopt);
  EXPECT_EQ(c.request(a), std::nullopt);  // already requested: not queued twice
  EXPECT_EQ(c.request(d), std::nullopt);
  EXPECT_EQ(c.requests(), (std::deque<Key>{a, b, d}));
  // An urgent request moves a key that is already queued to the front instead of adding a second
  // entry.
  EXPECT_EQ(c.request_urgent(d), std::nullopt);
  EXPECT_EQ(c.requests(), (std::deque<Key>{d, a, b}));
  EXPECT_EQ(c.state(d), KeyState::Requested);

  // Beginning a load takes the key out of the queue; further requests of a
  // loading key change nothing.
  ASSERT_TRUE(c.begin(a, {1, 1}));
  EXPECT_EQ(c.requests(), (std::deque<Key>{d, b}));
  EXPECT_EQ(c.request_urgent(a), std::nullopt);
  EXPECT_EQ(c.requests(), (std::deque<Key>{d, b}));
  EXPECT_EQ(c.state(a), KeyState::Loading);
}

TEST(PianoCache, BeginRefusals) {
  Cache c;
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(c.request(key_of(i)));
  // Four loads may be in progress at once, so keys 0 to 3 use up the allowance and the fifth begin
  // fails although its key is queued and its slot is new.
  for (std::uint16_t s = 1; s <= 4; ++s) ASSERT_TRUE(c.begin(key_of(s - 1), {1, s}));
  EXPECT_EQ(c.begin(key_of(4), {1, 5}).error(), Error::Capacity);
  // The key is checked before the load count: with four loads running, a bad key still reports
  // Invalid and not Capacity.
  EXPECT_EQ(c.begin(Key{22, 3}, {1, 5}).error(), Error::Invalid);

  Cache d;
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(d.request(key_of(i)));
  ASSERT_TRUE(d.begin(key_of(0), {5, 9}));
  // A failed load gives up its key, which must be requested again, but the slot remembers
  // generation 5. The first refused case below depends on that.
  ASSERT_TRUE(d.fail({5, 9}));
  ASSERT_TRUE(d.request(key_of(0)));
  struct Case { Key key; SampleToken token; };
  const Case refused[] = {
      {key_of(0), {5, 9}},      // generation not above the slot's last
      {key_of(0), {6, 0}},      // slot 0
      {key_of(0), {6, 257}},    // slot above 256
      {key_of(0), {0, 10}},     // generation 0
      {key_of(20), {6, 10}},    // key not requested
  };
  for (const auto& cs : refused) {
    EXPECT_EQ(d.begin(cs.key, cs.token).error(), Error::NotCurrent) << cs.token.generation << "/" << cs.token.slot;
  }
  // Generation 6 is the first one above the slot's last, so this begin also shows that the
  // refusals above left the key queued and the slot free.
  ASSERT_TRUE(d.begin(key_of(0), {6, 9}));
  EXPECT_EQ(d.begin(key_of(1), {6, 9}).error(), Error::NotCurrent);  // token already loading
  EXPECT_EQ(d.begin(key_of(1), {7, 9}).error(), Error::NotCurrent);  // slot busy with a load
  EXPECT_EQ(d.snapshot().loads_in_progress, 1u);

  d.close();
  EXPECT_EQ(d.begin(key_of(1), {1, 1}).error(), Error::Stopped);
  EXPECT_EQ(d.request(key_of(1)).error(), Error::Stopped);
  EXPECT_EQ(d.state(key_of(0)), KeyState::Loading);  // loads in progress survive close
  // Failing a load returns the key it was for and ends it, so a second failure with the same token
  // finds nothing.
  EXPECT_EQ(d.fail({6, 9}), key_of(0));
  EXPECT_EQ(d.fail({6, 9}).error(), Error::NotCurrent);
}

TEST(PianoCache, LeastRecentlyUsedEviction) {
  Cache c;
  std::vector<SampleToken> tokens;
  // 64 samples of 1 MiB reach the limit on the number of live samples while staying far below the
  // 192 MiB byte limit, so the next eviction is due to the count alone.
  for (std::uint16_t i = 0; i < 64; ++i) tokens.push_back(load(c, key_of(i), static_cast<std::uint16_t>(i + 1), MiB));
  EXPECT_EQ(c.snapshot().live_resources, 64u);

  // Requesting the oldest makes it the most recently used; peek and hold do not.
  EXPECT_EQ(c.request(key_of(0)), tokens[0]);
  EXPECT_EQ(c.peek(key_of(1)), tokens[1]);
  ASSERT_TRUE(c.hold(tokens[1]));

  ASSERT_TRUE(c.request(key_of(64)));
  const SampleToken fresh{1, 65};
  ASSERT_TRUE(c.begin(key_of(64), fresh));
  auto p = c.plan(fresh, MiB);
  ASSERT_TRUE(p);
  // The use order is now 1, 2, ..., 63, 0. Had peek or hold counted as use, the victim would be
  // sample 2.
  EXPECT_EQ(p->evictions, std::vector<SampleToken>{tokens[1]});  // pinned samples may be evicted
  EXPECT_TRUE(p->install);
  EXPECT_EQ(p->key, key_of(64));
  ASSERT_TRUE(c.commit(*p));
  EXPECT_EQ(c.state(key_of(1)), KeyState::Absent);
  EXPECT_EQ(c.state(key_of(64)), KeyState::Resident);
  EXPECT_EQ(c.order().back(), fresh);
  // The new sample replaces the evicted one in the live figures (64 and 64 MiB), while the overall
  // figures grow to 65 and 65 MiB because the evicted bytes are still out. The last 1 is the pin
  // on the evicted sample.
  EXPECT_EQ(c.snapshot(), (CacheSnapshot{64, 64 * MiB, 65, 65 * MiB, 0, 0, 1}));

  // The evicted sample stays pinned: not a retire candidate until released.
  EXPECT_TRUE(c.retire_candidates().empty());
  EXPECT_EQ(c.mark_retiring(tokens[1]).error(), Error::NotCurrent);
  // From here the sample must go through release, mark_retiring and returned in that order; the
  // calls in between show that each early or repeated step is refused.
  ASSERT_TRUE(c.release(tokens[1]));
  EXPECT_EQ(c.release(tokens[1]).error(), Error::NotCurrent);
  EXPECT_EQ(c.retire_candidates(), std::vector<SampleToken>{tokens[1]});
  EXPECT_EQ(c.returned(tokens[1]).error(), Error::NotCurrent);  // not retiring yet
  ASSERT_TRUE(c.mark_retiring(tokens[1]));
  // Once retiring, a sample can no longer be pinned, so nothing can take hold of it while it is on
  // its way back.
  EXPECT_EQ(c.hold(tokens[1]).error(), Error::NotCurrent);
  EXPECT_TRUE(c.retire_candidates().empty());
  ASSERT_TRUE(c.returned(tokens[1]));
  EXPECT_EQ(c.snapshot().resources, 64u);
}

TEST(PianoCache, LiveByteBoundary) {
  Cache c;
  ASSERT_TRUE(c.request(key_of(0)));
  ASSERT_TRUE(c.begin(key_of(0), {1, 1}));
  EXPECT_EQ(c.plan({1, 1}, 0).error(), Error::Capacity);
  // The limit is inclusive: exactly 192 MiB is planned and installed below, and one byte more
  // could never fit, even with the rest evicted.
  EXPECT_EQ(c.plan({1, 1}, 192 * MiB + 1).error(), Error::Capacity);
  EXPECT_EQ(c.plan({2, 1}, MiB).error(), Error::NotCurrent);
  auto whole = c.plan({1, 1}, 192 * MiB);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->install);
  EXPECT_TRUE(whole->evictions.empty());
  ASSERT_TRUE(c.commit(*whole));
  EXPECT_EQ(c.plan({1, 1}, MiB).error(), Error::NotCurrent);  // already a resource

  // One more byte of live data evicts the full-size sample.
  ASSERT_TRUE(c.request(key_of(1)));
  ASSERT_TRUE(c.begin(key_of(1), {1, 2}));
  // 192 MiB + 1 byte exceeds the live limit by a single byte, but the total is still low enough to
  // install before the evicted sample returns.
  auto next = c.plan({1, 2}, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->evictions, (std::vector<SampleToken>{SampleToken{1, 1}}));
  EXPECT_TRUE(next->install);
}

TEST(PianoCache, TotalLimitHoldsInstallUntilReturns) {
  Cache c;
  // Three 180 MiB samples, each evicting the one before: 540 MiB is held by the
  // renderer until the evicted ones come back.
  std::vector<SampleToken> t;
  for (std::uint16_t i = 0; i < 2; ++i) t.push_back(load(c, key_of(i), static_cast<std::uint16_t>(i + 1), 180 * MiB));
  EXPECT_EQ(c.snapshot().live_resources, 1u);
  EXPECT_EQ(c.snapshot().total_bytes, 360 * MiB);
  ASSERT_TRUE(c.hold(t[0]));  // a pinned evicted sample frees nothing when returned

  ASSERT_TRUE(c.request(key_of(2)));
  ASSERT_TRUE(c.begin(key_of(2), {1, 3}));
  auto p = c.plan({1, 3}, 180 * MiB);
  ASSERT_TRUE(p);
  // Evicting t[1] makes room in the live set, yet 360 MiB held plus 180 MiB new is 540 MiB, above
  // the total limit.
  EXPECT_FALSE(p->install);
  EXPECT_EQ(p->evictions, std::vector<SampleToken>{t[1]});
  // Committing a plan without install still carries out its evictions; the key just stays in
  // Loading so that it can be planned again.
  ASSERT_TRUE(c.commit(*p));
  EXPECT_EQ(c.state(key_of(2)), KeyState::Loading);
  EXPECT_EQ(c.state(key_of(1)), KeyState::Absent);
  EXPECT_EQ(c.snapshot().live_resources, 0u);

  // Still above the total limit: nothing more to evict, still no install.
  auto again = c.plan({1, 3}, 180 * MiB);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->install);
  EXPECT_TRUE(again->evictions.empty());

  // Once the unpinned one is returned the sample fits.
  EXPECT_EQ(c.retire_candidates(), std::vector<SampleToken>{t[1]});
  ASSERT_TRUE(c.mark_retiring(t[1]));
  ASSERT_TRUE(c.returned(t[1]));
  // With t[1] back, the pinned 180 MiB plus the new 180 MiB make 360 MiB, which fits.
  auto ready = c.plan({1, 3}, 180 * MiB);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->install);
  ASSERT_TRUE(c.commit(*ready));
  EXPECT_EQ(c.state(key_of(2)), KeyState::Resident);
}

TEST(PianoCache, TotalLimitCountsOnlyUnpinnedReturns) {
  // Live: a, b (10 MiB each); evicted and still with the renderer: 360 MiB.
  // A new 142 MiB sample would bring the total to 522 MiB.
  for (bool pinned : {false, true}) {
    Cache c;
    load(c, key_of(0), 1, 180 * MiB);
    load(c, key_of(1), 2, 180 * MiB);
    const SampleToken a = load(c, key_of(2), 3, 10 * MiB);
    const SampleToken b = load(c, key_of(3), 4, 10 * MiB);
    ASSERT_EQ(c.snapshot().live_resources, 2u);
    ASSERT_EQ(c.snapshot().total_bytes, 380 * MiB);
    if (pinned) {
      ASSERT_TRUE(c.hold(a));
    }
    ASSERT_TRUE(c.request(key_of(4)));
    ASSERT_TRUE(c.begin(key_of(4), {1, 5}));
    // Live data would be 20 + 142 = 162 MiB, within its limit, so only the total forces evictions.
    // Dropping a's 10 MiB turns 522 into 512 MiB, which is enough. If a is pinned its bytes do not
    // count as coming back, so b has to go as well.
    auto p = c.plan({1, 5}, 142 * MiB);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->install);
    const std::vector<SampleToken> expected = pinned ? std::vector<SampleToken>{a, b} : std::vector<SampleToken>{a};
    EXPECT_EQ(p->evictions, expected) << "pinned " << pinned;
  }
}

TEST(PianoCache, StalePlanChangesNothing) {
  Cache c;
  std::vector<SampleToken> t;
  for (std::uint16_t i = 0; i < 64; ++i) t.push_back(load(c, key_of(i), static_cast<std::uint16_t>(i + 1), MiB));
  ASSERT_TRUE(c.request(key_of(64)));
  ASSERT_TRUE(c.begin(key_of(64), {1, 65}));
  auto p = c.plan({1, 65}, MiB);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->evictions, std::vector<SampleToken>{t[0]});

  // The plan named t[0] as the victim; this request makes t[0] the newest, so committing the plan
  // would now evict the wrong sample.
  EXPECT_EQ(c.request(key_of(0)), t[0]);  // now another sample is the oldest
  const auto before = c.snapshot();
  const auto order = c.order();
  EXPECT_EQ(c.commit(*p).error(), Error::StalePlan);
  EXPECT_EQ(c.snapshot(), before);
  EXPECT_EQ(c.order(), order);
  EXPECT_EQ(c.state(key_of(0)), KeyState::Resident);
  EXPECT_EQ(c.state(key_of(64)), KeyState::Loading);

  Plan tampered = *c.plan({1, 65}, MiB);
  EXPECT_EQ(tampered.evictions, std::vector<SampleToken>{t[1]});
  // The evictions are still right and only the flag differs, so commit must compare the whole plan
  // with the current state, not just its victims.
  tampered.install = false;
  EXPECT_EQ(c.commit(tampered).error(), Error::StalePlan);
}

TEST(PianoCache, CloseAndDroppedRenderer) {
  Cache c;
  const SampleToken a = load(c, key_of(0), 1, MiB);
  const SampleToken b = load(c, key_of(1), 2, MiB);
  ASSERT_TRUE(c.request(key_of(2)));
  ASSERT_TRUE(c.request(key_of(3)));
  ASSERT_TRUE(c.begin(key_of(3), {1, 3}));
  ASSERT_TRUE(c.hold(a));
  EXPECT_EQ(c.renderer_dropped().error(), Error::Invalid);  // not closed

  c.close();
  EXPECT_TRUE(c.closed());
  // Closing empties the live set, but both samples stay held with 2 MiB, the begun load still
  // counts and so does the pin on a. The queued request for key 2 is dropped.
  EXPECT_EQ(c.snapshot(), (CacheSnapshot{0, 0, 2, 2 * MiB, 1, 0, 1}));
  EXPECT_TRUE(c.order().empty());
  EXPECT_EQ(c.state(key_of(0)), KeyState::Absent);
  EXPECT_EQ(c.state(key_of(2)), KeyState::Absent);
  EXPECT_EQ(c.peek(key_of(0)), std::nullopt);
  EXPECT_EQ(c.hold(b).error(), Error::Stopped);
  EXPECT_EQ(c.plan({1, 3}, MiB).error(), Error::Stopped);
  // An empty plan reports Stopped, not StalePlan, so the closed state is tested first.
  EXPECT_EQ(c.commit(Plan{}).error(), Error::Stopped);
  EXPECT_EQ(c.request_urgent(key_of(0)).error(), Error::Stopped);
  EXPECT_EQ(c.retire_candidates(), std::vector<SampleToken>{b});
  EXPECT_EQ(c.renderer_dropped().error(), Error::Invalid);  // a pin remains
  ASSERT_TRUE(c.release(a));
  // The result is the number of samples written off together: b, never marked as retiring, and a,
  // whose pin is now gone.
  EXPECT_EQ(c.renderer_dropped(), 2u);
  EXPECT_EQ(c.snapshot().resources, 0u);
}

}  // namespace
