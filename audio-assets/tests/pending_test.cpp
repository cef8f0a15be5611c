/*
 * Drives PendingVoices against a real Cache, with no audio data involved. The helper load walks a
 * key through request, begin, plan and commit until its sample is resident. The tests then request
 * voices over one or two layers of a root and watch three things: the cache's pins, its recency
 * order and its queue of wanted keys. A voice becomes ready once its masked sources are resident
 * and pinned, and cancelling gives the pins back. Each test builds its own Cache and
 * PendingVoices, so no state crosses between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio-assets/src/cache.h"
#include "audio-assets/src/pending.h"

namespace {

using namespace vorn_audio_assets;
using cache::Cache;
using cache::Error;
using cache::Key;
using cache::SampleToken;
using pending::PendingVoices;
using pending::Ready;
using pending::Sources;

// Callers give each key its own slot, because the token {1, slot} is what later tells the resident
// samples apart. The plan must come back with install set, otherwise commit would not be adding
// the sample.
SampleToken load(Cache& c, Key k, std::uint16_t slot) {
  const SampleToken t{1, slot};
  EXPECT_TRUE(c.request(k).has_value());
  EXPECT_TRUE(c.begin(k, t).has_value());
  auto p = c.plan(t, 1024);
  EXPECT_TRUE(p && p->install);
  EXPECT_TRUE(c.commit(*p).has_value());
  return t;
}

// A token that is not resident also gives 0, so a zero here means "holds no pin" and does not
// prove the sample is still in the cache.
std::uint64_t pins_of(const Cache& c, SampleToken t) {
  for (const auto& r : c.resources()) {
    if (r.token == t) return r.pins;
  }
  return 0;
}

// The fields are root, number of sources and layers. With a count of 1 the second layer is filler,
// so the 0 here is not looked up as a layer.
const Sources one{60, 1, {7, 0}};
const Sources two{60, 2, {7, 11}};

TEST(PendingVoices, Refusals) {
  Cache c;
  PendingVoices p;
  // Bit i of mask selects source i. With one source just mask 1 is in range; with two sources mask
  // 3 selects both and mask 4 is already out of range.
  struct Case { std::uint32_t voice; Sources sources; std::uint32_t mask; Error error; };
  const Case cases[] = {
      {0, one, 1, Error::Invalid},
      {1, one, 0, Error::Invalid},
      {1, one, 2, Error::Invalid},             // bit beyond the one source
      {1, two, 4, Error::Invalid},
      {1, {60, 0, {7, 0}}, 1, Error::Invalid},  // no source
      {1, {60, 3, {7, 11}}, 1, Error::Invalid},
      {1, {60, 2, {7, 7}}, 3, Error::Invalid},  // the same layer twice
      {1, {61, 1, {7, 0}}, 1, Error::Invalid},  // not a sampled root
      {1, {60, 2, {7, 9}}, 3, Error::Invalid},  // second layer not a piano layer
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(p.request(c, cs.voice, cs.sources, cs.mask).error(), cs.error) << cs.voice << " mask " << cs.mask;
  }
  EXPECT_TRUE(p.entries().empty());
  EXPECT_TRUE(c.requests().empty());  // refused before the cache was asked

  ASSERT_TRUE(p.request(c, 7, two, 3));
  // A voice id can wait just once: the second request is refused even though its sources are
  // valid, and the first entry stays in place, as the lookup by key shows.
  EXPECT_EQ(p.request(c, 7, one, 1).error(), Error::NotCurrent);
  EXPECT_EQ(p.for_key(Key{60, 11}), std::vector<std::uint32_t>{7});
}

TEST(PendingVoices, ResidentKeysPinnedAtOnceWithoutRecency) {
  Cache c;
  const SampleToken a = load(c, Key{60, 7}, 1);
  const SampleToken b = load(c, Key{60, 11}, 2);
  const SampleToken other = load(c, Key{21, 3}, 3);
  const auto order = c.order();
  PendingVoices p;
  ASSERT_TRUE(p.request(c, 5, two, 3));
  EXPECT_EQ(c.order(), order);
  EXPECT_EQ(pins_of(c, a), 1u);
  EXPECT_EQ(pins_of(c, b), 1u);
  EXPECT_EQ(p.ready(c, 5), (Ready{{a, b}, 3}));
  EXPECT_EQ(p.ready(c, 5), (Ready{{a, b}, 3}));  // asking again takes no more pins
  EXPECT_EQ(pins_of(c, a), 1u);
  EXPECT_EQ(p.ready(c, 99), std::nullopt);

  ASSERT_TRUE(p.cancel(c, 5));
  EXPECT_EQ(c.snapshot().total_pins, 0u);
  EXPECT_TRUE(p.cancel(c, 5));  // unknown id: success
  EXPECT_EQ(pins_of(c, other), 0u);
}

TEST(PendingVoices, MissingKeyWaitsAtFrontOfQueue) {
  Cache c;
  ASSERT_TRUE(c.request(Key{21, 3}));
  ASSERT_TRUE(c.request(Key{24, 3}));
  const SampleToken a = load(c, Key{60, 7}, 1);
  const SampleToken later = load(c, Key{27, 3}, 2);
  PendingVoices p;
  ASSERT_TRUE(p.request(c, 9, two, 3));
  // The missing key jumps the queue; the resident one is used, so it becomes
  // the most recently used, and is pinned.
  EXPECT_EQ(c.requests(), (std::deque<Key>{Key{60, 11}, Key{21, 3}, Key{24, 3}}));
  EXPECT_EQ(c.order(), (std::deque<SampleToken>{later, a}));
  EXPECT_EQ(pins_of(c, a), 1u);
  EXPECT_EQ(p.ready(c, 9), std::nullopt);
  EXPECT_EQ(p.for_key(Key{60, 11}), std::vector<std::uint32_t>{9});

  const SampleToken b{1, 3};
  ASSERT_TRUE(c.begin(Key{60, 11}, b));
  // Beginning a load is not enough. The voice stays unready until the commit makes b resident, and
  // the pin on b is in place once ready has reported it.
  EXPECT_EQ(p.ready(c, 9), std::nullopt);
  auto plan = c.plan(b, 1024);
  ASSERT_TRUE(plan && c.commit(*plan));
  EXPECT_EQ(p.ready(c, 9), (Ready{{a, b}, 3}));
  EXPECT_EQ(pins_of(c, b), 1u);
  ASSERT_TRUE(p.cancel(c, 9));
  EXPECT_EQ(c.snapshot().total_pins, 0u);
}

TEST(PendingVoices, FailedRequestLeavesNoPin) {
  Cache c;
  const SampleToken a = load(c, Key{60, 7}, 1);
  PendingVoices p;
  c.close();
  // The first key is absent after close, so request_urgent refuses; nothing
  // stays pinned or stored.
  EXPECT_EQ(p.request(c, 1, two, 3).error(), Error::Stopped);
  EXPECT_TRUE(p.entries().empty());
  EXPECT_EQ(pins_of(c, a), 0u);
}

TEST(PendingVoices, CancelAllReleasesEveryPin) {
  Cache c;
  const SampleToken a = load(c, Key{60, 7}, 1);
  const SampleToken b = load(c, Key{60, 11}, 2);
  PendingVoices p;
  ASSERT_TRUE(p.request(c, 3, two, 3));
  ASSERT_TRUE(p.request(c, 1, one, 1));
  ASSERT_TRUE(p.request(c, 2, Sources{63, 1, {3, 0}}, 1));  // waits, holds nothing
  // The ids come back in ascending order although voice 3 was requested before voice 1. Both use
  // the first key, so a carries one pin per voice, two in all.
  EXPECT_EQ(p.for_key(Key{60, 7}), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(pins_of(c, a), 2u);
  EXPECT_EQ(pins_of(c, b), 1u);
  ASSERT_TRUE(p.cancel_all(c));
  EXPECT_TRUE(p.entries().empty());
  EXPECT_EQ(c.snapshot().total_pins, 0u);

  // After close, ready only reports what is already pinned.
  ASSERT_TRUE(p.request(c, 4, one, 1));
  ASSERT_TRUE(p.request(c, 6, Sources{63, 1, {3, 0}}, 1));
  c.close();
  // The pin taken before close keeps a available to voice 4. Its second token is empty because the
  // voice has a single source, hence mask 1.
  EXPECT_EQ(p.ready(c, 4), (Ready{{a, std::nullopt}, 1}));
  EXPECT_EQ(p.ready(c, 6), std::nullopt);
  ASSERT_TRUE(p.cancel_all(c));
  EXPECT_EQ(c.renderer_dropped(), 2u);
}

}  // namespace
