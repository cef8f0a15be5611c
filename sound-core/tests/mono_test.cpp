/*
 * Checks the bookkeeping of monophonic voices: which held key a voice goes back to and when it
 * ends. A caller asks key_down first, and on StartNew reports the voice it began through started;
 * further keys for the same destination answer Legato with that voice. key_up then says whether to
 * return to another key, change nothing or release. The tests drive this through holding(), which
 * performs that opening sequence.
 */
#include "sound-core/src/mono.h"

#include <gtest/gtest.h>

#include <limits>

namespace mono = vorn_sound_core::mono;
using vorn_base::TrackIndex;
using vorn_core::note_bus::Owner;

namespace {

// One mono voice 5 of "waves" holding `keys` in order.
mono::MonoVoices holding(std::initializer_list<double> keys) {
  mono::MonoVoices v;
  bool first = true;
  for (double k : keys) {
    if (first) {
      // Plain EXPECT is used because GoogleTest's ASSERT macros need a function returning void.
      EXPECT_TRUE(std::holds_alternative<mono::StartNew>(v.key_down("waves", TrackIndex{0}, k)));
      v.started("waves", Owner::player(), TrackIndex{0}, 5, k);
      first = false;
    } else {
      // std::get throws if the answer is not Legato, so a wrong kind also fails the test.
      EXPECT_EQ(std::get<mono::Legato>(v.key_down("waves", TrackIndex{0}, k)).voice, 5u);
    }
  }
  return v;
}

TEST(MonoVoices, ReturnsToTheLatestHeldKey) {
  auto v = holding({60, 64, 67});
  // Held keys are 60, 64, 67. Releasing the sounding 67 falls back to 64, while releasing 60
  // afterwards changes nothing because 64 still sounds.
  EXPECT_EQ(v.key_up(5, true, 67), (mono::KeyUpOutcome{mono::ReturnTo{"waves", Owner::player(), 64}}));
  EXPECT_EQ(v.key_up(5, true, 60), mono::KeyUpOutcome{mono::Unchanged{}});
  EXPECT_EQ(v.key_up(5, true, 61), mono::KeyUpOutcome{mono::Unchanged{}});  // not held
  EXPECT_EQ(v.key_up(5, true, 64), mono::KeyUpOutcome{mono::Released{}});
  EXPECT_TRUE(v.voices().empty());
  EXPECT_EQ(v.key_up(5, true, 64), mono::KeyUpOutcome{mono::Released{}});  // unknown voice
}

TEST(MonoVoices, WithoutReturningAnyKeyEndsTheVoice) {
  auto v = holding({60, 64});
  // With returning off, even a key that is not the latest one ends the voice.
  EXPECT_EQ(v.key_up(5, false, 60), mono::KeyUpOutcome{mono::Released{}});
  EXPECT_TRUE(v.voices().empty());
}

TEST(MonoVoices, OtherDestinationsAndRepressedKeys) {
  auto v = holding({60, 64, 60});  // a repressed key moves to the top
  // Pressing 60 again moves its entry instead of adding one, so two keys remain, not three.
  EXPECT_EQ(v.voices()[0].count, 2u);
  // Both the instrument and the track must match for legato; changing either one asks for a new
  // voice.
  EXPECT_TRUE(std::holds_alternative<mono::StartNew>(v.key_down("waves", TrackIndex{1}, 62)));
  EXPECT_TRUE(std::holds_alternative<mono::StartNew>(v.key_down("glass", TrackIndex{0}, 62)));
}

TEST(MonoVoices, SeventeenKeysPushTheFirstOut) {
  mono::MonoVoices v = holding({40});
  // Keys 41 to 56 are sixteen more after 40, one beyond the sixteen kept, so the oldest drops out.
  for (double k = 41; k <= 56; ++k) v.key_down("waves", TrackIndex{0}, k);
  ASSERT_EQ(v.voices()[0].count, 16u);
  for (double k = 56; k > 41; --k)
    EXPECT_EQ(v.key_up(5, true, k), (mono::KeyUpOutcome{mono::ReturnTo{"waves", Owner::player(), k - 1}})) << k;
  EXPECT_EQ(v.key_up(5, true, 40), mono::KeyUpOutcome{mono::Unchanged{}});  // 40 is gone
  EXPECT_EQ(v.key_up(5, true, 41), mono::KeyUpOutcome{mono::Released{}});
}

TEST(MonoVoices, ANaNKeyEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is unequal to itself, so a plain == would never find this key and the voice would hang.
  auto v = holding({nan});
  EXPECT_EQ(v.key_up(5, true, nan), mono::KeyUpOutcome{mono::Released{}});
  auto w = holding({60, nan});
  EXPECT_EQ(w.key_up(5, true, nan), (mono::KeyUpOutcome{mono::ReturnTo{"waves", Owner::player(), 60}}));
  // Negative and positive zero count as the same key, so comparing bits alone would not do.
  auto z = holding({-0.0});
  EXPECT_EQ(z.key_up(5, true, 0.0), mono::KeyUpOutcome{mono::Released{}});
}

TEST(MonoVoices, PruneDropsVoicesNoLongerLive) {
  mono::MonoVoices v;
  for (std::uint32_t id : {1u, 2u, 3u}) v.started("waves", Owner::loop(TrackIndex{id}), TrackIndex{id}, id, 60);
  // The predicate tells which voices are live; those it answers false for are dropped.
  v.prune([](std::uint32_t id) { return id == 2; });
  ASSERT_EQ(v.voices().size(), 1u);
  EXPECT_EQ(v.voices()[0].voice, 2u);
}

}  // namespace
