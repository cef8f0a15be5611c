/*
 * Drives a bank of piano and drum samples through a slot's whole life: a sample is installed under
 * a token of generation and slot, may be found by key, is evicted from the key index, retired, and
 * at last taken out once no reader holds it. Two helpers build a small sample and install it, and
 * the tests then read the bank's counters and slots. Order matters inside a test, because a slot
 * can be filled again only after retire and take_retired, and then only at a higher generation.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "dsp/blocks/src/piano/resources.h"
#include "test-support/src/alloc_guard.h"

using vorn_dsp::Error;
using vorn_dsp::piano::Key;
using namespace vorn_dsp::piano::resources;

namespace {

// The byte checks count on this size: each frame costs 4 bytes per channel, so the default 4 mono
// frames weigh 16 bytes and 10 stereo frames 80.
PreparedSample sample(SampleToken token, Key key, std::size_t frames = 4, bool stereo = false) {
  std::vector<float> left(frames, 0.25f);
  std::optional<std::vector<float>> right;
  if (stereo) right.emplace(frames, -0.25f);
  auto pcm = vorn_dsp::sample::Pcm::create(48000.0, std::move(left), std::move(right));
  EXPECT_TRUE(pcm.has_value());
  return PreparedSample{std::move(*pcm), token, key};
}

// An empty result means the sample went in, so ASSERT_FALSE(install(...)) in the tests demands
// success.
std::optional<Error> install(Bank& b, SampleToken t, Key k, std::size_t frames = 4, bool stereo = false) {
  auto r = b.install(sample(t, k, frames, stereo));
  if (r) return std::nullopt;
  EXPECT_EQ(r.error().sample.token, t) << "a refusal hands the sample back whole";
  return r.error().reason;
}

}  // namespace

// Positions run through four layers per root, with roots three apart: 24/7 is one root and one
// layer on, 1 * 4 + 1 = 5, and 108/15 is 29 * 4 + 3 = 119.
TEST(PianoBank, KeyPositions) {
  EXPECT_EQ(key_position(Key{21, 3}), 0u);
  EXPECT_EQ(key_position(Key{21, 15}), 3u);
  EXPECT_EQ(key_position(Key{24, 7}), 5u);
  EXPECT_EQ(key_position(Key{108, 15}), 119u);
}

TEST(PianoBank, InstallChecks) {
  // Each case installs into a fresh bank that already holds key 21/3 in slot 1
  // at generation 5, with slot 2 once used at generation 5 and handed back.
  const struct {
    const char* what;
    SampleToken token;
    Key key;
    std::optional<Error> expected;
  } cases[] = {
      {"slot 0", {1, 0}, {0, 0}, Error::InvalidParameter},
      {"slot 257", {1, 257}, {0, 0}, Error::InvalidParameter},
      {"generation 0", {0, 3}, {0, 0}, Error::InvalidParameter},
      {"invalid key", {1, 3}, {22, 3}, Error::InvalidParameter},
      {"invalid layer", {1, 3}, {21, 4}, Error::InvalidParameter},
      {"slot in use", {6, 1}, {0, 0}, Error::InvalidParameter},
      {"same generation again", {5, 2}, {24, 3}, Error::InvalidParameter},
      {"older generation", {4, 2}, {24, 3}, Error::InvalidParameter},
      {"newer generation", {6, 2}, {24, 3}, std::nullopt},
      {"key already indexed", {1, 3}, {21, 3}, Error::InvalidParameter},
      {"other layer of the key", {1, 3}, {21, 7}, std::nullopt},
      {"root 0, any layer", {1, 256}, {0, 200}, std::nullopt},
  };
  for (const auto& c : cases) {
    Bank b = Bank::create();
    ASSERT_FALSE(install(b, {5, 1}, {21, 3}));
    ASSERT_FALSE(install(b, {5, 2}, {0, 0}));
    ASSERT_TRUE(b.retire({5, 2}));
    ASSERT_TRUE(b.take_retired());
    // Only slot 1 is still counted here, so a refused install must leave 1 sample and 16 bytes,
    // and an accepted one 2 and 32.
    const std::uint32_t count = b.count();
    const std::uint64_t bytes = b.bytes();
    EXPECT_EQ(install(b, c.token, c.key), c.expected) << c.what;
    if (c.expected) {
      EXPECT_EQ(b.count(), count) << c.what;
      EXPECT_EQ(b.bytes(), bytes) << c.what;
    } else {
      EXPECT_EQ(b.count(), count + 1) << c.what;
      EXPECT_EQ(b.bytes(), bytes + 16) << c.what;
      EXPECT_EQ(b.slot(c.token.slot).state, SlotState::Live) << c.what;
    }
  }
}

TEST(PianoBank, KeyedCountLimit) {
  Bank b = Bank::create();
  std::uint16_t slot = 1;
  // Sixteen roots from 21 to 66 with four layers each make the 64 keyed samples, leaving slot at
  // 65.
  for (std::uint8_t root = 21; root <= 108 && b.keyed_count() < 64; root += 3) {
    for (int l : {3, 7, 11, 15}) {
      if (b.keyed_count() == 64) break;
      ASSERT_FALSE(install(b, {1, slot++}, {root, static_cast<std::uint8_t>(l)}));
    }
  }
  EXPECT_EQ(b.keyed_count(), 64u);
  EXPECT_EQ(install(b, {1, slot}, {108, 15}), Error::Capacity);
  EXPECT_FALSE(b.slot(slot).keyed);
  // The refused install above did not use up the slot's generation, so the same token works here.
  EXPECT_EQ(install(b, {1, slot}, {0, 0}), std::nullopt) << "root-0 samples are not counted as keyed";
  // Evicting frees the keyed budget.
  ASSERT_TRUE(b.evict({1, 1}));
  EXPECT_EQ(b.keyed_count(), 63u);
  // Slot 65 now holds the root-0 sample, hence the next slot; key 108/15 is free because its
  // earlier install was refused.
  EXPECT_EQ(install(b, {1, static_cast<std::uint16_t>(slot + 1)}, {108, 15}), std::nullopt);
}

TEST(PianoBank, KeyedBytesLimit) {
  // Four stereo samples of 6 Mi frames fill the 192 MiB exactly.
  Bank b = Bank::create();
  // One sample is 6,291,456 frames * 2 channels * 4 bytes = 50,331,648 bytes, a quarter of the
  // limit. Several are needed to get there because a single sample may not exceed 8,000,000
  // frames.
  constexpr std::size_t frames = 6 * 1024 * 1024;
  for (std::uint16_t i = 1; i <= 4; ++i) {
    ASSERT_FALSE(install(b, {1, i}, {21, static_cast<std::uint8_t>(4 * i - 1)}, frames, true));
  }
  EXPECT_EQ(b.keyed_bytes(), 201'326'592u);
  // Even 4 more bytes are refused for a key, though only four of the 64 keyed places are taken.
  EXPECT_EQ(install(b, {1, 5}, {24, 3}, 1), Error::Capacity);
  EXPECT_EQ(install(b, {1, 5}, {0, 0}, 1), std::nullopt);
  EXPECT_EQ(b.bytes(), 201'326'592u + 4u);
}

TEST(PianoBank, EvictAndRetire) {
  Bank b = Bank::create();
  ASSERT_FALSE(install(b, {3, 7}, {21, 3}));
  ASSERT_FALSE(install(b, {2, 8}, {0, 1}));
  // One reader is held from here to the end, so that the later steps show what a held sample still
  // allows.
  ASSERT_TRUE(b.retain_one({3, 7}));

  EXPECT_EQ(b.evict({2, 7}), std::unexpected(Error::NotPrepared)) << "stale generation";
  EXPECT_EQ(b.evict({3, 9}), std::unexpected(Error::NotPrepared)) << "free slot";
  EXPECT_EQ(b.retire({0, 7}), std::unexpected(Error::NotPrepared));

  ASSERT_TRUE(b.evict({3, 7}));
  EXPECT_FALSE(b.lookup({21, 3})) << "no longer found by key";
  EXPECT_NE(b.get_token({3, 7}), nullptr) << "still readable by token";
  EXPECT_NE(b.admissible({3, 7}, 21, 3), nullptr) << "still live";
  EXPECT_EQ(b.keyed_count(), 0u);
  EXPECT_EQ(b.keyed_bytes(), 0u);
  ASSERT_TRUE(b.evict({3, 7})) << "evicting twice succeeds";
  // The key can be published again.
  EXPECT_EQ(install(b, {1, 9}, {21, 3}), std::nullopt);

  ASSERT_TRUE(b.retire({3, 7}));
  ASSERT_TRUE(b.retire({2, 8}));
  EXPECT_TRUE(b.retire({3, 7})) << "retiring twice succeeds";
  EXPECT_TRUE(b.evict({2, 8})) << "evicting a retired slot succeeds";
  // Retiring closes the slot to new readers, but the sample stays readable by token for the one
  // who already holds it.
  EXPECT_NE(b.get_token({3, 7}), nullptr);
  EXPECT_EQ(b.admissible({3, 7}, 21, 3), nullptr);
  EXPECT_EQ(b.drum_sample({2, 8}), nullptr);
  EXPECT_EQ(b.retain_one({3, 7}), std::unexpected(Error::NotPrepared));
  EXPECT_EQ(b.slot(7).readers, 1u);
}

TEST(PianoBank, Lookups) {
  Bank b = Bank::create();
  PreparedSample keyed = sample({1, 1}, {21, 3});
  PreparedSample drum = sample({1, 2}, {0, 5});
  // The render thread's operations move samples in and count references
  // without touching the allocator.
  VORN_EXPECT_NO_ALLOC({
    ASSERT_TRUE(b.install(std::move(keyed)));
    ASSERT_TRUE(b.install(std::move(drum)));
    ASSERT_TRUE(b.retain(SampleToken{1, 1}, SampleToken{1, 2}));
    b.release(SampleToken{1, 1}, SampleToken{1, 2});
    ASSERT_TRUE(b.evict({1, 1}));
  });
  b.evict({1, 1});
  // Eviction alone hands nothing back: the slot is still live, so there is nothing to take.
  ASSERT_TRUE(b.take_retired() == std::nullopt);
  // Put key 21/3 back in the index for the lookups below.
  ASSERT_TRUE(b.retire({1, 1}));
  ASSERT_TRUE(b.take_retired());
  ASSERT_FALSE(install(b, {2, 1}, {21, 3}));
  EXPECT_EQ(b.lookup({21, 3}), (SampleToken{2, 1}));
  EXPECT_FALSE(b.lookup({21, 7}));
  EXPECT_FALSE(b.lookup({0, 5})) << "root-0 samples are never indexed";
  EXPECT_FALSE(b.lookup({22, 3}));
  EXPECT_NE(b.admissible({2, 1}, 21, 3), nullptr);
  EXPECT_EQ(b.admissible({2, 1}, 21, 7), nullptr);
  EXPECT_EQ(b.admissible({1, 1}, 21, 3), nullptr) << "an old generation";
  EXPECT_EQ(b.drum_sample({2, 1}), nullptr) << "a piano key is not a pad sample";
  EXPECT_NE(b.drum_sample({1, 2}), nullptr);
  EXPECT_EQ(b.get_token({1, 3}), nullptr);
  EXPECT_EQ(b.get_token({1, 0}), nullptr);
}

TEST(PianoBank, RetainIsAllOrNothing) {
  Bank b = Bank::create();
  ASSERT_FALSE(install(b, {1, 1}, {0, 0}));
  ASSERT_FALSE(install(b, {1, 2}, {0, 0}));
  ASSERT_TRUE(b.retire({1, 2}));

  ASSERT_TRUE(b.retain(SampleToken{1, 1}, SampleToken{1, 1}));
  EXPECT_EQ(b.slot(1).readers, 2u) << "a token given twice counts twice";
  // The first token alone could be retained, but the second names a retired slot, so neither count
  // moves.
  EXPECT_EQ(b.retain(SampleToken{1, 1}, SampleToken{1, 2}), std::unexpected(Error::NotPrepared));
  EXPECT_EQ(b.slot(1).readers, 2u);
  EXPECT_TRUE(b.retain(std::nullopt, std::nullopt));
  b.release(SampleToken{1, 1}, SampleToken{1, 1});
  EXPECT_EQ(b.slot(1).readers, 0u);
}

TEST(PianoBank, TakeRetired) {
  Bank b = Bank::create();
  for (std::uint16_t s : {std::uint16_t{9}, std::uint16_t{4}, std::uint16_t{200}}) ASSERT_FALSE(install(b, {2, s}, {0, 0}, 10));
  ASSERT_FALSE(install(b, {2, 5}, {24, 11}, 10, true));
  EXPECT_FALSE(b.take_retired()) << "nothing retired";

  ASSERT_TRUE(b.retain_one({2, 4}));
  // Slots are retired out of numerical order so that the loop below tells slot order from
  // retirement order.
  for (std::uint16_t s : {std::uint16_t{200}, std::uint16_t{9}, std::uint16_t{4}, std::uint16_t{5}}) ASSERT_TRUE(b.retire({2, s}));
  // Retired samples still weigh: three mono ones of 40 bytes and a stereo one of 80 stay counted
  // until taken.
  EXPECT_EQ(b.bytes(), 3u * 40u + 80u);

  // Slot 4 is held by a voice: the lowest free-of-readers slots come first.
  const std::uint16_t expected_order[] = {5, 9, 200};
  for (std::uint16_t s : expected_order) {
    std::optional<PreparedSample> out;
    VORN_EXPECT_NO_ALLOC(out = b.take_retired());
    ASSERT_TRUE(out) << "slot " << s;
    EXPECT_EQ(out->token, (SampleToken{2, s}));
    EXPECT_EQ(b.slot(s).state, SlotState::Free);
    EXPECT_EQ(b.slot(s).generation, 2u) << "a freed slot keeps its generation";
    EXPECT_EQ(b.get_token({2, s}), nullptr);
  }
  EXPECT_EQ(b.slot(5).sample, std::nullopt);
  EXPECT_FALSE(b.take_retired()) << "slot 4 still has a reader";
  b.release_one({2, 4});
  auto last = b.take_retired();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->token, (SampleToken{2, 4}));
  EXPECT_EQ(last->pcm.frames(), 10u);
  EXPECT_EQ(b.count(), 0u);
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_EQ(install(b, {2, 4}, {0, 0}), Error::InvalidParameter) << "a slot's generation only grows";
  EXPECT_EQ(install(b, {3, 4}, {0, 0}), std::nullopt);
}

TEST(PianoBank, UnmatchedReleaseIsCountedNotFatal) {
#ifdef NDEBUG
  Bank b = Bank::create();
  ASSERT_FALSE(install(b, {1, 1}, {0, 0}));
  ASSERT_TRUE(b.retain_one({1, 1}));
  // One reader is held and two are given back: the first release brings the count to 0, and the
  // second is recorded as a fault instead of taking it below.
  VORN_EXPECT_NO_ALLOC(b.release(SampleToken{1, 1}, SampleToken{1, 1}));
  EXPECT_EQ(b.slot(1).readers, 0u) << "the matching reference is given back";
  EXPECT_EQ(b.release_faults(), 1u) << "the count never wraps below 0";
  b.release_one({1, 2});
  b.release_one({9, 1});
  EXPECT_EQ(b.release_faults(), 3u) << "tokens naming no slot";
  EXPECT_EQ(b.slot(1).readers, 0u);
#else
  // With assertions on, the same mistakes end the process. Each EXPECT_DEATH runs its statement in
  // a child process, so the bank here stays unchanged for the second check.
  Bank b = Bank::create();
  ASSERT_FALSE(install(b, {1, 1}, {0, 0}));
  EXPECT_DEATH(b.release_one({1, 1}), "piano resource reader");
  EXPECT_DEATH(b.release_one({1, 2}), "held piano resource");
#endif
}
