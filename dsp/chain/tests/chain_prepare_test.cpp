/*
 * Covers building a chain from a list of block specs, and what can be read or changed before audio
 * runs. Preparation checks rate, block count, values, keys and each kind's configuration, and
 * returns either a chain or one error; much of the file fixes which error wins and how it reads.
 * The remaining tests cover the flat parameter addresses, latency and tail sums, live parameter
 * changes, drawbar levels, and the order in which keyed buses must run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/chain/src/chain.h"

namespace {

using namespace vorn_dsp::chain;
using Code = ChainError::Code;
using dynamics::KeySource;

BlockSpec spec_of(Kind k, Field f = Field::Attitude) { return BlockSpec::make(std::move(k), f); }
Kind eq(std::size_t bands) { return Kind::Eq{std::vector<EqBand>(bands)}; }
Kind compressor(KeySource key) { return Kind::Compressor{key, 0}; }

// Takes the block list by value and moves it into the spec, so tests can pass temporary lists.
// Rate and seed have defaults because few tests depend on them.
ChainResult<Chain> prepare(std::vector<BlockSpec> blocks, double rate = 48000.0, std::uint64_t seed = 0) {
  return Chain::prepare(ChainSpec{std::move(blocks), seed}, {rate});
}

// Turns success into "ok", so one table can hold accepted and refused cases side by side.
std::string text_of(const ChainResult<Chain>& c) { return c ? std::string("ok") : message(c.error()); }

TEST(ChainPrepare, ErrorTextsInOrder) {
  struct Case {
    ChainError error;
    const char* text;
  };
  // Entries must follow the declaration order of the error codes, because the loop compares each
  // code with its index. A new code needs its entry at the matching place.
  const Case cases[] = {
      {ChainError::of(Code::Rate), "chains run at 8-384 kHz"},
      {ChainError::of(Code::TooManyBlocks), "a chain holds at most 24 blocks"},
      {ChainError::of(Code::TooManyBands), "an EQ holds 1-8 bands"},
      {ChainError::values(3), "block 3 has the wrong number of values"},
      {ChainError::range(2, 7), "block 2 parameter 7 is not finite or out of range"},
      {ChainError::key_track(9), "key track 9 is not below 8"},
      {ChainError::of(Code::KeyTracks), "a chain listens to at most one track key"},
      {ChainError::of(Code::Strings), "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {ChainError::of(Code::UnknownParam), "unknown parameter"},
      {ChainError::of(Code::Oversampling), "oversampling is 1, 2 or 4"},
      {ChainError::impulse("the impulse response is silent or not finite"),
       "the impulse response is silent or not finite"},
      {ChainError::option("a phaser has 4, 6 or 8 stages"), "a phaser has 4, 6 or 8 stages"},
      {ChainError::key_cycle(4, 2),
       "bus 4 is keyed by track 2, which plays through bus 4 (directly or through other keyed buses): a sidechain "
       "cycle"},
      {ChainError::from(vorn_dsp::Error::InvalidSampleRate), "sample rate must be finite and positive"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.code), i);
    EXPECT_EQ(message(cases[i].error), cases[i].text);
  }
  // The debug form names its fields and keeps the numbers, while a code without data prints as its
  // bare name.
  EXPECT_EQ(debug_string(ChainError::range(2, 7)), "Range { block: 2, param: 7 }");
  EXPECT_EQ(debug_string(ChainError::of(Code::TooManyBlocks)), "TooManyBlocks");
}

// Both limits are inclusive: 8000 and 384000 pass, while 7999 and 384001 fail. Zero, NaN and
// infinity get the same range text, not the general sample rate message.
TEST(ChainPrepare, RateLimits) {
  for (double r : {7999.0, 384001.0, std::nan(""), std::numeric_limits<double>::infinity(), 0.0})
    EXPECT_EQ(text_of(prepare({}, r)), "chains run at 8-384 kHz") << r;
  for (double r : {8000.0, 44100.0, 384000.0}) EXPECT_TRUE(prepare({spec_of(Kind::Gain{})}, r)) << r;
}

TEST(ChainPrepare, BlockCountAndEmptyChain) {
  EXPECT_EQ(text_of(prepare(std::vector<BlockSpec>(25, spec_of(Kind::Gain{})))), "a chain holds at most 24 blocks");
  EXPECT_TRUE(prepare(std::vector<BlockSpec>(24, spec_of(Kind::Gain{}))));
  // No blocks is a valid chain, with nothing to address, no delay and no tail.
  const auto empty = prepare({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->slots().empty());
  EXPECT_TRUE(empty->addresses().empty());
  EXPECT_EQ(empty->latency(), 0u);
  EXPECT_EQ(empty->tail(), 0u);
  EXPECT_FALSE(empty->key());
}

TEST(ChainPrepare, KindRefusals) {
  using SR = Kind::StringResonance;
  struct Case {
    Kind kind;
    const char* text;
  };
  // The string count is (high - low) / step + 1. Keys 21 to 108 give 88 strings at step 1, over
  // the limit of 48, but 44 at step 2. The other refusals each break a different rule: a reversed
  // range, a key below 21, and a step of 3 even though it would give just one string.
  const Case cases[] = {
      {eq(9), "an EQ holds 1-8 bands"},
      {eq(0), "an EQ holds 1-8 bands"},
      {eq(8), "ok"},
      {Kind::DynamicEq{KeySource::own(), {}}, "an EQ holds 1-8 bands"},
      {Kind::Saturation{3, 0}, "oversampling is 1, 2 or 4"},
      {Kind::Saturation{4, 2}, "ok"},
      {SR{21, 108, 1}, "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {SR{21, 108, 2}, "ok"},
      {SR{60, 59, 1}, "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {SR{20, 40, 1}, "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {SR{60, 60, 3}, "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {SR{60, 60, 1}, "ok"},
      {Kind::Phaser{5}, "a phaser has 4, 6 or 8 stages"},
      {Kind::Phaser{8}, "ok"},
      {Kind::Spring{4}, "a spring tank has 2 or 3 springs"},
      {Kind::Spring{3}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(prepare({spec_of(c.kind)})), c.text) << c.kind.name();
}

// A configuration outside its documented set is refused with its own text,
// never built (an unknown EQ shape used to abort the process).
TEST(ChainPrepare, ConfigurationOutsideItsSet) {
  using DB = DynamicBand;
  // Type 4 is outside the four key sources, which the cast allows; preparation has to catch it for
  // both kinds that take a key.
  const auto bad_key = KeySource{static_cast<KeySource::Type>(4), 0};
  struct Case {
    Kind kind;
    const char* text;
  };
  // Each option is tried just past its last valid value and often at that value too: shape 5
  // passes and 6 fails. The second case puts the bad shape in band 1 after a good band, so
  // checking the first band alone would not be enough.
  const Case cases[] = {
      {Kind::Eq{{EqBand{6, 12}}}, "an EQ band's shape is highpass, lowpass, low shelf, high shelf, peak or bandpass"},
      {Kind::Eq{{EqBand{4, 12}, EqBand{255, 24}}},
       "an EQ band's shape is highpass, lowpass, low shelf, high shelf, peak or bandpass"},
      {Kind::Eq{{EqBand{5, 24}}}, "ok"},
      {Kind::Eq{{EqBand{0, 13}}}, "an EQ band's slope is 12 or 24 dB per octave"},
      {Kind::Eq{{EqBand{0, 0}}}, "an EQ band's slope is 12 or 24 dB per octave"},
      {Kind::DynamicEq{KeySource::own(), {DB{2, 0}}}, "a dynamic EQ band compresses or expands"},
      {Kind::DynamicEq{KeySource::own(), {DB{1, 3}}}, "a dynamic EQ band is a peak, low shelf or high shelf"},
      {Kind::DynamicEq{KeySource::own(), {DB{1, 2}}}, "ok"},
      {Kind::DynamicEq{bad_key, {DB{}}}, "a key is the block's own input, the notes, the beat or a track"},
      {Kind::Compressor{KeySource::own(), 2}, "a compressor detects peak or rms"},
      {Kind::Compressor{KeySource::beat(), 1}, "ok"},
      {Kind::Compressor{bad_key, 0}, "a key is the block's own input, the notes, the beat or a track"},
      {Kind::Saturation{1, 3}, "a saturation curve is tape, tube or transformer"},
      {Kind::Saturation{2, 0xffffffffu}, "a saturation curve is tape, tube or transformer"},
      {Kind::EnvelopeFilter{2}, "an envelope filter is lowpass or bandpass"},
      {Kind::EnvelopeFilter{1}, "ok"},
      {Kind::Amp{4}, "an amp cabinet is combo, suitcase, bass or none"},
      {Kind::Amp{3}, "ok"},
      {Kind::Crush{2}, "a crush filter is none or sampler"},
      {Kind::Crush{1}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(prepare({spec_of(c.kind)})), c.text) << c.kind.name();
  // The value checks still come first.
  BlockSpec wrong = spec_of(Kind::Eq{{EqBand{6, 12}}});
  // A fifth value for a one-band eq that needs four. The shape is wrong as well, yet the count is
  // what gets reported.
  wrong.values.push_back(0.0);
  EXPECT_EQ(text_of(prepare({wrong})), "block 0 has the wrong number of values");
}

TEST(ChainPrepare, TrackKeys) {
  // Track keys count from 0, so 8 is the first one refused.
  EXPECT_EQ(prepare({spec_of(compressor(KeySource::track_key(8)))}).error(), ChainError::key_track(8));
  EXPECT_EQ(text_of(prepare({spec_of(compressor(KeySource::track_key(1))),
                             spec_of(compressor(KeySource::track_key(2)))})),
            "a chain listens to at most one track key");
  // The limit is one distinct track, not one listener: two blocks may share track 3, with an
  // unkeyed block between them.
  const auto same = prepare({spec_of(compressor(KeySource::track_key(3))), spec_of(Kind::Gain{}),
                             spec_of(Kind::DynamicEq{KeySource::track_key(3), {DynamicBand{}}})});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->key(), 3u);
  // The beat is a key source but not a track, so the chain reports no track to feed it.
  EXPECT_FALSE(prepare({spec_of(compressor(KeySource::beat()))})->key());
}

TEST(ChainPrepare, ChecksRunInOrder) {
  BlockSpec too_many = spec_of(Kind::Gain{});
  too_many.values.push_back(0.0);
  // The error carries the index of the offending block, here the second one.
  EXPECT_EQ(prepare({spec_of(Kind::Gain{}), too_many}).error(), ChainError::values(1));
  BlockSpec loud = spec_of(Kind::Gain{});
  loud.values[0] = 25.0;
  // Block 0 has a value out of range and block 1 a wrong count. Block 0 is reported, so value
  // checks finish one block before they look at the next.
  EXPECT_EQ(prepare({loud, too_many}).error(), ChainError::range(0, 0));
  // A NaN mix from BlockSpec::with is refused at its row.
  auto nan_mix = BlockSpec::with(spec_of(eq(1)), "mix", std::nullopt, std::nan(""));
  EXPECT_EQ(prepare({*nan_mix}).error(), ChainError::range(0, 3));
  // Value count before range, range before key, key before the kind's refusal.
  BlockSpec bad_key_and_range = spec_of(compressor(KeySource::track_key(9)));
  // The spec now breaks two rules, a value out of range and track 9; the value is reported first.
  bad_key_and_range.values[1] = 0.5;
  EXPECT_EQ(prepare({bad_key_and_range}).error(), ChainError::range(0, 1));
  // With no bands and a bad track, the key error hides the band count error.
  EXPECT_EQ(prepare({spec_of(Kind::DynamicEq{KeySource::track_key(9), {}})}).error(), ChainError::key_track(9));
}

TEST(ChainPrepare, AddressesSlotsAndLatency) {
  const auto chain = prepare({spec_of(eq(2)), spec_of(Kind::Delay{}, Field::Environment)});
  ASSERT_TRUE(chain);
  // Addresses are flat across the chain. Two eq bands give 2 * 3 + 1 = 7 rows at 0 to 6, and the
  // delay's 8 rows follow at 7 to 14, with its mix at 14.
  ASSERT_EQ(chain->addresses().size(), 7u + 8u);
  const Address& mix = chain->addresses()[6];
  EXPECT_EQ(mix.block, 0u);
  EXPECT_EQ(mix.param, 6u);
  // The flag marks the final row of a block, which is its mix.
  EXPECT_TRUE(mix.last);
  EXPECT_FALSE(chain->addresses()[5].last);
  EXPECT_EQ(chain->addresses()[7].block, 1u);
  EXPECT_EQ(chain->addresses()[7].param, 0u);
  EXPECT_EQ(chain->addresses()[7].min, 0.01);
  EXPECT_EQ(chain->values()[14], 0.25);
  const Slot& delay = chain->slots()[1];
  EXPECT_TRUE(delay.sends);
  EXPECT_FALSE(chain->slots()[0].sends);
  EXPECT_EQ(delay.field, Field::Environment);
  // Mix starts at its configured value, so a new chain does not glide in from another setting.
  EXPECT_EQ(delay.mix.current, 0.25);
  EXPECT_TRUE(delay.on);
  EXPECT_FALSE(delay.done);
  EXPECT_EQ(delay.fade, 1.0f);
  // A full fade takes 960 frames, which is 20 ms at 48 kHz.
  EXPECT_EQ(chain->fade_step(), static_cast<float>(1.0 / 960.0));

  const auto latent = prepare({spec_of(Kind::Saturation{2, 0}), spec_of(Kind::Amp{}), spec_of(Kind::Flanger{}),
                               spec_of(Kind::Saturation{1, 0})});
  ASSERT_TRUE(latent);
  EXPECT_EQ(latent->slots()[0].latency, 192u);
  EXPECT_EQ(latent->slots()[1].latency, 128u);
  EXPECT_EQ(latent->slots()[2].latency, 8u);
  EXPECT_EQ(latent->slots()[3].latency, 0u);
  // The dry line holds as many frames as the block delays its wet signal, so the two can be mixed
  // in step. With no latency it still keeps one entry.
  EXPECT_EQ(latent->slots()[0].dry.size(), 192u);
  EXPECT_EQ(latent->slots()[3].dry.size(), 1u);
  // Slots run in series, so their latencies add up: 192 + 128 + 8 + 0 = 328.
  EXPECT_EQ(latent->latency(), 328u);
}

TEST(ChainPrepare, TailSumsBlocksAndLatency) {
  const auto chain = prepare({spec_of(Kind::Gain{}), spec_of(Kind::Gain{}), spec_of(Kind::Amp{})});
  ASSERT_TRUE(chain);
  std::uint64_t sum = 0;
  for (std::uint64_t t : chain->tails()) sum += t;
  EXPECT_EQ(chain->tails()[0], 512u);
  // The chain's tail is the sum of the block tails plus the total latency, here the 128 frames of
  // the amp.
  EXPECT_EQ(chain->tail(), sum + 128u);
}

TEST(ChainSet, ClampsRefusesAndMovesOnlyTargets) {
  auto chain = prepare({spec_of(Kind::Gain{})});
  ASSERT_TRUE(chain);
  // A gain block has three rows at 0 to 2, so address 3 does not exist.
  EXPECT_EQ(chain->set(3, 0.0).error(), ChainError::of(Code::UnknownParam));
  // Infinity is refused here, although BlockSpec::with clamps it, and the stored value stays as it
  // was. A finite 2.0 is clamped to 1.0 instead.
  EXPECT_EQ(chain->set(1, std::numeric_limits<double>::infinity()).error(), ChainError::range(0, 1));
  EXPECT_EQ(chain->values()[1], 0.0);
  ASSERT_TRUE(chain->set(2, 2.0));
  EXPECT_EQ(chain->values()[2], 1.0);
  ASSERT_TRUE(chain->set(2, 0.5));
  const Slot& s = chain->slots()[0];
  EXPECT_EQ(s.mix.target, 0.5);
  // Setting moves the target alone; the current value follows as frames are processed, which
  // avoids a jump in the sound.
  EXPECT_EQ(s.mix.current, 1.0);
  ASSERT_TRUE(chain->set(0, -100.0));
  EXPECT_EQ(chain->values()[0], -60.0);
  // The same rule is checked inside the block: the clamped -60 dB reaches its glide target while
  // the current gain is still 0 dB.
  const auto& gain = std::get<chorus::Gain>(s.block.state());
  EXPECT_EQ(gain.gain_db().target, -60.0);
  EXPECT_EQ(gain.gain_db().current, 0.0);
}

TEST(ChainSet, WakesARestingChain) {
  auto chain = prepare({spec_of(Kind::Gain{})});
  ASSERT_TRUE(chain);
  // 128 silent frames in a row are what it takes for the chain to rest.
  for (int i = 0; i < 128; ++i) chain->process({}, {});
  ASSERT_TRUE(chain->resting());
  ASSERT_TRUE(chain->set(0, 0.0));  // the same value still wakes
  EXPECT_FALSE(chain->resting());
  EXPECT_EQ(chain->silent_frames(), 0u);
}

TEST(ChainDrawbars, LevelsAreBarsTimesLevel) {
  // Without a drawbars block there are no levels to report.
  EXPECT_FALSE(prepare({spec_of(Kind::Gain{})})->drawbar_levels());
  BlockSpec bars = spec_of(Kind::Drawbars{});
  for (std::size_t i = 0; i < 9; ++i) bars.values[i] = static_cast<double>(i) * 0.5;
  bars.values[9] = 0.5;
  auto chain = prepare({spec_of(Kind::Gain{}), bars, spec_of(Kind::Drawbars{})});
  ASSERT_TRUE(chain);
  // Address 3 + 9 skips the three gain rows and lands on the level row of the first drawbars
  // block. No frame runs afterwards, so the levels must come from the set value 2.0, not from a
  // glide. Bar 8 then gives 8 * 0.5 * 2 = 8.
  ASSERT_TRUE(chain->set(3 + 9, 2.0));
  const auto levels = chain->drawbar_levels();
  ASSERT_TRUE(levels);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ((*levels)[i], static_cast<float>(i) * 0.5f * 2.0f) << i;
}

TEST(ChainKeyOrder, OrdersKeyedBusesAfterTheirTracks) {
  // The caller supplies the output buffer, which may be larger than needed; the returned count
  // says how many entries were written.
  std::vector<std::uint32_t> out(4);
  const std::vector<std::uint32_t> order{0, 1};
  // Indexed by bus and naming the track each one listens to. The mask table is indexed by track
  // instead, with bit b set when that track plays through bus b.
  const std::vector<std::optional<std::uint32_t>> keys{std::nullopt, 0u};
  // Track 0 plays through bus 0; bus 1 listens to it.
  const auto placed = key_order(order, std::vector<std::uint32_t>{0b01}, keys, out);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, 2u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 1u);
  // Keyed bus first in the order still runs after the bus it listens to.
  const std::vector<std::uint32_t> reversed{1, 0};
  ASSERT_TRUE(key_order(reversed, std::vector<std::uint32_t>{0b01}, keys, out));
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 1u);
  // Track 0 plays through bus 1 itself.
  EXPECT_EQ(key_order(order, std::vector<std::uint32_t>{0b10}, keys, out).error(), ChainError::key_cycle(1, 0));
  // Buses 0 and 1 keyed by tracks that play through each other.
  const std::vector<std::optional<std::uint32_t>> crossed{0u, 1u};
  // Bus 0 listens to track 0, which plays through bus 1, and bus 1 listens to track 1, which plays
  // through bus 0. Neither can run first, and the error names bus 0 with its track.
  EXPECT_EQ(key_order(order, std::vector<std::uint32_t>{0b10, 0b01}, crossed, out).error(),
            ChainError::key_cycle(0, 0));
  // A chain of keys resolves over several passes; a track beyond the table plays nowhere.
  const std::vector<std::uint32_t> three{2, 1, 0};
  const std::vector<std::optional<std::uint32_t>> chained{std::nullopt, 0u, 1u};
  // Bus 2 waits for bus 1 and bus 1 waits for bus 0, so the given order 2, 1, 0 comes out fully
  // reversed.
  ASSERT_EQ(key_order(three, std::vector<std::uint32_t>{0b001, 0b010}, chained, out), 3u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 1u);
  EXPECT_EQ(out[2], 2u);
  const std::vector<std::optional<std::uint32_t>> far{std::nullopt, 7u};
  // Track 7 has no entry in the one-row table, so bus 1 waits for nothing and both buses are
  // placed.
  EXPECT_EQ(key_order(order, std::vector<std::uint32_t>{0b11}, far, out), 2u);
  EXPECT_EQ(key_order({}, {}, {}, out), 0u);
}

}  // namespace
